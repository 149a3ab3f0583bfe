"""vantrex.relaylang: the template table, translation into each language, the
[mode·bot] prefix, the fail-soft paths, the language from the environment,
argument checks, replaced module attributes, threads and leaks."""

from __future__ import annotations

import inspect
import os
import re
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantrex import relaylang

GREEN, RED, NO_ENTRY, WARNING, DOT, DASH = "\U0001F7E2", "\U0001F534", "\u26D4", "\u26A0", "\u00B7", "\u2014"
LANGS = ("en", "es", "de", "ar", "pt")

# The table as the notification sender's users read it; the markers, the
# middle dot and the dash are escapes so that no editor can swap them.
TABLE = {
    "\U0001F7E2 AL %s @ %s \u00B7 skor %s": {
        "en": "\U0001F7E2 BUY %s @ %s \u00B7 score %s",
        "es": "\U0001F7E2 COMPRA %s @ %s \u00B7 puntuación %s",
        "de": "\U0001F7E2 KAUF %s @ %s \u00B7 Score %s",
        "ar": "\U0001F7E2 شراء %s @ %s \u00B7 النقاط %s",
        "pt": "\U0001F7E2 COMPRA %s @ %s \u00B7 pontuação %s",
    },
    "\U0001F7E2 SAT %s \u00B7 pnl %s (%s)": {
        "en": "\U0001F7E2 SELL %s \u00B7 pnl %s (%s)",
        "es": "\U0001F7E2 VENTA %s \u00B7 pnl %s (%s)",
        "de": "\U0001F7E2 VERKAUF %s \u00B7 pnl %s (%s)",
        "ar": "\U0001F7E2 بيع %s \u00B7 الربح/الخسارة %s (%s)",
        "pt": "\U0001F7E2 VENDA %s \u00B7 pnl %s (%s)",
    },
    "\U0001F534 SAT %s \u00B7 pnl %s (%s)": {
        "en": "\U0001F534 SELL %s \u00B7 pnl %s (%s)",
        "es": "\U0001F534 VENTA %s \u00B7 pnl %s (%s)",
        "de": "\U0001F534 VERKAUF %s \u00B7 pnl %s (%s)",
        "ar": "\U0001F534 بيع %s \u00B7 الربح/الخسارة %s (%s)",
        "pt": "\U0001F534 VENDA %s \u00B7 pnl %s (%s)",
    },
    "\u26D4 GÜNLÜK ZARAR LİMİTİ aşıldı \u2014 tüm pozisyonlar kapatıldı (equity %s).": {
        "en": "\u26D4 DAILY LOSS LIMIT exceeded \u2014 all positions closed (equity %s).",
        "es": "\u26D4 LÍMITE DE PÉRDIDA DIARIA superado \u2014 todas las posiciones cerradas (equity %s).",
        "de": "\u26D4 TAGESVERLUSTLIMIT überschritten \u2014 alle Positionen geschlossen (Equity %s).",
        "ar": "\u26D4 تم تجاوز حدّ الخسارة اليومي \u2014 أُغلقت جميع المراكز (حقوق الملكية %s).",
        "pt": "\u26D4 LIMITE DE PERDA DIÁRIA excedido \u2014 todas as posições fechadas (equity %s).",
    },
    "\u26A0 run_cycle hatası: %s": {
        "en": "\u26A0 run_cycle error: %s",
        "es": "\u26A0 error de run_cycle: %s",
        "de": "\u26A0 run_cycle-Fehler: %s",
        "ar": "\u26A0 خطأ run_cycle: %s",
        "pt": "\u26A0 erro de run_cycle: %s",
    },
}
KEYS = list(TABLE)
# Dynamic parts for each template, in placeholder order.
VALUES = [("BTCUSDT", "2.5", "7"), ("SOLUSDT", "+3.20", "1.5%"), ("ETHUSDT", "-12.40", "-1.8%"), ("10234.56",),
          ("Timeout (10s)",)]

BUY = f"{GREEN} AL BTCUSDT @ 2.5 {DOT} skor 7"
BUY_EN = f"{GREEN} BUY BTCUSDT @ 2.5 {DOT} score 7"
ERROR_TR = f"{WARNING} run_cycle hatas\u0131: "
ERROR_EN = f"{WARNING} run_cycle error: "


class StrSub(str):
    pass


PREFIX_RE = relaylang._PREFIX_RE


