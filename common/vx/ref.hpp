// Owned references and the "a Python error is set" exception.
//
// The ownership rule, for all of common/ and every module: a raw PyObject*
// is borrowed, always; a Ref owns one reference.  A function that hands out
// a new reference returns a Ref.  Borrowed pointers are good only while
// something else provably holds the object: an argument slot (the caller
// holds it), or a Ref of ours.  Anything read from a namespace, a dict or an
// attribute is held in a Ref before the next call into Python, since that
// call may drop the last other reference.
//
// Algorithm code calls require() on every C API result, which throws PyError
// when the interpreter reported a failure, so that every early exit releases
// what it holds and the error reaches the function boundary intact.
#pragma once

#include "compat.hpp"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <utility>

namespace vx {

// Thrown while a Python exception is set; caught once at the function
// boundary, which then returns NULL to the interpreter.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError{}; }

namespace detail {

// Set when the interpreter starts shutting down (by the atexit hook that
// every module installs, see module.hpp), before it ends daemon threads.
inline std::atomic<bool> shutting_down{false};

// A daemon thread that wakes up while the interpreter shuts down, or after
// it has, is ended by a forced unwind that runs our destructors without the
// GIL: no object may be touched then, and the interpreter's own bookkeeping
// (its thread-state registry included) may be gone, so none of it can tell
// whether this thread holds the GIL.  Once the runtime is finalizing or
// finalized, a release does nothing: what is left is freed with the process
// (the finalizing thread leaks a few references at worst), and no dying
// thread's clean-up takes the process with it.
inline void release(PyObject* p) noexcept {
    if (shutting_down.load(std::memory_order_relaxed) && (compat::is_finalizing() || !Py_IsInitialized())) [[unlikely]]
        return;
    Py_DECREF(p);
}

}  // namespace detail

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
            if (old) detail::release(old);
        }
        return *this;
    }
    ~Ref() {
        if (p_) detail::release(p_);
    }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    // Holds a borrowed object: takes a reference of its own (may be null).
    static Ref hold(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }

    PyObject* get() const noexcept { return p_; }
    // Gives the reference to the caller (the interpreter, a tuple slot ...).
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    // Another reference for the caller, this one kept.
    PyObject* new_ref() const noexcept { Py_XINCREF(p_); return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { *this = Ref(); }

private:
    PyObject* p_ = nullptr;
};

// The object named by a raw pointer, a Ref, a state Slot or a typed
// parameter, for the helpers that accept any of them.
inline PyObject* obj_of(PyObject* p) noexcept { return p; }
template <class T>
    requires requires(const T& x) { { x.get() } -> std::convertible_to<PyObject*>; }
PyObject* obj_of(const T& x) noexcept {
    return x.get();
}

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

// The result of a lookup that returns a borrowed object, or null both for
// "absent" and for an error (PyErr_Occurred tells which): held, or null when
// absent.
inline Ref found(PyObject* p) {
    if (!p && PyErr_Occurred()) throw_error();
    return Ref::hold(p);
}

// A str from C text.
inline Ref make_str(const char* text) { return require(PyUnicode_FromString(text)); }

inline Ref intern(const char* text) { return require(PyUnicode_InternFromString(text)); }

}  // namespace vx
