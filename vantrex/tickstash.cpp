// vantrex.tickstash: an in-process, thread-safe cache with a time-to-live for
// public market data, so that bots running in threads of one process share
// one exchange request instead of each sending its own.
//
// One module lock guards the store and is held only for constant-time
// dictionary work, never while the caller's fetch runs.  Every name below is
// read from the module namespace at each use, so a replaced _clock, _lock,
// _store or _enabled takes effect at the next call.
#include "vx.hpp"

namespace {

using namespace vx;

struct State {
    PyObject* s_os;
    PyObject* s_lock;
    PyObject* s_store;
    PyObject* s_clock;
    PyObject* s_enabled;
    PyObject* s_get;
    PyObject* s_clear;
    PyObject* s_enter;
    PyObject* s_exit;
    PyObject* s_entries;
    PyObject* s_enabled_key;
    PyObject* env_name;  // "TOLVARA_TICKSTASH"
    PyObject* one;       // "1", the value of an unset switch
    PyObject* zero;      // "0", the only value that turns the cache off
    PyObject* enabled;   // the module's own _enabled, for the direct call
    Environ env;
};
State& st = *new State{};

// ---- _enabled ---------------------------------------------------------------

PyObject* enabled(Function* f, PyObject* const*) {
    PyObject* os_obj = global(f, st.s_os);
    PyObject* raw;
    if (st.env.fast_bytes(os_obj, st.env_name, &raw)) {
        bool off = raw && PyBytes_GET_SIZE(raw) == 1 && PyBytes_AS_STRING(raw)[0] == '0';
        return PyBool_FromLong(!off);
    }
    Ref value = st.env.get(os_obj, st.env_name, st.one);
    return PyBool_FromLong(require_status(PyObject_RichCompareBool(value.get(), st.zero, Py_NE)));
}

const FunctionDef enabled_def = {"_enabled", "True unless TOLVARA_TICKSTASH is exactly \"0\".", nullptr, 0,
                                   "bool", enabled};

// ---- clear ------------------------------------------------------------------

PyObject* clear(Function* f, PyObject* const*) {
    With locked(global(f, st.s_lock), st.s_enter, st.s_exit);
    PyObject* store = global(f, st.s_store);
    if (PyDict_CheckExact(store))
        PyDict_Clear(store);
    else
        call_method(store, st.s_clear, {});
    locked.exit();
    Py_RETURN_NONE;
}

const FunctionDef clear_def = {"clear", "Remove every entry from the cache.", nullptr, 0, "None", clear};

// ---- get_or_call ------------------------------------------------------------

// The value of a fresh entry (new reference), or null for a miss.
Ref fresh_value(PyObject* entry, PyObject* now) {
    if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
        PyObject* expiry = PyTuple_GET_ITEM(entry, 0);
        int fresh = (PyFloat_CheckExact(expiry) && PyFloat_CheckExact(now))
                        ? PyFloat_AS_DOUBLE(expiry) > PyFloat_AS_DOUBLE(now)
                        : require_status(PyObject_RichCompareBool(expiry, now, Py_GT));
        return fresh ? Ref::borrow(PyTuple_GET_ITEM(entry, 1)) : Ref();
    }
    // An entry written into the store by other code: read it as a pair would be.
    Ref expiry = require(PySequence_GetItem(entry, 0));
    if (!require_status(PyObject_RichCompareBool(expiry.get(), now, Py_GT))) return Ref();
    return require(PySequence_GetItem(entry, 1));
}