class Proxy:
    """The module's prefix expression behind another object."""

    def match(self, text):
        return PREFIX_RE.match(text)


@pytest.fixture(autouse=True)
def no_env_lang(monkeypatch):
    monkeypatch.delenv("TOLVARA_NOTIFY_LANG", raising=False)


# ---- the table and the expressions -------------------------------------------


def codes(text: str) -> list[str]:
    return [f"U+{ord(c):04X}" for c in text]


@pytest.mark.parametrize("index", range(5))
def test_table_entry_code_points(index):
    key = KEYS[index]
    assert codes(list(relaylang.NOTIFY_PATTERNS)[index]) == codes(key)
    langs = relaylang.NOTIFY_PATTERNS[key]
    assert type(langs) is dict and list(langs) == list(LANGS)
    for code in LANGS:
        assert codes(langs[code]) == codes(TABLE[key][code]), code
        assert langs[code].count("%s") == key.count("%s")


def test_table_markers_have_no_variation_selector():
    assert type(relaylang.NOTIFY_PATTERNS) is dict and len(relaylang.NOTIFY_PATTERNS) == 5
    markers = [GREEN, GREEN, RED, NO_ENTRY, WARNING]
    for key, marker in zip(relaylang.NOTIFY_PATTERNS, markers):
        for text in (key, *relaylang.NOTIFY_PATTERNS[key].values()):
            assert text[:2] == marker + " "
            assert "\ufe0e" not in text and "\ufe0f" not in text


def test_expressions():
    prefix_re = relaylang._PREFIX_RE
    assert isinstance(prefix_re, re.Pattern)
    assert prefix_re.pattern == r"^(\[[^\]]*\]\s*)?(.*)$" and prefix_re.flags & re.S
    compiled = relaylang._COMPILED
    assert type(compiled) is list and len(compiled) == 5
    for (rx, langs), key in zip(compiled, relaylang.NOTIFY_PATTERNS):
        assert rx.pattern == "^" + "(.+?)".join(re.escape(p) for p in key.split("%s")) + "$"
        assert rx.flags & re.S
        assert langs is relaylang.NOTIFY_PATTERNS[key]


def test_module_attributes_and_introspection():
    names = [n for n in vars(relaylang) if not n.startswith("__")]
    assert names == ["os", "re", "NOTIFY_PATTERNS", "_PREFIX_RE", "_COMPILED", "_lang", "translate"]
    assert relaylang.os is os and relaylang.re is re
    doc = relaylang.__doc__
    for word in ("Telegram", '"%s"', f"[mode{DOT}bot]", "verbatim", "unchanged"):
        assert word in doc
    translate = relaylang.translate
    assert translate.__doc__.splitlines()[0] == (
        "Translate a composed notification message into `lang` (or TOLVARA_NOTIFY_LANG).")
    assert relaylang._lang.__doc__ is None
    assert translate.__annotations__ == {"text": "str", "lang": "str | None", "return": "str"}
    assert relaylang._lang.__annotations__ == {"return": "str"}
    assert str(inspect.signature(translate)) == "(text: 'str', lang: 'str | None' = None) -> 'str'"
    assert (translate.__name__, translate.__module__) == ("translate", "vantrex.relaylang")


# ---- translation -------------------------------------------------------------


def test_worked_example():
    text = f"[live{DOT}b1] {BUY}"
    assert relaylang.translate(text, "en") == f"[live{DOT}b1] {BUY_EN}"


@pytest.mark.parametrize("prefix", ["", f"[paper{DOT}b7] "])
@pytest.mark.parametrize("lang", LANGS)
@pytest.mark.parametrize("index", range(5))
def test_every_template_into_every_language(index, lang, prefix):
    key = KEYS[index]
    out = relaylang.translate(prefix + key % VALUES[index], lang)
    assert type(out) is str
    assert out == prefix + TABLE[key][lang] % VALUES[index]


