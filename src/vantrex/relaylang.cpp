// vantrex.relaylang: translation of the bot's Turkish notification texts into
// the reader's language just before they go to Telegram.
//
// Templates are matched by the interpreter's `re`: the table's templates are
// compiled into expressions at import, and translate() reads them, like
// _PREFIX_RE and _lang, from the module namespace at each call, so a
// replacement takes effect at the next message.  Two shortcuts skip work
// whose outcome is certain, and only while the expressions are the module's
// own (identity checks): the prefix is cut off in place, exactly where the
// prefix expression would cut it, and a template's expression is not run on
// a body that does not begin with the template's fixed head.
#include "vx.hpp"

namespace {

using namespace vx;

// ---- NOTIFY_PATTERNS --------------------------------------------------------

// Every non-ASCII code point is written as an escape, so the bytes do not
// depend on how an editor treats emoji, variation selectors or right-to-left
// text.  Languages in the order of kLangCodes.
constexpr int kEntries = 5;
constexpr int kLangs = 5;
constexpr const char* kLangCodes[kLangs] = {"en", "es", "de", "ar", "pt"};

struct Entry {
    const char8_t* key;  // Turkish
    const char8_t* text[kLangs];
};

const Entry kPatterns[kEntries] = {
    // buy signal: symbol, price, score
    {u8"\U0001F7E2 AL %s @ %s \u00B7 skor %s",
     {u8"\U0001F7E2 BUY %s @ %s \u00B7 score %s",
      u8"\U0001F7E2 COMPRA %s @ %s \u00B7 puntuaci\u00F3n %s",
      u8"\U0001F7E2 KAUF %s @ %s \u00B7 Score %s",
      u8"\U0001F7E2 \u0634\u0631\u0627\u0621 %s @ %s \u00B7 \u0627\u0644\u0646\u0642\u0627\u0637 %s",
      u8"\U0001F7E2 COMPRA %s @ %s \u00B7 pontua\u00E7\u00E3o %s"}},
    // sale, green marker: symbol, profit and loss, third value
    {u8"\U0001F7E2 SAT %s \u00B7 pnl %s (%s)",
     {u8"\U0001F7E2 SELL %s \u00B7 pnl %s (%s)",
      u8"\U0001F7E2 VENTA %s \u00B7 pnl %s (%s)",
      u8"\U0001F7E2 VERKAUF %s \u00B7 pnl %s (%s)",
      u8"\U0001F7E2 \u0628\u064A\u0639 %s \u00B7 \u0627\u0644\u0631\u0628\u062D/\u0627\u0644\u062E\u0633\u0627\u0631\u0629 %s (%s)",
      u8"\U0001F7E2 VENDA %s \u00B7 pnl %s (%s)"}},
    // sale, red marker: same placeholders
    {u8"\U0001F534 SAT %s \u00B7 pnl %s (%s)",
     {u8"\U0001F534 SELL %s \u00B7 pnl %s (%s)",
      u8"\U0001F534 VENTA %s \u00B7 pnl %s (%s)",
      u8"\U0001F534 VERKAUF %s \u00B7 pnl %s (%s)",
      u8"\U0001F534 \u0628\u064A\u0639 %s \u00B7 \u0627\u0644\u0631\u0628\u062D/\u0627\u0644\u062E\u0633\u0627\u0631\u0629 %s (%s)",
      u8"\U0001F534 VENDA %s \u00B7 pnl %s (%s)"}},
    // daily loss limit reached: equity
    {u8"\u26D4 G\u00DCNL\u00DCK ZARAR L\u0130M\u0130T\u0130 a\u015F\u0131ld\u0131 \u2014 t\u00FCm pozisyonlar "
     u8"kapat\u0131ld\u0131 (equity %s).",
     {u8"\u26D4 DAILY LOSS LIMIT exceeded \u2014 all positions closed (equity %s).",
      u8"\u26D4 L\u00CDMITE DE P\u00C9RDIDA DIARIA superado \u2014 todas las posiciones cerradas (equity %s).",
      u8"\u26D4 TAGESVERLUSTLIMIT \u00FCberschritten \u2014 alle Positionen geschlossen (Equity %s).",
      u8"\u26D4 \u062A\u0645 \u062A\u062C\u0627\u0648\u0632 \u062D\u062F\u0651 \u0627\u0644\u062E\u0633\u0627\u0631\u0629 "
      u8"\u0627\u0644\u064A\u0648\u0645\u064A \u2014 \u0623\u064F\u063A\u0644\u0642\u062A \u062C\u0645\u064A\u0639 "
      u8"\u0627\u0644\u0645\u0631\u0627\u0643\u0632 (\u062D\u0642\u0648\u0642 \u0627\u0644\u0645\u0644\u0643\u064A\u0629 %s).",
      u8"\u26D4 LIMITE DE PERDA DI\u00C1RIA excedido \u2014 todas as posi\u00E7\u00F5es fechadas (equity %s)."}},
    // error in the trading cycle: error text
    {u8"\u26A0 run_cycle hatas\u0131: %s",
     {u8"\u26A0 run_cycle error: %s",
      u8"\u26A0 error de run_cycle: %s",
      u8"\u26A0 run_cycle-Fehler: %s",
      u8"\u26A0 \u062E\u0637\u0623 run_cycle: %s",
      u8"\u26A0 erro de run_cycle: %s"}},
};

Ref utf8(const char8_t* text) { return make_str(reinterpret_cast<const char*>(text)); }

struct State : ModuleState {
    Name os{this, "os"};
    Name lang{this, "_lang"};
    Name prefix_re{this, "_PREFIX_RE"};
    Name compiled{this, "_COMPILED"};
    Name match{this, "match"};
    Name group{this, "group"};
    Name groups{this, "groups"};
    Name end{this, "end"};
    Name get{this, "get"};
    Name strip{this, "strip"};
    Name lower{this, "lower"};
    Name env_name{this, "TOLVARA_NOTIFY_LANG"};
    Name tr{this, "tr"};  // the source language
    Name empty{this, ""};
    Name placeholder{this, "%s"};
    Name line_feed{this, "\n"};
    Slot one{this};
    Slot two{this};
    Slot original_lang{this};
    // The module's own expressions, with what the shortcuts need to know.
    Slot original_prefix_re{this};
    Slot patterns[kEntries] = {Slot{this}, Slot{this}, Slot{this}, Slot{this}, Slot{this}};
    Slot heads[kEntries] = {Slot{this}, Slot{this}, Slot{this}, Slot{this}, Slot{this}};  // text before the first "%s"
    Environ env{this};
};
using Cx = Ctx<State>;

// ---- _lang ------------------------------------------------------------------

Ref lang_from_env(Cx& cx) {
    State& st = cx.st;
    Ref os = cx.global(st.os);
    Ref value = st.env.get(os.get(), st.env_name, Py_None);
    // Unset or empty is Turkish; only spaces give "", which translates nothing.
    if (!truthy(value)) return Ref::hold(st.tr);
    Ref stripped = call_method(value, st.strip);
    return call_method(stripped, st.lower);
}

constexpr FunctionDef lang_def = def<lang_from_env>("_lang", "str", nullptr);

// ---- translate --------------------------------------------------------------

// The split the module's own _PREFIX_RE makes, without running it: "[" at
// the start, everything up to the first "]", that "]" and all the whitespace
// after it (re's \s on str is str.isspace()); no "]", no prefix.
void split_prefix(State& st, PyObject* text, Ref& prefix, Ref& body) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_READ_CHAR(text, 0) == '[') {
        Py_ssize_t end = PyUnicode_FindChar(text, ']', 1, n, 1);
        if (end == -2) throw_error();
        if (end >= 0) {
            const int kind = PyUnicode_KIND(text);
            const void* data = PyUnicode_DATA(text);
            for (end++; end < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end));) end++;
            prefix = require(PyUnicode_Substring(text, 0, end));
            body = require(PyUnicode_Substring(text, end, n));
            return;
        }
    }
    prefix = Ref::hold(st.empty);
    body = Ref::hold(text);
}

