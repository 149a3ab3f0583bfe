// Module definition, call-time global lookup, the with-statement protocol and
// the logging helper.
#pragma once

#include "function.hpp"

namespace vx {

// ---- module definition ------------------------------------------------------

inline Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

inline Ref import_from(const char* module, const char* attr) {
    Ref mod = import(module);
    return require(PyObject_GetAttrString(mod.get(), attr));
}

// Sets a module attribute; called in the order the attributes are listed, so
// the module's namespace keeps that order.
inline void add(PyObject* module, const char* name, const Ref& value) {
    require_status(PyObject_SetAttrString(module, name, value.get()));
}

inline void add(PyObject* module, const char* name, PyObject* borrowed) {
    require_status(PyObject_SetAttrString(module, name, borrowed));
}

// The definition of a module: its dotted name and docstring.  Its state lives
// in a process-wide struct of the module's own, so no per-module state here.
inline PyModuleDef module_definition(const char* name, const char* doc) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Runs a module's initialisation body; turns a C++ exception into NULL.
template <class Body>
PyObject* init_module(PyModuleDef* def, Body&& body) noexcept {
    return detail::guarded([&]() -> PyObject* {
        Ref module = require(PyModule_Create(def));
        body(module.get());
        return module.release();
    });
}

// ---- call-time global lookup ------------------------------------------------

// The object bound to `name` in the function's module right now (borrowed);
// NameError as the interpreter raises it for an unknown global.
inline PyObject* global(Function* f, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(f->globals, name);
    if (v) return v;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
}

// Calls `callable(*args)` and returns the new reference.  The callable is
// held for the call: it is often borrowed from the module namespace, and the
// call may replace that attribute (a C callable such as an lru_cache wrapper
// then still runs on its own fields after the callback).
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    Ref keep = Ref::borrow(callable);
    PyObject* buf[kMaxParams + 1];
    size_t n = 0;
    for (PyObject* a : args) buf[1 + n++] = a;
    return require(PyObject_Vectorcall(callable, buf + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `obj.name(*args)`; `obj` is held for the call, as in call().
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Ref keep = Ref::borrow(obj);
    // buf[0] is scratch space that the offset flag lets the callee use.
    PyObject* buf[kMaxParams + 2];
    size_t n = 0;
    buf[1 + n++] = obj;
    for (PyObject* a : args) buf[1 + n++] = a;
    return require(PyObject_VectorcallMethod(name, buf + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls a native function of the module: directly when the module attribute
// is still the original object, through the ordinary call otherwise, so a
// replacement takes effect while the original costs no binding.
inline Ref call_global(Function* f, PyObject* name, PyObject* original, std::initializer_list<PyObject*> args) {
    PyObject* target = global(f, name);
    if (target == original && static_cast<Py_ssize_t>(args.size()) == reinterpret_cast<Function*>(original)->def->nparams) {
        PyObject* slots[kMaxParams];
        size_t n = 0;
        for (PyObject* a : args) slots[n++] = a;
        return require(call_direct(original, slots));
    }
    return call(target, args);
}

// ---- the with statement -----------------------------------------------------

// `with obj:` as the interpreter runs it: __enter__ and __exit__ looked up on
// the type; on an exception, __exit__ receives it, and the exception keeps
// propagating whatever __exit__ returns (these blocks never swallow errors).
class With {
public:
    With(PyObject* obj, PyObject* enter_name, PyObject* exit_name) : obj_(Ref::borrow(obj)) {
        PyObject* enter = _PyType_Lookup(Py_TYPE(obj), enter_name);
        PyObject* exit = _PyType_Lookup(Py_TYPE(obj), exit_name);
        if (!enter || !exit) {
            // The running interpreter's own error for a `with` on this object.
#if PY_VERSION_HEX < 0x030B0000
            PyErr_SetObject(PyExc_AttributeError, enter ? exit_name : enter_name);
#else
            PyErr_Format(PyExc_TypeError,
                         enter ? "'%.200s' object does not support the context manager protocol (missed __exit__ method)"
                               : "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(obj)->tp_name);
#endif
            throw_error();
        }
        exit_ = Ref::borrow(exit);
        Ref keep_enter = Ref::borrow(enter);
        Ref ignored = invoke(enter, nullptr, 0);
        entered_ = true;
    }
    With(const With&) = delete;
    With& operator=(const With&) = delete;

    // Leaves the block on the normal path; an error of __exit__ propagates.
    void exit() {
        entered_ = false;
        PyObject* args[3] = {Py_None, Py_None, Py_None};
        Ref ignored = invoke(exit_.get(), args, 3);
    }

    // Leaves the block while an exception is propagating.
    ~With() {
        if (entered_) {
            ErrorStash stash;
            stash.normalize();  // __exit__ gets an exception instance, as in Python
            PyObject* args[3] = {stash.type() ? stash.type() : Py_None, stash.value() ? stash.value() : Py_None,
                                 stash.traceback() ? stash.traceback() : Py_None};
            try {
                Ref ignored = invoke(exit_.get(), args, 3);
            } catch (PyError&) {
                stash.report_cleanup_error(exit_.get());
            }
        }
    }

private:
    // descr(obj, *args) for a method descriptor (no bound method is made),
    // the bound attribute's call otherwise.
    Ref invoke(PyObject* descr, PyObject* const* args, size_t n) {
        PyObject* buf[5];
        buf[1] = obj_.get();
        for (size_t i = 0; i < n; i++) buf[2 + i] = args[i];
        if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR))
            return require(PyObject_Vectorcall(descr, buf + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        Ref bound = get ? require(get(descr, obj_.get(), reinterpret_cast<PyObject*>(Py_TYPE(obj_.get())))) : Ref::borrow(descr);
        return require(PyObject_Vectorcall(bound.get(), buf + 2, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    Ref obj_;
    Ref exit_;
    bool entered_ = false;
};

// ---- logging ----------------------------------------------------------------

// logger.<level>(fmt, *args) with the arguments unformatted; the logger is the
// module attribute `logger` at the time of the call.
inline void log(Function* f, PyObject* logger_name, PyObject* level, PyObject* fmt,
                std::initializer_list<PyObject*> args) {
    Ref logger_ref = Ref::borrow(global(f, logger_name));  // held for the call, as in call()
    PyObject* logger = logger_ref.get();
    PyObject* buf[kMaxParams + 3];
    size_t n = 0;
    buf[1 + n++] = logger;
    buf[1 + n++] = fmt;
    for (PyObject* a : args) buf[1 + n++] = a;
    Ref ignored = require(PyObject_VectorcallMethod(level, buf + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace vx