PyObject* get_or_call(Function* f, PyObject* const* a) {
    PyObject* key = a[0];
    const double ttl = float_arg(a[1]);
    PyObject* fn = a[2];

    // Bypass: the time-to-live is tested first, so a non-positive one does
    // not even read the environment.
    if (ttl <= 0) return call(fn, {}).release();
    Ref on = call_global(f, st.s_enabled, st.enabled, {});
    if (!require_status(PyObject_IsTrue(on.get()))) return call(fn, {}).release();

    Ref now = call(global(f, st.s_clock), {});
    {
        With locked(global(f, st.s_lock), st.s_enter, st.s_exit);
        // Held: the key's __eq__ may replace _store during the lookup.
        Ref store = Ref::borrow(global(f, st.s_store));
        Ref entry = PyDict_CheckExact(store.get())
                        ? Ref::borrow(require_borrowed_or_absent(PyDict_GetItemWithError(store.get(), key)))
                        : call_method(store.get(), st.s_get, {key});
        if (entry && entry.get() != Py_None) {
            if (Ref hit = fresh_value(entry.get(), now.get())) {
                locked.exit();
                return hit.release();
            }
        }
        locked.exit();
    }

    // Miss: the fetch runs outside the lock; if it raises, nothing is stored.
    Ref value = call(fn, {});
    {
        With locked(global(f, st.s_lock), st.s_enter, st.s_exit);
        // The time-to-live counts from the end of the fetch.
        Ref stamp = call(global(f, st.s_clock), {});
        Ref ttl_obj = require(PyFloat_FromDouble(ttl));
        Ref expiry = require(PyNumber_Add(stamp.get(), ttl_obj.get()));
        Ref entry = require(PyTuple_Pack(2, expiry.get(), value.get()));
        Ref store = Ref::borrow(global(f, st.s_store));
        require_status(PyObject_SetItem(store.get(), key, entry.get()));
        locked.exit();
    }
    return value.release();
}

const Param get_or_call_params[] = {{"key"}, {"ttl", "float"}, {"fn"}};
const FunctionDef get_or_call_def = {
    "get_or_call",
    "Return the fresh cached value under `key`, or call `fn()` and cache its result for `ttl` seconds.\n\n"
    "A `ttl` <= 0, or TOLVARA_TICKSTASH=0, bypasses the cache.  A hit returns the\n"
    "very object stored: callers hand out copies of mutable values.",
    get_or_call_params,
    3,
    nullptr,
    get_or_call};

// ---- stats ------------------------------------------------------------------

PyObject* stats(Function* f, PyObject* const*) {
    With locked(global(f, st.s_lock), st.s_enter, st.s_exit);
    Ref count = require(PyLong_FromSsize_t(require_status(PyObject_Length(global(f, st.s_store)))));
    Ref on = call_global(f, st.s_enabled, st.enabled, {});
    Ref result = require(PyDict_New());
    require_status(PyDict_SetItem(result.get(), st.s_entries, count.get()));
    require_status(PyDict_SetItem(result.get(), st.s_enabled_key, on.get()));
    locked.exit();
    return result.release();
}

const FunctionDef stats_def = {"stats", "{\"entries\": entries stored (expired ones included), \"enabled\": _enabled()}",
                                 nullptr, 0, "dict", stats};

PyModuleDef module_def = module_definition(
    "vantrex.tickstash",
    "Thread-safe in-process TTL cache for public market data shared between bots.\n\n"
    "get_or_call(key, ttl, fn) returns a fresh cached value or runs fn() outside\n"
    "the lock and stores its result.  Set TOLVARA_TICKSTASH=0 to bypass it.");

}  // namespace

PyMODINIT_FUNC PyInit_tickstash() {
    return init_module(&module_def, [](PyObject* m) {
        st.s_os = intern("os");
        st.s_lock = intern("_lock");
        st.s_store = intern("_store");
        st.s_clock = intern("_clock");
        st.s_enabled = intern("_enabled");
        st.s_get = intern("get");
        st.s_clear = intern("clear");
        st.s_enter = intern("__enter__");
        st.s_exit = intern("__exit__");
        st.s_entries = intern("entries");
        st.s_enabled_key = intern("enabled");
        st.env_name = intern("TOLVARA_TICKSTASH");
        st.one = intern("1");
        st.zero = intern("0");

        Ref os = import("os");
        Ref threading = import("threading");
        Ref time = import("time");
        st.env.init(os.get());
        add(m, "os", os);
        add(m, "threading", threading);
        add(m, "time", time);
        add(m, "_lock", call(require(PyObject_GetAttrString(threading.get(), "Lock")).get(), {}));
        add(m, "_store", require(PyDict_New()));
        add(m, "_clock", require(PyObject_GetAttrString(time.get(), "monotonic")));
        Ref en = make_function(m, enabled_def);
        st.enabled = en.newref();
        add(m, "_enabled", en);
        add(m, "clear", make_function(m, clear_def));
        add(m, "get_or_call", make_function(m, get_or_call_def));
        add(m, "stats", make_function(m, stats_def));
    });
}