// False only when `rx` is one of the module's own expressions and `body`
// cannot match it, since the expression begins with the template's fixed head.
bool may_match(State& st, PyObject* rx, PyObject* body) {
    if (!PyUnicode_Check(body)) return true;
    for (int i = 0; i < kEntries; i++) {
        if (rx == st.patterns[i].get())
            return require_status(static_cast<int>(PyUnicode_Tailmatch(body, st.heads[i], 0, PY_SSIZE_T_MAX, -1)));
    }
    return true;
}

// Whether the match stopped just before a final line feed of the body, the
// one character that "$" lets the match leave out.
bool left_final_line_feed(State& st, PyObject* match, PyObject* body) {
    if (!PyUnicode_Check(body)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(body);
    if (n == 0 || PyUnicode_READ_CHAR(body, n - 1) != '\n') return false;
    Ref end = call_method(match, st.end);
    return equal(end, make_int(n - 1));
}

// The translation of `body` by one (expression, language dict) pair, or null
// when the pair does not apply.
Ref apply_pair(State& st, PyObject* pair, PyObject* lang, PyObject* prefix, PyObject* body) {
    Ref rx, lang_map;
    unpack_pair(pair, rx, lang_map);
    Ref target = PyDict_CheckExact(lang_map.get()) ? found(PyDict_GetItemWithError(lang_map.get(), lang))
                                                   : call_method(lang_map, st.get, lang);
    if (!target || target.get() == Py_None || !truthy(target)) return Ref();
    if (!may_match(st, rx.get(), body)) return Ref();
    Ref match = call_method(rx, st.match, body);
    if (match.get() == Py_None || !truthy(match)) return Ref();

    // Each group fills the next "%s" of the target template itself, so a
    // dynamic part that contains "%s" is carried over as it is; a "%s" past
    // the last group stays as it is, and a group that took no part is "".
    Ref groups = require(PySequence_Tuple(call_method(match, st.groups).get()));
    Ref pieces = require(PyUnicode_Split(target.get(), st.placeholder, -1));
    const Py_ssize_t npieces = PyList_GET_SIZE(pieces.get());
    const Py_ssize_t ngroups = PyTuple_GET_SIZE(groups.get());
    const bool line_feed = left_final_line_feed(st, match.get(), body);
    Ref parts = require(PyTuple_New(2 * npieces + (line_feed ? 1 : 0)));
    Py_ssize_t k = 0;
    PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(prefix));
    for (Py_ssize_t i = 0; i < npieces; i++) {
        if (i > 0) {
            PyObject* filler = st.placeholder;
            if (i - 1 < ngroups) {
                PyObject* g = PyTuple_GET_ITEM(groups.get(), i - 1);
                filler = g == Py_None ? st.empty.get() : g;
            }
            PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(filler));
        }
        PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(PyList_GET_ITEM(pieces.get(), i)));
    }
    if (line_feed) PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(st.line_feed.get()));
    return require(PyUnicode_Join(st.empty, parts.get()));
}