@pytest.mark.parametrize("text, expected", [
    # whitespace after the tag, line feeds included, belongs to the prefix
    (f"[live{DOT}b1]\n\n  {BUY}", f"[live{DOT}b1]\n\n  {BUY_EN}"),
    (f"[live{DOT}b1]\t \r\n{BUY}", f"[live{DOT}b1]\t \r\n{BUY_EN}"),
    # re's \s on str: Unicode spaces and the ASCII separators count too
    (f"[b1]\u2003\u00a0\x1c{BUY}", f"[b1]\u2003\u00a0\x1c{BUY_EN}"),
    (f"[b1]{BUY}", f"[b1]{BUY_EN}"),
    (f"[]{BUY}", f"[]{BUY_EN}"),
    (f"[[x]{BUY}", f"[[x]{BUY_EN}"),
    (f"[a\nb] {BUY}", f"[a\nb] {BUY_EN}"),
], ids=["line-feeds", "tab-cr", "unicode-space", "no-space", "empty-tag", "nested-open", "multi-line-tag"])
@pytest.mark.parametrize("via_re", [False, True], ids=["in-place", "by-re"])
def test_prefix_kept_verbatim(monkeypatch, via_re, text, expected):
    if via_re:
        monkeypatch.setattr(relaylang, "_PREFIX_RE", Proxy())
    assert relaylang.translate(text, "en") == expected


@pytest.mark.parametrize("text", [
    f"[live{DOT}b1 {BUY}",            # never closed: not a prefix
    f" [live{DOT}b1] {BUY}",          # a blank before the bracket: no prefix
    f"[a][b] {BUY}",                  # only the first tag is a prefix
    f"[b1]\u200b{BUY}",               # a zero-width space is not whitespace
    f"x{BUY}",                        # extra text before the marker
    f"{GREEN}\ufe0f AL BTCUSDT @ 2.5 {DOT} skor 7",  # marker with a variation selector
    f"{GREEN} AL BTCUSDT @ 2.5 - skor 7",            # changed fixed text
    f"{GREEN} AL  @ 2.5 {DOT} skor 7",               # empty dynamic part
    f"{GREEN} AL BTCUSDT @ 2.5 {DOT} skor ",         # empty last part
    BUY_EN,                           # already English
    "Bot started: 3 symbols",
    "\n",
], ids=["unclosed", "leading-blank", "second-tag", "zero-width", "text-before", "variation-selector",
        "changed-fixed", "empty-part", "empty-last", "english", "plain", "line-feed"])
@pytest.mark.parametrize("via_re", [False, True], ids=["in-place", "by-re"])
def test_untranslated_text_is_returned_itself(monkeypatch, via_re, text):
    if via_re:
        monkeypatch.setattr(relaylang, "_PREFIX_RE", Proxy())
    assert relaylang.translate(text, "en") is text


@pytest.mark.parametrize("lang, text, expected", [
    # the dot matches line feeds: a multi-line error text is one dynamic part
    ("en", ERROR_TR + "Traceback:\n  File x\nValueError: bad", ERROR_EN + "Traceback:\n  File x\nValueError: bad"),
    ("de", f"[live{DOT}b1]\n{ERROR_TR}a\n\nb", f"[live{DOT}b1]\n{WARNING} run_cycle-Fehler: a\n\nb"),
    # parentheses inside the third value of a sale stay in it
    ("en", f"{GREEN} SAT BTCUSDT {DOT} pnl +5.1 (tp (2) hit)", f"{GREEN} SELL BTCUSDT {DOT} pnl +5.1 (tp (2) hit)"),
    ("es", f"{RED} SAT X {DOT} pnl -1 (a) (b)", f"{RED} VENTA X {DOT} pnl -1 (a) (b)"),
    # a repeated fixed text: the lazy groups take the shortest parts from the left
    ("en", f"{GREEN} AL A @ 1 {DOT} skor 2 {DOT} skor 3", f"{GREEN} BUY A @ 1 {DOT} score 2 {DOT} skor 3"),
    ("es", f"{GREEN} AL A {DOT} skor 0 @ 1 {DOT} skor 2", f"{GREEN} COMPRA A {DOT} skor 0 @ 1 {DOT} puntuaci\u00f3n 2"),
    ("en", f"{GREEN} AL BTCUSDT @ 2.5 {DOT} skor 7 ", BUY_EN + " "),
    # a dynamic part containing "%s" is carried over unchanged, and the later
    # values keep their places
    ("en", f"{GREEN} AL A%sB @ 2.5 {DOT} skor 7", f"{GREEN} BUY A%sB @ 2.5 {DOT} score 7"),
    ("de", f"{GREEN} SAT %s%s {DOT} pnl %s (x%s)", f"{GREEN} VERKAUF %s%s {DOT} pnl %s (x%s)"),
    ("ar", ERROR_TR + "%s", f"{WARNING} \u062e\u0637\u0623 run_cycle: %s"),
], ids=["multi-line", "multi-line-prefix", "parens", "two-parens", "lazy-left", "lazy-first", "trailing-blank",
        "percent-s", "percent-s-everywhere", "percent-s-only"])
