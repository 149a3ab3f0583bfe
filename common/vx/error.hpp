// Raising, and catching Python exceptions by class.
//
// The one place that juggles the interpreter's (type, value, traceback)
// triple: everything else sees exception instances, as an `except` clause
// does.
#pragma once

#include "ref.hpp"

namespace vx {

// raise `type`(message)
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

// raise `type`(message) with a message object (a str built at run time).
[[noreturn]] inline void raise(PyObject* type, const Ref& message) {
    PyErr_SetObject(type, message.get());
    throw_error();
}

// raise exc (an exception instance)
[[noreturn]] inline void raise_instance(const Ref& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw_error();
}

// The exception being raised, as an instance with its traceback attached;
// the error indicator is cleared.  Null when none is set.
inline Ref take_error() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return Ref();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

// Raises an instance again, with the traceback it carries.
[[noreturn]] inline void restore_error(Ref exc) {
    PyObject* value = exc.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    throw_error();
}

// For a `catch (PyError&)` block: the pending exception when it is an
// instance of `cls` (a class or a tuple of classes, as for `except`), taken
// and cleared; null, with the exception still pending, otherwise, so the
// block can `throw;` it on.
//     try { ... } catch (PyError&) { Ref e = catch_instance(PyExc_Exception); if (!e) throw; ... }
inline Ref catch_instance(PyObject* cls) noexcept {
    if (!PyErr_ExceptionMatches(cls)) return Ref();
    return take_error();
}

}  // namespace vx