Ref translate(Cx& cx, Str text, StrOrNone lang_arg) {
    State& st = cx.st;
    if (PyUnicode_GET_LENGTH(text.get()) == 0) return Ref::hold(text);

    // A language given by the caller is used exactly as given.
    Ref lang = (lang_arg.is_none() || PyUnicode_GET_LENGTH(lang_arg.get()) == 0)
                   ? call_global(cx, st.lang, st.original_lang)
                   : Ref::hold(lang_arg);
    if (equal(lang, st.empty) || equal(lang, st.tr)) return Ref::hold(text);

    // Split off the [mode·bot] prefix.
    Ref prefix_re = cx.global(st.prefix_re);
    Ref prefix, body;
    if (prefix_re.get() == st.original_prefix_re.get()) {
        split_prefix(st, text, prefix, body);
    } else {
        Ref m = call_method(prefix_re, st.match, text);
        Ref both = call_method(m, st.group, st.one, st.two);
        unpack_pair(both.get(), prefix, body);
        if (prefix.get() == Py_None) prefix = Ref::hold(st.empty);
    }

    Ref compiled = cx.global(st.compiled);
    if (PyList_CheckExact(compiled.get())) {
        // Indexed with the size read each time: a callback may shrink the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(compiled.get()); i++) {
            Ref pair = Ref::hold(PyList_GET_ITEM(compiled.get(), i));
            if (Ref out = apply_pair(st, pair.get(), lang.get(), prefix.get(), body.get())) return out;
        }
    } else {
        Ref it = require(PyObject_GetIter(compiled.get()));
        while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
            if (Ref out = apply_pair(st, pair.get(), lang.get(), prefix.get(), body.get())) return out;
        }
        if (PyErr_Occurred()) throw_error();
    }
    return Ref::hold(text);
}