def test_dynamic_parts_carried_over(lang, text, expected):
    assert relaylang.translate(text, lang) == expected


@pytest.mark.parametrize("text, expected", [
    (BUY + "\n", BUY_EN + "\n"),
    (f"[b1] {BUY}\n", f"[b1] {BUY_EN}\n"),
    (ERROR_TR + "boom\n\n", ERROR_EN + "boom\n\n"),
    (ERROR_TR + "line 1\nline 2\n", ERROR_EN + "line 1\nline 2\n"),
    (ERROR_TR + "\n", ERROR_EN + "\n"),  # the line feed is the dynamic part itself: not doubled
    (f"{GREEN} SAT A {DOT} pnl 1 (2%)\n", f"{GREEN} SELL A {DOT} pnl 1 (2%)\n"),
    (f"{NO_ENTRY} G\u00dcNL\u00dcK ZARAR L\u0130M\u0130T\u0130 a\u015f\u0131ld\u0131 {DASH} t\u00fcm pozisyonlar "
     "kapat\u0131ld\u0131 (equity 950.0).\n",
     f"{NO_ENTRY} DAILY LOSS LIMIT exceeded {DASH} all positions closed (equity 950.0).\n"),
], ids=["buy", "prefixed", "two", "multi-line", "only", "sale", "fixed-end"])
def test_final_line_feed_kept(text, expected):
    assert relaylang.translate(text, "en") == expected


@settings(deadline=None)
@given(st.text(alphabet="[] \t\n\r\x0b\x1c\u00a0\u2003\u200bab\u00b7", max_size=10))
def test_prefix_split_agrees_with_the_expression(head):
    text = head + BUY
    m = relaylang._PREFIX_RE.match(text)
    prefix, body = m.group(1) or "", m.group(2)
    expected = prefix + BUY_EN if body == BUY else text
    assert relaylang.translate(text, "en") == expected


# ---- language ----------------------------------------------------------------


@pytest.mark.parametrize("value, code", [
    (None, "tr"), ("", "tr"), ("tr", "tr"), (" EN ", "en"), ("\tDe\n", "de"), ("   ", ""), ("fr", "fr"),
])
def test_language_from_environment(monkeypatch, value, code):
    if value is not None:
        monkeypatch.setenv("TOLVARA_NOTIFY_LANG", value)
    assert relaylang._lang() == code
    expected = TABLE[KEYS[0]][code] % VALUES[0] if code in LANGS else BUY
    assert relaylang.translate(BUY) == expected
    if code not in LANGS:
        assert relaylang.translate(BUY) is BUY


def test_environment_read_at_every_call(monkeypatch):
    for code in ("de", "pt", "tr", "ar"):
        monkeypatch.setenv("TOLVARA_NOTIFY_LANG", code)
        assert relaylang.translate(BUY, None) == TABLE[KEYS[0]].get(code, KEYS[0]) % VALUES[0]


@pytest.mark.parametrize("lang, expected", [
    ("en", BUY_EN),             # the caller's language wins over the environment
    ("EN", BUY),                # used exactly as given: no case folding
    (" en", BUY),               # nor stripping
    ("", TABLE[KEYS[0]]["de"] % VALUES[0]),    # falls back to the environment
    (None, TABLE[KEYS[0]]["de"] % VALUES[0]),
    ("tr", BUY),
    ("fr", BUY),
])
def test_explicit_language(monkeypatch, lang, expected):
    monkeypatch.setenv("TOLVARA_NOTIFY_LANG", "de")
    assert relaylang.translate(BUY, lang) == expected
    assert relaylang.translate(text=BUY, lang=lang) == expected


def test_empty_text_reads_nothing(monkeypatch):
    def boom():
        raise AssertionError("the environment was read")

    monkeypatch.setattr(relaylang, "_lang", boom)
    empty = "".join([])
    for lang in (None, "", "en", "tr"):
        assert relaylang.translate(empty, lang) is empty


# ---- arguments ---------------------------------------------------------------


