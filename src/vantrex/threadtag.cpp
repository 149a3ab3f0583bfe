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
// runs, with the same result.  The layout's readers are in compat.hpp.

class LocalView {
public:
    explicit LocalView(ModuleState* st) noexcept : local_(st), key_(st), dummy_type_(st) {}

    void init(PyObject* obj) {
        PyObject* key = compat::thread_local_key(obj);
        if (!key || !PyUnicode_CheckExact(key) ||
            !require_status(static_cast<int>(PyUnicode_Tailmatch(key, make_str("thread.local.").get(), 0, PY_SSIZE_T_MAX, -1))))
            return;
        Ref ldict = require(PyObject_GetAttrString(obj, "__dict__"));  // makes this thread's dict
        PyObject* tdict = PyThreadState_GetDict();
        if (!tdict) return;
        Ref dummy = found(PyDict_GetItemWithError(tdict, key));
        if (!dummy || compat::thread_local_dummy_dict(dummy.get()) != ldict.get()) return;
        dummy_type_.set(Ref::hold(reinterpret_cast<PyObject*>(Py_TYPE(dummy.get()))));
        key_.set(Ref::hold(key));
        local_.set(Ref::hold(obj));
    }

    // The calling thread's dict of `obj` when `obj` is the original and the
    // thread has one already; null when the ordinary access must run.  The
    // dict is held: the caller stores into it, which may run a key's __eq__.
    Ref dict_of(PyObject* obj) const {
        if (obj != local_.get() || !local_.get()) return Ref();
        PyObject* tdict = PyThreadState_GetDict();
        if (!tdict) return Ref();
        PyObject* dummy = PyDict_GetItemWithError(tdict, key_.get());
        if (!dummy) {
            if (PyErr_Occurred()) throw_error();
            return Ref();
        }
        if (reinterpret_cast<PyObject*>(Py_TYPE(dummy)) != dummy_type_.get()) return Ref();
        return Ref::hold(compat::thread_local_dummy_dict(dummy));
    }

private:
    Slot local_, key_, dummy_type_;
};

struct State : ModuleState {
    Name local{this, "_local"};
    Name bot{this, "bot"};
    Name get_bot{this, "get_bot"};
    Name no_bot{this, "-"};
    Slot original_get_bot{this};  // for the filter's fast path
    LocalView view{this};
};
using Cx = Ctx<State>;

// ---- set_bot ----------------------------------------------------------------

Ref set_bot(Cx& cx, StrOrNone bot_id) {
    State& st = cx.st;
    PyObject* value = (bot_id.is_none() || PyUnicode_GET_LENGTH(bot_id.get()) == 0) ? st.no_bot.get() : bot_id.get();
    // held: a subclass's __init__, run at a thread's first access, may rebind _local
    Ref local = cx.global(st.local);
    if (Ref d = st.view.dict_of(local.get()))
        require_status(PyDict_SetItem(d.get(), st.bot, value));
    else
        require_status(PyObject_SetAttr(local.get(), st.bot, value));
    return Ref::hold(Py_None);
}

constexpr FunctionDef set_bot_def = def<set_bot>("set_bot", {{"bot_id", "str | None"}}, "None",
                                                 "Set the bot id of the calling thread (None or \"\" clears it).");

// ---- get_bot ----------------------------------------------------------------

Ref get_bot(Cx& cx) {
    State& st = cx.st;
    Ref local = cx.global(st.local);
    if (Ref d = st.view.dict_of(local.get())) {
        if (Ref bot = found(PyDict_GetItemWithError(d.get(), st.bot))) {
            expect_result(bot.get(), &PyUnicode_Type);
            return bot;
        }
    }
    Ref bot = Ref::steal(PyObject_GetAttr(local.get(), st.bot));
    if (!bot) {
        // Only a thread that never set a bot is "-"; other errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return Ref::hold(st.no_bot);
    }
    expect_result(bot.get(), &PyUnicode_Type);
    return bot;
}

constexpr FunctionDef get_bot_def =
    def<get_bot>("get_bot", "str", "Return the bot id of the calling thread, or \"-\" when it has none.");

// ---- BotIdFilter.filter -----------------------------------------------------

Ref filter(Cx& cx, PyObject* /*self*/, PyObject* record) {
    State& st = cx.st;
    Ref bot = call_global(cx, st.get_bot, st.original_get_bot);
    require_status(PyObject_SetAttr(record, st.bot, bot.get()));
    return Ref::hold(Py_True);
}

constexpr FunctionDef filter_def =
    def<filter>("filter", {"self", {"record", "logging.LogRecord"}}, "bool",
                "Stamp the calling thread's bot id on the record as `bot`; never drops a record.");

// ---- the module ---------------------------------------------------------------

void exec(PyObject* m, State& st) {
    Ref logging = import("logging");
    Ref threading = import("threading");
    add(m, "logging", logging);
    add(m, "threading", threading);
    Ref local = call(import_from("threading", "local"));
    st.view.init(local.get());
    add(m, "_local", local);
    add_function(m, st, set_bot_def);
    st.original_get_bot.set(add_function(m, st, get_bot_def));
    // A real subclass of logging.Filter, made as a class statement would.
    Ref filter_fn = make_function(m, &st, filter_def, "BotIdFilter");
    Ref base = require(PyObject_GetAttrString(logging.get(), "Filter"));
    add(m, "BotIdFilter",
        make_class(m, "BotIdFilter", {base.get()},
                   "Logging filter for handlers: sets record.bot to the bot id of the thread that logs.",
                   {{"filter", filter_fn.get()}}));
}

}  // namespace

PyMODINIT_FUNC PyInit_threadtag() {
    return init_module<State, exec>(
        "vantrex.threadtag",
        "Per-thread bot id and a logging filter that adds it to every record as `bot`.\n\n"
        "Each bot runs on a thread of its own; the thread calls set_bot() once, and a\n"
        "BotIdFilter on the log handlers makes the id available to the format field\n"
        "%(bot)s.  A thread without a bot shows \"-\".");
}