// Docstrings are UTF-8; "\xC2\xB7" is the middle dot.
constexpr FunctionDef translate_def = def<translate>(
    "translate", {{"text", "str"}, {"lang", "str | None", none}}, "str",
    "Translate a composed notification message into `lang` (or TOLVARA_NOTIFY_LANG).\n\n"
    "A leading [mode\xC2\xB7" "bot] tag and the dynamic parts are kept verbatim.  Returns\n"
    "`text` itself when nothing is translated: Turkish, an unknown language, an\n"
    "unknown message, or one that does not fit its template.");

// ---- the module ---------------------------------------------------------------

void exec(PyObject* m, State& st) {
    st.one.set(make_int(1));
    st.two.set(make_int(2));
    Ref os = import("os");
    Ref re = import("re");
    st.env.init(os.get());
    add(m, "os", os);
    add(m, "re", re);

    Ref patterns = require(PyDict_New());
    for (const Entry& e : kPatterns) {
        Ref langs = require(PyDict_New());
        for (int j = 0; j < kLangs; j++)
            require_status(PyDict_SetItemString(langs.get(), kLangCodes[j], utf8(e.text[j]).get()));
        require_status(PyDict_SetItem(patterns.get(), utf8(e.key).get(), langs.get()));
    }
    add(m, "NOTIFY_PATTERNS", patterns);

    Ref compile = require(PyObject_GetAttrString(re.get(), "compile"));
    Ref escape = require(PyObject_GetAttrString(re.get(), "escape"));
    Ref dotall = require(PyObject_GetAttrString(re.get(), "S"));
    Ref prefix_re = call(compile, make_str(R"(^(\[[^\]]*\]\s*)?(.*)$)"), dotall);
    st.original_prefix_re.set(Ref::hold(prefix_re.get()));
    add(m, "_PREFIX_RE", prefix_re);

    // Each "%s" becomes a lazy group of at least one character; everything
    // else of the template matches literally.
    Ref compiled = require(PyList_New(0));
    Ref group = make_str("(.+?)");
    PyObject *key, *langs;
    Py_ssize_t pos = 0;
    for (int i = 0; PyDict_Next(patterns.get(), &pos, &key, &langs); i++) {
        Ref pieces = require(PyUnicode_Split(key, st.placeholder, -1));
        const Py_ssize_t n = PyList_GET_SIZE(pieces.get());
        Ref escaped = require(PyList_New(n));
        for (Py_ssize_t j = 0; j < n; j++)
            PyList_SET_ITEM(escaped.get(), j, call(escape, PyList_GET_ITEM(pieces.get(), j)).release());
        Ref joined = require(PyUnicode_Join(group.get(), escaped.get()));
        Ref source = require(PyUnicode_FromFormat("^%U$", joined.get()));
        Ref rx = call(compile, source, dotall);
        st.patterns[i].set(Ref::hold(rx.get()));
        st.heads[i].set(Ref::hold(PyList_GET_ITEM(pieces.get(), 0)));
        Ref pair = require(PyTuple_Pack(2, rx.get(), langs));
        require_status(PyList_Append(compiled.get(), pair.get()));
    }
    add(m, "_COMPILED", compiled);

    st.original_lang.set(add_function(m, st, lang_def));
    add_function(m, st, translate_def);
}

}  // namespace

PyMODINIT_FUNC PyInit_relaylang() {
    return init_module<State, exec>(
        "vantrex.relaylang",
        "Server-side translation of the bot's Telegram notifications.\n\n"
        "The bot composes its notifications in Turkish; translate() rewrites the\n"
        "known message templates of NOTIFY_PATTERNS into English, Spanish, German,\n"
        "Arabic or Portuguese just before a message is sent.  It is pattern-based:\n"
        "each template marks its dynamic parts (symbol, price, score, pnl, equity,\n"
        "error text) with \"%s\", and those parts, like a leading [mode\xC2\xB7" "bot] tag,\n"
        "are carried over verbatim.  The language comes from the caller or from\n"
        "TOLVARA_NOTIFY_LANG.  Fail-soft: Turkish, an unknown language, an unknown\n"
        "message or one that does not fit its template is returned unchanged.");
}