@pytest.mark.parametrize("args, message", [
    ((None,), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    ((b"x",), "Argument 'text' has incorrect type (expected str, got bytes)"),
    ((StrSub(BUY), "en"), "Argument 'text' has incorrect type (expected str, got StrSub)"),
    ((1, 2), "Argument 'text' has incorrect type (expected str, got int)"),
    ((BUY, b"en"), "Argument 'lang' has incorrect type (expected str, got bytes)"),
    ((BUY, StrSub("en")), "Argument 'lang' has incorrect type (expected str, got StrSub)"),
    (("", 1.5), "Argument 'lang' has incorrect type (expected str, got float)"),
    ((BUY, ["en"]), "Argument 'lang' has incorrect type (expected str, got list)"),
])
def test_wrong_types(args, message):
    with pytest.raises(TypeError) as info:
        relaylang.translate(*args)
    assert str(info.value) == message
    names = ("text", "lang")
    with pytest.raises(TypeError) as info:
        relaylang.translate(**dict(zip(names, args)))
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: relaylang.translate(), "translate() missing 1 required positional argument: 'text'"),
    (lambda: relaylang.translate(lang="en"), "translate() missing 1 required positional argument: 'text'"),
    (lambda: relaylang.translate(BUY, "en", "x"), "translate() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: relaylang.translate(BUY, text=BUY), "translate() got multiple values for argument 'text'"),
    (lambda: relaylang.translate(BUY, language="en"), "translate() got an unexpected keyword argument 'language'"),
    (lambda: relaylang._lang("x"), "_lang() takes 0 positional arguments but 1 was given"),
    (lambda: relaylang._lang(lang="x"), "_lang() got an unexpected keyword argument 'lang'"),
])
def test_wrong_arity(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---- replaced module attributes ----------------------------------------------


def test_replaced_lang(monkeypatch):
    monkeypatch.setattr(relaylang, "_lang", lambda: "pt")
    assert relaylang.translate(BUY) == TABLE[KEYS[0]]["pt"] % VALUES[0]
    assert relaylang.translate(BUY, "en") == BUY_EN
    monkeypatch.setattr(relaylang, "_lang", lambda: None)  # not a language: nothing translated
    assert relaylang.translate(BUY) is BUY

    def broken():
        raise RuntimeError("lang source down")

    monkeypatch.setattr(relaylang, "_lang", broken)
    with pytest.raises(RuntimeError, match="lang source down"):
        relaylang.translate(BUY)
    monkeypatch.undo()
    assert relaylang.translate(BUY) is BUY


def test_replaced_os(monkeypatch):
    monkeypatch.setenv("TOLVARA_NOTIFY_LANG", "de")
    monkeypatch.setattr(relaylang, "os", types.SimpleNamespace(environ={"TOLVARA_NOTIFY_LANG": " PT"}))
    assert relaylang._lang() == "pt"
    assert relaylang.translate(BUY) == TABLE[KEYS[0]]["pt"] % VALUES[0]
    monkeypatch.setattr(relaylang, "os", types.SimpleNamespace(environ={}))
    assert relaylang.translate(BUY) is BUY
    monkeypatch.setattr(relaylang, "os", os)
    assert relaylang._lang() == "de"


def test_replaced_prefix_re(monkeypatch):
    monkeypatch.setattr(relaylang, "_PREFIX_RE", re.compile(r"^(<[^>]*>\s*)?(.*)$", re.S))
    assert relaylang.translate(f"<b1> {BUY}", "en") == f"<b1> {BUY_EN}"
    assert relaylang.translate(f"[b1] {BUY}", "en") == f"[b1] {BUY}"
    monkeypatch.undo()
    assert relaylang.translate(f"[b1] {BUY}", "en") == f"[b1] {BUY_EN}"


def test_replaced_compiled(monkeypatch):
    monkeypatch.setattr(relaylang, "_COMPILED", [])
    assert relaylang.translate(BUY, "en") is BUY
    monkeypatch.setattr(relaylang, "_COMPILED", (
        (re.compile("^x(.)(.)$"), {"en": "<%s>"}),        # more groups than placeholders
        (re.compile("^y(.)$"), {"en": "%s-%s"}),           # more placeholders than groups
        (re.compile("^z(a)?(b)$"), {"en": "[%s|%s]"}),     # a group that did not take part
        (re.compile("^w(.*)$"), {"en": ""}),               # empty target: the next pair is tried
        (re.compile("^w(.*)$"), {"en": "second %s"}),
    ))
    for text, expected in (("xab", "<a>"), ("yq", "q-%s"), ("zb", "[|b]"), ("w1", "second 1"), ("v", "v")):
        assert relaylang.translate(text, "en") == expected
    monkeypatch.undo()
    assert relaylang.translate(BUY, "en") == BUY_EN


def test_language_dicts_are_the_table(monkeypatch):
    monkeypatch.setitem(relaylang.NOTIFY_PATTERNS[KEYS[0]], "fr", f"{GREEN} ACHAT %s @ %s {DOT} score %s")
    assert relaylang.translate(BUY, "fr") == f"{GREEN} ACHAT BTCUSDT @ 2.5 {DOT} score 7"


def test_malformed_compiled_raises(monkeypatch):
    for value, error, message in (
        ([(PREFIX_RE,)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ([(PREFIX_RE, {}, 3)], ValueError, r"too many values to unpack \(expected 2\)"),
        ([7], TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ):
        monkeypatch.setattr(relaylang, "_COMPILED", value)
        with pytest.raises(error, match=message):
            relaylang.translate(BUY, "en")
    monkeypatch.delattr(relaylang, "_COMPILED")
    with pytest.raises(NameError, match="name '_COMPILED' is not defined"):
        relaylang.translate(BUY, "en")
    monkeypatch.undo()
    assert relaylang.translate(BUY, "en") == BUY_EN


def test_matcher_that_rewrites_the_module(monkeypatch):
    class Rewriter:
        def match(self, body):
            relaylang._COMPILED.clear()
            relaylang._PREFIX_RE = None
            relaylang._COMPILED = None
            return None

    monkeypatch.setattr(relaylang, "_PREFIX_RE", relaylang._PREFIX_RE)
    monkeypatch.setattr(relaylang, "_COMPILED", [(Rewriter(), {"en": "x"}), (Rewriter(), {"en": "y"})])
    assert relaylang.translate(f"[b1] {BUY}", "en") == f"[b1] {BUY}"


# ---- threads and leaks -------------------------------------------------------


def test_threads_translate_at_once(monkeypatch, run_threads):
    monkeypatch.setenv("TOLVARA_NOTIFY_LANG", "de")
    choices = (*LANGS, "tr", "fr", None)

    def work(n):
        lang = choices[n % len(choices)]
        code = "de" if lang is None else lang
        failures = []
        for i in range(300):
            index = i % 5
            prefix = f"[t{n}] " if i % 2 else ""
            text = prefix + KEYS[index] % VALUES[index]
            target = TABLE[KEYS[index]].get(code)
            expected = prefix + target % VALUES[index] if target else text
            if relaylang.translate(text, lang) != expected:
                failures.append(i)
        return failures

    assert run_threads(work) == [[]] * 32


def test_no_leak(assert_no_leak, monkeypatch):
    monkeypatch.setenv("TOLVARA_NOTIFY_LANG", " De ")
    prefixed = f"[live{DOT}b1]\n {BUY}\n"
    assert_no_leak(lambda: relaylang.translate(prefixed, "en"))
    assert_no_leak(lambda: relaylang.translate(f"{GREEN} AL A%sB @ 1 {DOT} skor (2)", "ar"))
    assert_no_leak(lambda: relaylang.translate("[b1] Bot started", "en"))
    assert_no_leak(lambda: relaylang.translate(ERROR_TR + "x\ny"))
    assert_no_leak(lambda: relaylang.translate(BUY, "tr"))
    assert_no_leak(relaylang._lang)
    assert_no_leak(lambda: relaylang.translate(StrSub("x"), "en"), expect=TypeError)
    assert_no_leak(lambda: relaylang.translate(BUY, b"en"), expect=TypeError)
    assert_no_leak(lambda: relaylang.translate(BUY, "en", "x"), expect=TypeError)
    assert_no_leak(lambda: relaylang.translate(BUY, lang="en", text=BUY), expect=TypeError)


def test_no_leak_general_paths(assert_no_leak, monkeypatch):
    monkeypatch.setattr(relaylang, "_PREFIX_RE", Proxy())
    monkeypatch.setattr(relaylang, "os", types.SimpleNamespace(environ={"TOLVARA_NOTIFY_LANG": "EN"}))
    assert_no_leak(lambda: relaylang.translate(f"[b1] {BUY}\n"))
    monkeypatch.setattr(relaylang, "_COMPILED", [(re.compile("^y(.)$"), {"en": "%s-%s"}), [PREFIX_RE]])
    assert_no_leak(lambda: relaylang.translate("yz"))
    assert_no_leak(lambda: relaylang.translate("no"), expect=ValueError)
