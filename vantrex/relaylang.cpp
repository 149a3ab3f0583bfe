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

Ref utf8(const char8_t* text) { return str(reinterpret_cast<const char*>(text)); }

struct State {
    PyObject* s_os;
    PyObject* s_lang;
    PyObject* s_prefix_re;
    PyObject* s_compiled;
    PyObject* s_match;
    PyObject* s_group;
    PyObject* s_groups;
    PyObject* s_end;
    PyObject* s_get;
    PyObject* s_strip;
    PyObject* s_lower;
    PyObject* env_name;     // "TOLVARA_NOTIFY_LANG"
    PyObject* tr;           // "tr", the source language
    PyObject* empty;        // ""
    PyObject* placeholder;  // "%s"
    PyObject* line_feed;    // "\n"
    PyObject* one;
    PyObject* two;
    PyObject* lang;  // the module's own _lang, for the direct call
    // The module's own expressions, with what the shortcuts need to know.
    PyObject* prefix_re;
    PyObject* patterns[kEntries];
    PyObject* heads[kEntries];  // each template's fixed text before its first "%s"
    Environ env;
};
State& st = *new State{};

// `a, b = obj`, with the interpreter's errors for other shapes.
void unpack2(PyObject* obj, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        throw_error();
    }
    Ref* slots[2] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (PyErr_Occurred()) throw_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw_error();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw_error();
    }
    if (PyErr_Occurred()) throw_error();
}

bool equal(PyObject* a, PyObject* b) { return require_status(PyObject_RichCompareBool(a, b, Py_EQ)); }

// ---- _lang ------------------------------------------------------------------

PyObject* lang_from_env(Function* f, PyObject* const*) {
    Ref value = st.env.get(global(f, st.s_os), st.env_name, Py_None);
    // Unset or empty is Turkish; only spaces give "", which translates nothing.
    if (!require_status(PyObject_IsTrue(value.get()))) return Py_NewRef(st.tr);
    Ref stripped = call_method(value.get(), st.s_strip, {});
    return call_method(stripped.get(), st.s_lower, {}).release();
}

const FunctionDef lang_def = {"_lang", nullptr, nullptr, 0, "str", lang_from_env};

// ---- translate --------------------------------------------------------------

// The split the module's own _PREFIX_RE makes, without running it: "[" at
// the start, everything up to the first "]", that "]" and all the whitespace
// after it (re's \s on str is str.isspace()); no "]", no prefix.
void split_prefix(PyObject* text, Ref& prefix, Ref& body) {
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
    prefix = Ref::borrow(st.empty);
    body = Ref::borrow(text);
}

// False only when `rx` is one of the module's own expressions and `body`
// cannot match it, since the expression begins with the template's fixed head.
bool may_match(PyObject* rx, PyObject* body) {
    if (!PyUnicode_Check(body)) return true;
    for (int i = 0; i < kEntries; i++) {
        if (rx == st.patterns[i]) return require_status(PyUnicode_Tailmatch(body, st.heads[i], 0, PY_SSIZE_T_MAX, -1));
    }
    return true;
}

// Whether the match stopped just before a final line feed of the body, the
// one character that "$" lets the match leave out.
bool left_final_line_feed(PyObject* match, PyObject* body) {
    if (!PyUnicode_Check(body)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(body);
    if (n == 0 || PyUnicode_READ_CHAR(body, n - 1) != '\n') return false;
    Ref end = call_method(match, st.s_end, {});
    Ref last = require(PyLong_FromSsize_t(n - 1));
    return equal(end.get(), last.get());
}

// The translation of `body` by one (expression, language dict) pair, or null
// when the pair does not apply.
Ref apply_pair(PyObject* pair, PyObject* lang, PyObject* prefix, PyObject* body) {
    Ref rx, lang_map;
    unpack2(pair, rx, lang_map);
    Ref target = PyDict_CheckExact(lang_map.get())
                     ? Ref::borrow(require_borrowed_or_absent(PyDict_GetItemWithError(lang_map.get(), lang)))
                     : call_method(lang_map.get(), st.s_get, {lang});
    if (!target || target.get() == Py_None || !require_status(PyObject_IsTrue(target.get()))) return Ref();
    if (!may_match(rx.get(), body)) return Ref();
    Ref match = call_method(rx.get(), st.s_match, {body});
    if (match.get() == Py_None || !require_status(PyObject_IsTrue(match.get()))) return Ref();

    // Each group fills the next "%s" of the target template itself, so a
    // dynamic part that contains "%s" is carried over as it is.
    Ref groups = require(PySequence_Tuple(call_method(match.get(), st.s_groups, {}).get()));
    Ref pieces = require(PyUnicode_Split(target.get(), st.placeholder, -1));
    const Py_ssize_t npieces = PyList_GET_SIZE(pieces.get());
    const Py_ssize_t ngroups = PyTuple_GET_SIZE(groups.get());
    const bool line_feed = left_final_line_feed(match.get(), body);
    Ref parts = require(PyTuple_New(2 * npieces + (line_feed ? 1 : 0)));
    Py_ssize_t k = 0;
    PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(prefix));
    for (Py_ssize_t i = 0; i < npieces; i++) {
        if (i > 0) {
            PyObject* g = i - 1 < ngroups ? PyTuple_GET_ITEM(groups.get(), i - 1) : Py_None;
            PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(g == Py_None ? st.empty : g));
        }
        PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(PyList_GET_ITEM(pieces.get(), i)));
    }
    if (line_feed) PyTuple_SET_ITEM(parts.get(), k++, Py_NewRef(st.line_feed));
    return require(PyUnicode_Join(st.empty, parts.get()));
}

