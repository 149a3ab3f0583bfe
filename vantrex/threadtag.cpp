// vantrex.threadtag: the id of the bot that runs on the current thread, kept
// in thread-local storage, and a logging filter that stamps it on every
// record as `bot`, so one shared log tells which bot wrote each line.
#include "vx.hpp"

namespace {

using namespace vx;

// ---- the calling thread's dict of the module's own threading.local ----------

// What _thread._local's getattr and setattr do for an exact instance is a
// lookup in the calling thread's dict of that object, found in the thread
// state under the object's key.  Doing that lookup directly skips the generic
// attribute machinery, the larger part of a get_bot call.  The object layout
// is the interpreter's private one: it is used only on the versions it was
// checked for, only after a check at import found it as expected, and only
// for the module's original `_local`; otherwise the ordinary attribute access
// runs, with the same result.
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030C0000
#define VANTREX_LOCAL_VIEW 1
#endif

struct LocalLayout {
    PyObject_HEAD
    PyObject* key;
};
struct DummyLayout {
    PyObject_HEAD
    PyObject* localdict;
};

class LocalView {
public:
    void init(PyObject* obj) {
#ifdef VANTREX_LOCAL_VIEW
        if (Py_TYPE(obj)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(LocalLayout))) return;
        PyObject* key = reinterpret_cast<LocalLayout*>(obj)->key;
        if (!key || !PyUnicode_CheckExact(key) ||
            !require_status(PyUnicode_Tailmatch(key, str("thread.local.").get(), 0, PY_SSIZE_T_MAX, -1)))
            return;
        Ref ldict = require(PyObject_GetAttrString(obj, "__dict__"));  // makes this thread's dict
        PyObject* tdict = PyThreadState_GetDict();
        if (!tdict) return;
        PyObject* dummy = require_borrowed_or_absent(PyDict_GetItemWithError(tdict, key));
        if (!dummy || Py_TYPE(dummy)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(DummyLayout)) ||
            reinterpret_cast<DummyLayout*>(dummy)->localdict != ldict.get())
            return;
        dummy_type_ = Py_TYPE(dummy);
        Py_INCREF(dummy_type_);
        key_ = Py_NewRef(key);
        local_ = Py_NewRef(obj);
#else
        (void)obj;
#endif
    }

    // The calling thread's dict of `obj` when `obj` is the original and the
    // thread has one already; null when the ordinary access must run.
    PyObject* dict_of(PyObject* obj) const {
        if (obj != local_ || !local_) return nullptr;
        PyObject* tdict = PyThreadState_GetDict();
        if (!tdict) return nullptr;
        PyObject* dummy = require_borrowed_or_absent(PyDict_GetItemWithError(tdict, key_));
        if (!dummy || Py_TYPE(dummy) != dummy_type_) return nullptr;
        return reinterpret_cast<DummyLayout*>(dummy)->localdict;
    }

private:
    PyObject* local_ = nullptr;
    PyObject* key_ = nullptr;
    PyTypeObject* dummy_type_ = nullptr;
};

// Names and originals kept for the life of the process (never freed, so no
// destructor runs after the interpreter has gone).
struct State {
    PyObject* s_local;
    PyObject* s_bot;
    PyObject* s_get_bot;
    PyObject* no_bot;   // "-"
    PyObject* get_bot;  // the module's own get_bot, for the filter's fast path
    LocalView local;
};
State& st = *new State{};

// ---- set_bot ----------------------------------------------------------------

PyObject* set_bot(Function* f, PyObject* const* a) {
    PyObject* bot_id = a[0];
    exact_str(bot_id, "bot_id", true);
    PyObject* value = (bot_id == Py_None || PyUnicode_GET_LENGTH(bot_id) == 0) ? st.no_bot : bot_id;
    PyObject* local = global(f, st.s_local);
    if (PyObject* d = st.local.dict_of(local))
        require_status(PyDict_SetItem(d, st.s_bot, value));
    else  // held: a subclass's __init__, run at a thread's first access, may rebind _local
        require_status(PyObject_SetAttr(Ref::borrow(local).get(), st.s_bot, value));
    Py_RETURN_NONE;
}

