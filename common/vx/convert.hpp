// Typed-parameter conversions with the package's fixed error texts.
#pragma once

#include "ref.hpp"

namespace vx {

[[noreturn]] inline void raise_arg_type(const char* param, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, Py_TYPE(value)->tp_name);
    throw_error();
}

// Exactly the given type (a subclass is refused), None too when allowed.
inline void exact_arg(PyObject* value, PyTypeObject* type, const char* param, bool allow_none = false) {
    if (Py_IS_TYPE(value, type)) return;
    if (allow_none && value == Py_None) return;
    raise_arg_type(param, type->tp_name, value);
}

inline void exact_str(PyObject* v, const char* p, bool none = false) { exact_arg(v, &PyUnicode_Type, p, none); }
inline void exact_bytes(PyObject* v, const char* p, bool none = false) { exact_arg(v, &PyBytes_Type, p, none); }
inline void exact_dict(PyObject* v, const char* p, bool none = false) { exact_arg(v, &PyDict_Type, p, none); }
inline void exact_list(PyObject* v, const char* p, bool none = false) { exact_arg(v, &PyList_Type, p, none); }
inline void exact_set(PyObject* v, const char* p, bool none = false) { exact_arg(v, &PySet_Type, p, none); }

// An `int` parameter: an exact int is kept as it is (Python semantics, no
// size limit); any other number is converted as int() does, so a float is
// truncated toward zero and NaN or infinity raise the interpreter's errors;
// a value that is not a number is refused with the parameter TypeError.
inline Ref int_arg(PyObject* value, const char* param) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    if (PyLong_Check(value) || PyFloat_Check(value) || PyNumber_Check(value)) {
        return require(PyNumber_Long(value));
    }
    raise_arg_type(param, "int", value);
}

// An `int | None` parameter.
inline Ref int_or_none_arg(PyObject* value, const char* param) {
    if (value == Py_None) return Ref::borrow(value);
    return int_arg(value, param);
}

// A `float` parameter: the interpreter's float conversion (__float__ or
// __index__); a text is not a number here and raises the interpreter's TypeError.
inline double float_arg(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    return d;
}

// Result check of a replaceable function declared to return `expected`
// (None passes, as it does for a typed return in compiled Python).
inline void expect_result(PyObject* value, PyTypeObject* type) {
    if (value == Py_None || Py_IS_TYPE(value, type)) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
    throw_error();
}

}  // namespace vx
