// Owned references and the "a Python error is set" exception.
//
// A raw PyObject* in this code base is always a borrowed reference; a Ref owns
// one.  Algorithm code calls require() on every C API result, which throws
// PyError when the interpreter reported a failure, so that every early exit
// releases what it holds and the error reaches the function boundary intact.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vx {

// Thrown while a Python exception is set; caught once at the function
// boundary, which then returns NULL to the interpreter.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError{}; }

// Owned, move-only reference.  Null means "nothing held".
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Take over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    // Start owning a borrowed reference (may be null).
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    // A new reference for the caller, this one kept.
    PyObject* newref() const noexcept { Py_XINCREF(p_); return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A new reference from the C API: null means an error is set.
inline Ref require(PyObject* p) {
    if (!p) throw_error();
    return Ref::steal(p);
}

// A status from the C API: -1 means an error is set.
inline int require_status(int status) {
    if (status < 0) throw_error();
    return status;
}

// A borrowed result that is null only on error (PyErr_Occurred decides).
inline PyObject* require_borrowed_or_absent(PyObject* p) {
    if (!p && PyErr_Occurred()) throw_error();
    return p;
}

// Saves the current exception, if any, and restores it on scope exit; for
// clean-up code that must call into Python while an error is propagating.
class ErrorStash {
public:
    ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorStash() { PyErr_Restore(type_, value_, tb_); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;
    bool active() const noexcept { return type_ != nullptr; }
    PyObject* type() const noexcept { return type_; }
    PyObject* value() const noexcept { return value_; }
    PyObject* traceback() const noexcept { return tb_; }
    // The exception as an `except` clause would see it: an instance, with its
    // traceback attached (the C API may hold just a type and a message text).
    void normalize() noexcept {
        if (!type_) return;
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (tb_ && value_ && PyExceptionInstance_Check(value_)) PyException_SetTraceback(value_, tb_);
    }
    // Called when clean-up raised: the original error wins, the new one is
    // reported as unraisable (as the interpreter does for __del__).
    void report_cleanup_error(PyObject* where) noexcept {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(where);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

inline Ref str(const char* text) { return require(PyUnicode_FromString(text)); }

inline PyObject* intern(const char* text) {
    // Interned names live as long as the process; the module keeps them.
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    return s;
}

}  // namespace vx
