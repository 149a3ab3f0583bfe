// Typed-parameter conversions with the package's fixed error texts.
//
// A native function declares each parameter by the C++ type of its
// implementation's argument; the binder converts every slot in parameter
// order before the body runs:
//   PyObject*        any object, untouched (borrowed: the caller holds it)
//   Str, Dict ...    exactly that type, a subclass refused; ...OrNone: None too
//   Int, IntOrNone   an int as int() makes it, an exact int kept unbounded
//   double           the interpreter's float conversion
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

// An `int` parameter: an exact int is kept as it is (Python semantics, no
// size limit); any other number is converted as int() does, so a float is
// truncated toward zero and NaN or infinity raise the interpreter's errors;
// a value that is not a number is refused with the parameter TypeError.
inline Ref int_arg(PyObject* value, const char* param) {
    if (PyLong_CheckExact(value)) return Ref::hold(value);
    if (PyLong_Check(value) || PyFloat_Check(value) || PyNumber_Check(value)) {
        return require(PyNumber_Long(value));
    }
    raise_arg_type(param, "int", value);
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

// ---- parameter types ----------------------------------------------------------

// A parameter of exactly `Type` (or None): the borrowed argument, checked.
template <PyTypeObject* Type, bool AllowNone = false>
struct Exact {
    PyObject* obj;
    static Exact convert(PyObject* v, const char* param) {
        exact_arg(v, Type, param, AllowNone);
        return Exact{v};
    }
    PyObject* get() const noexcept { return obj; }
    operator PyObject*() const noexcept { return obj; }
    bool is_none() const noexcept { return obj == Py_None; }
};

using Str = Exact<&PyUnicode_Type>;
using StrOrNone = Exact<&PyUnicode_Type, true>;
using Bytes = Exact<&PyBytes_Type>;
using Dict = Exact<&PyDict_Type>;
using DictOrNone = Exact<&PyDict_Type, true>;
using List = Exact<&PyList_Type>;
using Set = Exact<&PySet_Type>;

// An `int` parameter (or `int | None`), held as the int it converts to.
template <bool AllowNone>
struct IntParam {
    Ref obj;
    static IntParam convert(PyObject* v, const char* param) {
        if (AllowNone && v == Py_None) return IntParam{Ref::hold(v)};
        return IntParam{int_arg(v, param)};
    }
    PyObject* get() const noexcept { return obj.get(); }
    operator PyObject*() const noexcept { return obj.get(); }
    bool is_none() const noexcept { return obj.get() == Py_None; }
};

using Int = IntParam<false>;
using IntOrNone = IntParam<true>;

template <class T>
struct ParamType {
    static T convert(PyObject* v, const char* param) { return T::convert(v, param); }
};

template <>
struct ParamType<PyObject*> {
    static PyObject* convert(PyObject* v, const char*) noexcept { return v; }
};

template <>
struct ParamType<double> {
    static double convert(PyObject* v, const char*) { return float_arg(v); }
};

}  // namespace vx
