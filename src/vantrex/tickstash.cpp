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

struct State : ModuleState {
    Name os{this, "os"};
    Name lock{this, "_lock"};
    Name store{this, "_store"};
    Name clock{this, "_clock"};
    Name enabled{this, "_enabled"};
    Name get{this, "get"};
    Name clear{this, "clear"};
    Name enter{this, "__enter__"};
    Name exit{this, "__exit__"};
    Name entries_key{this, "entries"};
    Name enabled_key{this, "enabled"};
    Name env_name{this, "TOLVARA_TICKSTASH"};
    Name one{this, "1"};   // the value of an unset switch
    Name zero{this, "0"};  // the only value that turns the cache off
    Slot original_enabled{this};
    Environ env{this};
};
using Cx = Ctx<State>;

// ---- _enabled ---------------------------------------------------------------

Ref enabled(Cx& cx) {
    State& st = cx.st;
    Ref os = cx.global(st.os);
    Ref raw;
    if (st.env.fast_bytes(os.get(), st.env_name, raw)) {
        bool off = raw && PyBytes_GET_SIZE(raw.get()) == 1 && PyBytes_AS_STRING(raw.get())[0] == '0';
        return Ref::hold(off ? Py_False : Py_True);
    }
    Ref value = st.env.get(os.get(), st.env_name, st.one);
    return Ref::hold(compare(value, st.zero, Py_NE) ? Py_True : Py_False);
}

constexpr FunctionDef enabled_def =
    def<enabled>("_enabled", "bool", "True unless TOLVARA_TICKSTASH is exactly \"0\".");

// ---- clear ------------------------------------------------------------------

Ref clear(Cx& cx) {
    State& st = cx.st;
    with(cx.global(st.lock), st.enter, st.exit, [&] {
        Ref store = cx.global(st.store);
        if (PyDict_CheckExact(store.get()))
            PyDict_Clear(store.get());
        else
            call_method(store, st.clear);
    });
    return Ref::hold(Py_None);
}

constexpr FunctionDef clear_def = def<clear>("clear", "None", "Remove every entry from the cache.");

// ---- get_or_call ------------------------------------------------------------

// The value of a fresh entry, or null for a miss.
Ref fresh_value(PyObject* entry, PyObject* now) {
    if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
        PyObject* expiry = PyTuple_GET_ITEM(entry, 0);
        bool fresh = (PyFloat_CheckExact(expiry) && PyFloat_CheckExact(now))
                         ? PyFloat_AS_DOUBLE(expiry) > PyFloat_AS_DOUBLE(now)
                         : compare(expiry, now, Py_GT);
        return fresh ? Ref::hold(PyTuple_GET_ITEM(entry, 1)) : Ref();
    }
    // An entry written into the store by other code: read it as a pair would be.
    Ref expiry = require(PySequence_GetItem(entry, 0));
    if (!compare(expiry, now, Py_GT)) return Ref();
    return require(PySequence_GetItem(entry, 1));
}

Ref get_or_call(Cx& cx, PyObject* key, double ttl, PyObject* fn) {
    State& st = cx.st;
    // Bypass: the time-to-live is tested first, so a non-positive one does
    // not even read the environment.
    if (ttl <= 0) return call(fn);
    if (!truthy(call_global(cx, st.enabled, st.original_enabled))) return call(fn);

    Ref now = call(cx.global(st.clock));
    Ref hit = with(cx.global(st.lock), st.enter, st.exit, [&] {
        Ref store = cx.global(st.store);
        Ref entry = PyDict_CheckExact(store.get()) ? found(PyDict_GetItemWithError(store.get(), key))
                                                   : call_method(store, st.get, key);
        if (!entry || entry.get() == Py_None) return Ref();
        return fresh_value(entry.get(), now.get());
    });
    if (hit) return hit;

    // Miss: the fetch runs outside the lock; if it raises, nothing is stored.
    Ref value = call(fn);
    with(cx.global(st.lock), st.enter, st.exit, [&] {
        // The time-to-live counts from the end of the fetch.
        Ref stamp = call(cx.global(st.clock));
        Ref expiry = concat(stamp, make_float(ttl));
        Ref entry = require(PyTuple_Pack(2, expiry.get(), value.get()));
        Ref store = cx.global(st.store);
        require_status(PyObject_SetItem(store.get(), key, entry.get()));
    });
    return value;
}

constexpr FunctionDef get_or_call_def = def<get_or_call>(
    "get_or_call", {"key", {"ttl", "float"}, "fn"}, nullptr,
    "Return the fresh cached value under `key`, or call `fn()` and cache its result for `ttl` seconds.\n\n"
    "A `ttl` <= 0, or TOLVARA_TICKSTASH=0, bypasses the cache.  A hit returns the\n"
    "very object stored: callers hand out copies of mutable values.");

// ---- stats ------------------------------------------------------------------

Ref stats(Cx& cx) {
    State& st = cx.st;
    return with(cx.global(st.lock), st.enter, st.exit, [&] {
        Ref store = cx.global(st.store);
        const Py_ssize_t n = PyObject_Length(store.get());
        if (n < 0) throw_error();
        Ref count = require(PyLong_FromSsize_t(n));
        Ref on = call_global(cx, st.enabled, st.original_enabled);
        Ref result = require(PyDict_New());
        require_status(PyDict_SetItem(result.get(), st.entries_key, count.get()));
        require_status(PyDict_SetItem(result.get(), st.enabled_key, on.get()));
        return result;
    });
}

constexpr FunctionDef stats_def = def<stats>(
    "stats", "dict", "{\"entries\": entries stored (expired ones included), \"enabled\": _enabled()}");

// ---- the module ---------------------------------------------------------------

void exec(PyObject* m, State& st) {
    Ref os = import("os");
    Ref threading = import("threading");
    Ref time = import("time");
    st.env.init(os.get());
    add(m, "os", os);
    add(m, "threading", threading);
    add(m, "time", time);
    add(m, "_lock", call(import_from("threading", "Lock")));
    add(m, "_store", require(PyDict_New()));
    add(m, "_clock", require(PyObject_GetAttrString(time.get(), "monotonic")));
    st.original_enabled.set(add_function(m, st, enabled_def));
    add_function(m, st, clear_def);
    add_function(m, st, get_or_call_def);
    add_function(m, st, stats_def);
}

}  // namespace

PyMODINIT_FUNC PyInit_tickstash() {
    return init_module<State, exec>(
        "vantrex.tickstash",
        "Thread-safe in-process TTL cache for public market data shared between bots.\n\n"
        "get_or_call(key, ttl, fn) returns a fresh cached value or runs fn() outside\n"
        "the lock and stores its result.  Set TOLVARA_TICKSTASH=0 to bypass it.");
}
