"""Pure-Python reference of vantrex.relaylang for the benchmarks: the same
table, the same expressions and the same steps of translate(), including
the two points where the native module differs from a naive version (each
group fills the next "%s" of the target template; a final line feed left
out by "$" is kept)."""

from __future__ import annotations

import os
import re

NOTIFY_PATTERNS: dict[str, dict[str, str]] = {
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

_PREFIX_RE = re.compile(r"^(\[[^\]]*\]\s*)?(.*)$", re.S)

_COMPILED: list[tuple[re.Pattern[str], dict[str, str]]] = []
for _tr, _langs in NOTIFY_PATTERNS.items():
    _source = "^" + "(.+?)".join(re.escape(piece) for piece in _tr.split("%s")) + "$"
    _COMPILED.append((re.compile(_source, re.S), _langs))


def _arg_type(param: str, expected: str, value: object) -> TypeError:
    return TypeError(f"Argument '{param}' has incorrect type (expected {expected}, got {type(value).__name__})")


def _lang() -> str:
    return (os.environ.get("TOLVARA_NOTIFY_LANG") or "tr").strip().lower()


def translate(text: str, lang: str | None = None) -> str:
    if type(text) is not str:
        raise _arg_type("text", "str", text)
    if lang is not None and type(lang) is not str:
        raise _arg_type("lang", "str", lang)
    if not text:
        return text
    if not lang:
        lang = _lang()
    if lang == "" or lang == "tr":
        return text
    m = _PREFIX_RE.match(text)
    prefix, body = m.group(1, 2)
    if prefix is None:
        prefix = ""
    for rx, lang_map in _COMPILED:
        target = lang_map.get(lang)
        if not target:
            continue
        match = rx.match(body)
        if not match:
            continue
        groups = match.groups()
        pieces = target.split("%s")
        out = [prefix, pieces[0]]
        for i, piece in enumerate(pieces[1:]):
            group = groups[i] if i < len(groups) else None
            out.append("" if group is None else group)
            out.append(piece)
        if body.endswith("\n") and match.end() == len(body) - 1:
            out.append("\n")
        return "".join(out)
    return text