PyObject* translate(Function* f, PyObject* const* a) {
    PyObject* text = a[0];
    PyObject* lang_arg = a[1];
    exact_str(text, "text");
    exact_str(lang_arg, "lang", true);
    if (PyUnicode_GET_LENGTH(text) == 0) return Py_NewRef(text);

    // A language given by the caller is used exactly as given.
    Ref lang = (lang_arg == Py_None || PyUnicode_GET_LENGTH(lang_arg) == 0) ? call_global(f, st.s_lang, st.lang, {})
                                                                             : Ref::borrow(lang_arg);
    if (equal(lang.get(), st.empty) || equal(lang.get(), st.tr)) return Py_NewRef(text);

    // Split off the [mode·bot] prefix.  Held as owned references: a callback
    // below may replace the module attributes.
    Ref prefix_re = Ref::borrow(global(f, st.s_prefix_re));
    Ref prefix, body;
    if (prefix_re.get() == st.prefix_re) {
        split_prefix(text, prefix, body);
    } else {
        Ref m = call_method(prefix_re.get(), st.s_match, {text});
        Ref both = call_method(m.get(), st.s_group, {st.one, st.two});
        unpack2(both.get(), prefix, body);
        if (prefix.get() == Py_None) prefix = Ref::borrow(st.empty);
    }

    Ref compiled = Ref::borrow(global(f, st.s_compiled));
    if (PyList_CheckExact(compiled.get())) {
        // Indexed with the size read each time: a callback may shrink the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(compiled.get()); i++) {
            Ref pair = Ref::borrow(PyList_GET_ITEM(compiled.get(), i));
            if (Ref out = apply_pair(pair.get(), lang.get(), prefix.get(), body.get())) return out.release();
        }
    } else {
        Ref it = require(PyObject_GetIter(compiled.get()));
        while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
            if (Ref out = apply_pair(pair.get(), lang.get(), prefix.get(), body.get())) return out.release();
        }
        if (PyErr_Occurred()) throw_error();
    }
    return Py_NewRef(text);
}

// Docstrings are UTF-8; "\xC2\xB7" is the middle dot.
const Param translate_params[] = {{"text", "str"}, {"lang", "str | None"}};
const FunctionDef translate_def = {
    "translate",
    "Translate a composed notification message into `lang` (or TOLVARA_NOTIFY_LANG).\n\n"
    "A leading [mode\xC2\xB7" "bot] tag and the dynamic parts are kept verbatim.  Returns\n"
    "`text` itself when nothing is translated: Turkish, an unknown language, an\n"
    "unknown message, or one that does not fit its template.",
    translate_params,
    2,
    "str",
    translate};

PyModuleDef module_def = module_definition(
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

}  // namespace

PyMODINIT_FUNC PyInit_relaylang() {
    return init_module(&module_def, [](PyObject* m) {
        st.s_os = intern("os");
        st.s_lang = intern("_lang");
        st.s_prefix_re = intern("_PREFIX_RE");
        st.s_compiled = intern("_COMPILED");
        st.s_match = intern("match");
        st.s_group = intern("group");
        st.s_groups = intern("groups");
        st.s_end = intern("end");
        st.s_get = intern("get");
        st.s_strip = intern("strip");
        st.s_lower = intern("lower");
        st.env_name = intern("TOLVARA_NOTIFY_LANG");
        st.tr = intern("tr");
        st.empty = intern("");
        st.placeholder = intern("%s");
        st.line_feed = intern("\n");
        st.one = require(PyLong_FromLong(1)).release();
        st.two = require(PyLong_FromLong(2)).release();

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
        Ref prefix_re = call(compile.get(), {str(R"(^(\[[^\]]*\]\s*)?(.*)$)").get(), dotall.get()});
        st.prefix_re = prefix_re.newref();
        add(m, "_PREFIX_RE", prefix_re);

        // Each "%s" becomes a lazy group of at least one character; everything
        // else of the template matches literally.
        Ref compiled = require(PyList_New(0));
        Ref group = str("(.+?)");
        PyObject *key, *langs;
        Py_ssize_t pos = 0;
        for (int i = 0; PyDict_Next(patterns.get(), &pos, &key, &langs); i++) {
            Ref pieces = require(PyUnicode_Split(key, st.placeholder, -1));
            const Py_ssize_t n = PyList_GET_SIZE(pieces.get());
            Ref escaped = require(PyList_New(n));
            for (Py_ssize_t j = 0; j < n; j++)
                PyList_SET_ITEM(escaped.get(), j, call(escape.get(), {PyList_GET_ITEM(pieces.get(), j)}).release());
            Ref joined = require(PyUnicode_Join(group.get(), escaped.get()));
            Ref source = require(PyUnicode_FromFormat("^%U$", joined.get()));
            Ref rx = call(compile.get(), {source.get(), dotall.get()});
            st.patterns[i] = rx.newref();
            st.heads[i] = Py_NewRef(PyList_GET_ITEM(pieces.get(), 0));
            Ref pair = require(PyTuple_Pack(2, rx.get(), langs));
            require_status(PyList_Append(compiled.get(), pair.get()));
        }
        add(m, "_COMPILED", compiled);

        Ref lang_fn = make_function(m, lang_def);
        st.lang = lang_fn.newref();
        add(m, "_lang", lang_fn);
        add(m, "translate", make_function(m, translate_def, {Py_None}));
    });
}
