// `with obj: body` as the interpreter runs it.
//
//     Ref hit = with(lock, st.enter, st.exit, [&] { return lookup(); });
//
// __enter__ and __exit__ are looked up on the type; __exit__ is called
// exactly once on every way out of the body: with (None, None, None) after
// it returned, with the exception instance when it raised; an error of
// __exit__ itself is raised as in a with statement (chained to the body's
// error).  These blocks never swallow the body's error, whatever __exit__
// returns.  A forced unwind (a daemon thread ended at shutdown) passes
// through without calling anything.
#pragma once

#include "compat.hpp"
#include "error.hpp"

#include <optional>
#include <type_traits>

namespace vx {

namespace detail {

// descr(obj, *args) for a method descriptor (no bound method is made), the
// bound attribute's call otherwise.
inline Ref call_type_attribute(PyObject* descr, PyObject* obj, PyObject* const* args, size_t n) {
    PyObject* buf[5];
    buf[1] = obj;
    for (size_t i = 0; i < n; i++) buf[2 + i] = args[i];
    if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR))
        return require(PyObject_Vectorcall(descr, buf + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    Ref bound = get ? require(get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)))) : Ref::hold(descr);
    return require(PyObject_Vectorcall(bound.get(), buf + 2, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

[[noreturn]] inline void raise_not_a_context_manager(PyObject* obj, bool has_enter, PyObject* enter_name,
                                                     PyObject* exit_name) {
    // The running interpreter's own error for a `with` on this object.
    if (compat::kWithErrorIsTypeError)
        PyErr_Format(PyExc_TypeError,
                     has_enter ? "'%.200s' object does not support the context manager protocol (missed __exit__ method)"
                               : "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(obj)->tp_name);
    else
        PyErr_SetObject(PyExc_AttributeError, has_enter ? exit_name : enter_name);
    throw_error();
}

}  // namespace detail

template <class O, class Body>
auto with(const O& manager, PyObject* enter_name, PyObject* exit_name, Body&& body) -> decltype(body()) {
    Ref obj = Ref::hold(obj_of(manager));
    // The type's own attributes, held: __enter__ may change the class.
    Ref enter = Ref::hold(compat::type_lookup(Py_TYPE(obj.get()), enter_name));
    Ref exit = Ref::hold(compat::type_lookup(Py_TYPE(obj.get()), exit_name));
    if (!enter || !exit) detail::raise_not_a_context_manager(obj.get(), static_cast<bool>(enter), enter_name, exit_name);
    detail::call_type_attribute(enter.get(), obj.get(), nullptr, 0);

    auto leave = [&](PyObject* type, PyObject* value, PyObject* tb) {
        PyObject* args[3] = {type, value, tb};
        detail::call_type_attribute(exit.get(), obj.get(), args, 3);
    };
    auto leave_on_error = [&] {
        Ref exc = take_error();
        if (!exc) throw PyError{};
        Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
        try {
            leave(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(), tb ? tb.get() : Py_None);
        } catch (PyError&) {
            Ref raised = take_error();
            if (raised) {
                PyException_SetContext(raised.get(), exc.release());
                restore_error(std::move(raised));
            }
        }
        restore_error(std::move(exc));
    };
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (PyError&) {
            leave_on_error();
        }
        leave(Py_None, Py_None, Py_None);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(body());
        } catch (PyError&) {
            leave_on_error();
        }
        leave(Py_None, Py_None, Py_None);
        return std::move(*result);
    }
}

}  // namespace vx