const Param set_bot_params[] = {{"bot_id", "str | None"}};
const FunctionDef set_bot_def = {
    "set_bot", "Set the bot id of the calling thread (None or \"\" clears it).", set_bot_params, 1, "None", set_bot};

// ---- get_bot ----------------------------------------------------------------

PyObject* get_bot(Function* f, PyObject* const*) {
    PyObject* local = global(f, st.s_local);
    if (PyObject* d = st.local.dict_of(local)) {
        if (PyObject* found = require_borrowed_or_absent(PyDict_GetItemWithError(d, st.s_bot))) {
            expect_result(found, &PyUnicode_Type);
            return Py_NewRef(found);
        }
    }
    PyObject* value = PyObject_GetAttr(Ref::borrow(local).get(), st.s_bot);  // held, as in set_bot
    if (!value) {
        // Only a thread that never set a bot is "-"; other errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return Py_NewRef(st.no_bot);
    }
    Ref owned = Ref::steal(value);
    expect_result(value, &PyUnicode_Type);
    return owned.release();
}

const FunctionDef get_bot_def = {
    "get_bot", "Return the bot id of the calling thread, or \"-\" when it has none.", nullptr, 0, "str", get_bot};

// ---- BotIdFilter.filter -----------------------------------------------------

PyObject* filter(Function* f, PyObject* const* a) {
    PyObject* record = a[1];
    Ref bot = call_global(f, st.s_get_bot, st.get_bot, {});
    require_status(PyObject_SetAttr(record, st.s_bot, bot.get()));
    Py_RETURN_TRUE;
}

const Param filter_params[] = {{"self"}, {"record", "logging.LogRecord"}};
const FunctionDef filter_def = {
    "filter", "Stamp the calling thread's bot id on the record as `bot`; never drops a record.", filter_params, 2,
    "bool", filter};

PyModuleDef module_def = module_definition(
    "vantrex.threadtag",
    "Per-thread bot id and a logging filter that adds it to every record as `bot`.\n\n"
    "Each bot runs on a thread of its own; the thread calls set_bot() once, and a\n"
    "BotIdFilter on the log handlers makes the id available to the format field\n"
    "%(bot)s.  A thread without a bot shows \"-\".");

}  // namespace

PyMODINIT_FUNC PyInit_threadtag() {
    return init_module(&module_def, [](PyObject* m) {
        st.s_local = intern("_local");
        st.s_bot = intern("bot");
        st.s_get_bot = intern("get_bot");
        st.no_bot = intern("-");

        Ref logging = import("logging");
        Ref threading = import("threading");
        add(m, "logging", logging);
        add(m, "threading", threading);
        Ref local = call(require(PyObject_GetAttrString(threading.get(), "local")).get(), {});
        st.local.init(local.get());
        add(m, "_local", local);
        add(m, "set_bot", make_function(m, set_bot_def));
        Ref getter = make_function(m, get_bot_def);
        st.get_bot = getter.newref();
        add(m, "get_bot", getter);

        // A real subclass of logging.Filter, made as a class statement would.
        Ref ns = require(PyDict_New());
        Ref module_name = require(PyModule_GetNameObject(m));
        require_status(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
        require_status(PyDict_SetItemString(ns.get(), "__qualname__", str("BotIdFilter").get()));
        require_status(PyDict_SetItemString(
            ns.get(), "__doc__",
            str("Logging filter for handlers: sets record.bot to the bot id of the thread that logs.").get()));
        require_status(PyDict_SetItemString(ns.get(), "filter", make_function(m, filter_def, {}, "BotIdFilter").get()));
        Ref base = require(PyObject_GetAttrString(logging.get(), "Filter"));
        Ref bases = require(PyTuple_Pack(1, base.get()));
        add(m, "BotIdFilter",
            call(reinterpret_cast<PyObject*>(&PyType_Type), {str("BotIdFilter").get(), bases.get(), ns.get()}));
    });
}
