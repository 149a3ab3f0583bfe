// What differs between the CPython releases the modules are built for, and
// every use of the interpreter's private API and object layouts, each behind
// a small named function or constant.  The rest of common/ and the modules
// read the same on every release; a new release is checked here.
//
// Plain C API only (no Ref, no PyError): ref.hpp itself builds on this file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vx::compat {

// ---- the runtime ------------------------------------------------------------

// Whether the interpreter is finalizing (public from 3.13).
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// ---- texts of the interpreter's errors --------------------------------------

// A `with` on an object without __enter__ or __exit__: a TypeError of its
// own wording from 3.11, an AttributeError naming the method before.
inline constexpr bool kWithErrorIsTypeError = PY_VERSION_HEX >= 0x030B0000;

// The "Did you mean ...?" hint for an unexpected keyword argument (3.13 adds
// it), found by the interpreter's own search in its private _suggestions
// module: a new reference to the best of the `n` str `names`, or null, with
// no error set, when there is none or the release gives no hint.
inline PyObject* keyword_suggestion(PyObject* const* names, Py_ssize_t n, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* list = PyList_New(n);
    if (!list) {
        PyErr_Clear();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list, i, Py_NewRef(names[i]));
    PyObject* suggestion = nullptr;
    if (PyObject* module = PyImport_ImportModule("_suggestions")) {
        suggestion = PyObject_CallMethod(module, "_generate_suggestions", "OO", list, key);
        Py_DECREF(module);
    }
    Py_DECREF(list);
    if (suggestion == Py_None || (suggestion && !PyUnicode_Check(suggestion))) Py_CLEAR(suggestion);
    PyErr_Clear();  // no hint is better than a different error
    return suggestion;
#else
    (void)names;
    (void)n;
    (void)key;
    return nullptr;
#endif
}

// ---- the exception being handled --------------------------------------------

// While alive, `exc` (an exception instance) is the exception being handled,
// as in the body of an `except` clause, so an error raised meanwhile gets it
// as its __context__; the one handled before is restored at the end.
class HandlingScope {
public:
    explicit HandlingScope(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        saved_ = PyErr_GetHandledException();
        PyErr_SetHandledException(exc);
#else
        PyErr_GetExcInfo(&type_, &value_, &tb_);
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                         PyException_GetTraceback(exc));
#endif
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    ~HandlingScope() {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
#else
        PyErr_SetExcInfo(type_, value_, tb_);
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* saved_;
#else
    PyObject *type_, *value_, *tb_;
#endif
};

// ---- private lookups ------------------------------------------------------------

// The attribute `name` found on the type and its bases (the MRO), borrowed,
// without calling a descriptor; null, with no error set, when absent.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// Where the instance dict of `obj` is kept (made on first use), or null when
// its type has none; the dict itself may still be null.
inline PyObject** instance_dict_ptr(PyObject* obj) noexcept { return _PyObject_GetDictPtr(obj); }

// pred(member) for each member of the exact set or frozenset `set` until it
// is false: 1 when it held for all, 0 when it did not, -1 with an error set.
// `pred` must not throw or run Python code.  Up to 3.12 the table is walked
// directly; 3.13 made that walk private to the interpreter.
template <class Pred>
int set_all(PyObject* set, Pred&& pred) {
#if PY_VERSION_HEX < 0x030D0000
    Py_ssize_t pos = 0;
    PyObject* key;
    Py_hash_t hash;
    while (_PySet_NextEntry(set, &pos, &key, &hash))
        if (!pred(key)) return 0;
    return 1;
#else
    PyObject* it = PyObject_GetIter(set);
    if (!it) return -1;
    int result = 1;
    while (PyObject* key = PyIter_Next(it)) {
        const bool holds = pred(key);
        Py_DECREF(key);
        if (!holds) {
            result = 0;
            break;
        }
    }
    Py_DECREF(it);
    if (result == 1 && PyErr_Occurred()) return -1;
    return result;
#endif
}

// ---- private layouts, read only -----------------------------------------------

// A hint to the processor: loads the slot of the exact set `set` where a
// lookup of the exact str `key` starts, from the set's table and the str's
// cached hash.  Reads two private layouts (up to 3.13, with GCC or Clang);
// changes nothing and decides nothing, and does nothing elsewhere.
inline void prefetch_set_slot(PyObject* set, PyObject* key) noexcept {
#if defined(__GNUC__) && PY_VERSION_HEX < 0x030E0000
    if (!PyUnicode_CheckExact(key)) return;
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (hash == -1) return;
    const PySetObject* so = reinterpret_cast<PySetObject*>(set);
    __builtin_prefetch(so->table + (static_cast<size_t>(hash) & static_cast<size_t>(so->mask)));
#else
    (void)set;
    (void)key;
#endif
}

// _thread._local (Modules/_threadmodule.c) on 3.10 and 3.11, the releases its
// layout was checked for: an instance keeps its key in each thread's state
// dict, and the "dummy" object stored there under that key holds the
// thread's dict of the instance.  Elsewhere both readers give null.
inline constexpr bool kThreadLocalLayout = PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030C0000;

namespace detail {
struct ThreadLocalLayout {
    PyObject_HEAD
    PyObject* key;
};
struct ThreadLocalDummyLayout {
    PyObject_HEAD
    PyObject* localdict;
};
}  // namespace detail

// The key of a _thread._local instance, borrowed; null when the layout is
// not known or the object is too small for it.
inline PyObject* thread_local_key(PyObject* local) noexcept {
    if (!kThreadLocalLayout ||
        Py_TYPE(local)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(detail::ThreadLocalLayout)))
        return nullptr;
    return reinterpret_cast<detail::ThreadLocalLayout*>(local)->key;
}

// The thread's dict that a dummy holds, borrowed; null as above.
inline PyObject* thread_local_dummy_dict(PyObject* dummy) noexcept {
    if (!kThreadLocalLayout ||
        Py_TYPE(dummy)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(detail::ThreadLocalDummyLayout)))
        return nullptr;
    return reinterpret_cast<detail::ThreadLocalDummyLayout*>(dummy)->localdict;
}

// ---- the standard library's own code ----------------------------------------------

// dataclasses.replace runs its field loop in its own body up to 3.12 (the
// loop optimize.cpp runs natively when replace is the original); 3.13 moved
// it into a helper shared with copy.replace.
inline constexpr bool kReplaceRunsFieldLoop = PY_VERSION_HEX < 0x030D0000;

}  // namespace vx::compat
