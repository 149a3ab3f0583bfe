// Small operations on objects, each as the interpreter does it, raising
// through PyError.
#pragma once

#include "call.hpp"
#include "error.hpp"

namespace vx {

// bool(obj)
template <class O>
bool truthy(const O& obj) {
    return require_status(PyObject_IsTrue(obj_of(obj))) != 0;
}

// a <op> b as a truth value (op: Py_EQ, Py_NE, Py_LT ...)
template <class A, class B>
bool compare(const A& a, const B& b, int op) {
    return require_status(PyObject_RichCompareBool(obj_of(a), obj_of(b), op)) != 0;
}

template <class A, class B>
bool equal(const A& a, const B& b) {
    return compare(a, b, Py_EQ);
}

// str(obj): a str is itself
template <class O>
Ref str_of(const O& obj) {
    PyObject* o = obj_of(obj);
    if (PyUnicode_CheckExact(o)) return Ref::hold(o);
    return require(PyObject_Str(o));
}

// format(value, how): the built-in format()
template <class V, class S>
Ref format(const V& value, const S& how) {
    return require(PyObject_Format(obj_of(value), obj_of(how)));
}

// a + b
template <class A, class B>
Ref concat(const A& a, const B& b) {
    return require(PyNumber_Add(obj_of(a), obj_of(b)));
}

// obj.name
template <class O>
Ref getattr(const O& obj, PyObject* name) {
    return require(PyObject_GetAttr(obj_of(obj), name));
}

// mapping.get(key, default): a lookup for an exact dict (what its get does),
// the mapping's own get otherwise.
template <class M, class K, class D>
Ref mapping_get(const M& mapping, const K& key, const D& dflt) {
    PyObject* m = obj_of(mapping);
    if (PyDict_CheckExact(m)) {
        Ref hold_m = Ref::hold(m);  // the key's __eq__ may drop the mapping's last other reference
        Ref value = found(PyDict_GetItemWithError(m, obj_of(key)));
        return value ? std::move(value) : Ref::hold(obj_of(dflt));
    }
    Ref get = require(PyObject_GetAttrString(m, "get"));
    return call(get, key, dflt);
}

// obj[key]
template <class O, class K>
Ref getitem(const O& obj, const K& key) {
    return require(PyObject_GetItem(obj_of(obj), obj_of(key)));
}

// first, second = obj, with the interpreter's error texts.
inline void unpack_pair(PyObject* obj, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        first = Ref::hold(PyTuple_GET_ITEM(obj, 0));
        second = Ref::hold(PyTuple_GET_ITEM(obj, 1));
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
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw_error();
}

// A new exact int or float.
inline Ref make_int(long long v) { return require(PyLong_FromLongLong(v)); }
inline Ref make_float(double v) { return require(PyFloat_FromDouble(v)); }

}  // namespace vx
