// The native function object: what a module exports in place of a Python def.
//
// It is called through vectorcall and binds its arguments the way the
// interpreter binds a def with positional-or-keyword parameters (same error
// texts), so callers see no difference.  It carries what users introspect:
// __name__, __qualname__, __module__, __doc__, __annotations__ (texts),
// __defaults__, __signature__ for inspect.signature, pickling by name, and it
// binds as a method when stored on a class (method-descriptor flag, so
// obj.meth(x) makes no bound-method object).
#pragma once

#include "compat.hpp"
#include "state.hpp"

#include <cxxabi.h>

#include <structmember.h>

#include <cstring>
#include <initializer_list>
#include <new>

namespace vx {

struct Function;

// The implementation receives one borrowed slot per parameter, every slot
// filled (defaults applied), and returns a new reference; it may throw PyError.
using Impl = PyObject* (*)(Function* self, PyObject* const* argv);

constexpr int kMaxParams = 12;

// A parameter's default, as a def would write it.
struct Default {
    enum class Kind : unsigned char { required, none, integer, floating };
    Kind kind = Kind::required;
    long long integer = 0;
    double floating = 0;
    constexpr Default() = default;
    constexpr Default(int v) : kind(Kind::integer), integer(v) {}
    constexpr Default(double v) : kind(Kind::floating), floating(v) {}
    static constexpr Default none() { Default d; d.kind = Kind::none; return d; }
};

// `= None`
inline constexpr Default none = Default::none();

struct Param {
    const char* name = nullptr;
    const char* annotation = nullptr;  // text of the annotation, none when null
    Default dflt{};
    constexpr Param() = default;
    constexpr Param(const char* n) : name(n) {}
    constexpr Param(const char* n, const char* a, Default d = {}) : name(n), annotation(a), dflt(d) {}
};

// What a def line and its docstring say: the one place of a function's
// signature, from which the binder, __signature__, __annotations__,
// __defaults__ and the parameter count all come.  Made by vx::def<impl>(...)
// (module.hpp), which also checks the count against the implementation's.
struct FunctionDef {
    const char* name;
    Param params[kMaxParams];
    int nparams;
    const char* returns;  // return annotation, null: none
    const char* doc;      // null: no docstring
    Impl impl;
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    ModuleState* state;  // the defining module's state (the module is held below)
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;  // tuple for the trailing parameters, or null
    PyObject* module;    // the defining module
    PyObject* globals;   // its namespace, where every global lookup goes
    PyObject* dict;
    PyObject* param_names[kMaxParams];  // interned
};

namespace detail {

inline Py_ssize_t ndefaults(const Function* f) { return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0; }

[[noreturn]] inline void raise_missing(Function* f, PyObject* const* slots, Py_ssize_t nreq) {
    Ref names = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < nreq; i++) {
        if (!slots[i]) {
            Ref quoted = require(PyUnicode_FromFormat("'%U'", f->param_names[i]));
            require_status(PyList_Append(names.get(), quoted.get()));
        }
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    Ref joined;
    if (n == 1) {
        joined = Ref::hold(PyList_GET_ITEM(names.get(), 0));
    } else {
        // 'a' and 'b'  /  'a', 'b', and 'c'  (the interpreter's wording)
        Ref head = require(PyList_GetSlice(names.get(), 0, n - 1));
        Ref sep = make_str(n == 2 ? " " : ", ");
        Ref first = require(PyUnicode_Join(make_str(", ").get(), head.get()));
        joined = require(PyUnicode_FromFormat("%U%Uand %U", first.get(), sep.get(),
                                              PyList_GET_ITEM(names.get(), n - 1)));
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, n,
                 n == 1 ? "" : "s", joined.get());
    throw_error();
}

[[noreturn]] inline void raise_too_many(Function* f, Py_ssize_t given) {
    Py_ssize_t total = f->def->nparams;
    Py_ssize_t defcount = ndefaults(f);
    Ref sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", total - defcount, total));
    } else {
        plural = total != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", total));
    }
    if (sig)
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.get(),
                     plural ? "s" : "", given, given == 1 ? "was" : "were");
    throw_error();
}

// The interpreter's "Did you mean ...?" for a near miss, where it gives one.
inline PyObject* keyword_suggestion(Function* f, PyObject* key) {
    const Py_ssize_t total = f->def->nparams;
    if (!total || !PyUnicode_Check(key)) return nullptr;
    return compat::keyword_suggestion(f->param_names, total, key);
}

[[noreturn]] inline void raise_unexpected_keyword(Function* f, PyObject* key) {
    if (PyObject* suggestion = keyword_suggestion(f, key)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, key, suggestion);
        Py_DECREF(suggestion);
        throw_error();
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
    throw_error();
}

// Fills slots[0..nparams) from a vectorcall; a binding error is raised
// (PyError) with the interpreter's text.  The order of the checks is the
// interpreter's: keywords first, then too many positionals, then missing
// arguments.
inline void bind_args(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const Py_ssize_t total = f->def->nparams;
    for (Py_ssize_t i = 0; i < total; i++) slots[i] = nullptr;
    const Py_ssize_t npos = nargs < total ? nargs : total;
    for (Py_ssize_t i = 0; i < npos; i++) slots[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = 0;
            for (; j < total; j++)
                if (f->param_names[j] == key) break;
            if (j == total) {
                // Reachable from C callers only: Python's own call syntax
                // refuses such keywords before the call.
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                    throw_error();
                }
                for (j = 0; j < total; j++)
                    if (require_status(PyObject_RichCompareBool(f->param_names[j], key, Py_EQ))) break;
            }
            if (j == total) raise_unexpected_keyword(f, key);
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                throw_error();
            }
            slots[j] = args[nargs + k];
        }
    }
    if (nargs > total) raise_too_many(f, nargs);
    const Py_ssize_t defcount = ndefaults(f);
    const Py_ssize_t nreq = total - defcount;
    for (Py_ssize_t i = 0; i < nreq; i++)
        if (!slots[i]) raise_missing(f, slots, nreq);
    for (Py_ssize_t i = nreq; i < total; i++)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - nreq);
}

// The one place where C++ exceptions turn back into a Python error.
//
// A forced unwind carries no C++ object: its handler binds a null reference
// by design, which the undefined-behaviour sanitizer would report (and stop
// the process for) whenever a daemon thread is ended inside a call.
template <class Body>
__attribute__((no_sanitize("null"))) PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being ended must go on ending
    } catch (PyError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return nullptr;
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a vantrex function");
        return nullptr;
    }
}

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!f->state->alive) [[unlikely]] {
        PyErr_Format(PyExc_RuntimeError, "%U() called after its module was cleared", f->qualname);
        return nullptr;
    }
    PyObject* slots[kMaxParams];
    // Every argument by position: the caller's array is the slot array.
    PyObject* const* argv = args;
    if (kwnames || nargs != f->def->nparams) {
        const bool bound = guarded([&]() -> PyObject* {
            bind_args(f, args, nargs, kwnames, slots);
            return Py_None;  // not null: bound
        });
        if (!bound) return nullptr;
        argv = slots;
    }
    // As for a builtin: a cycle of calls with no Python frame in it (say a
    // functools.partial of this function installed as the global it calls)
    // ends in RecursionError instead of overflowing the C stack.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = guarded([&] { return f->def->impl(f, argv); });
    Py_LeaveRecursiveCall();
    return result;
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

inline int function_clear(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    for (int i = 0; i < kMaxParams; i++) Py_CLEAR(f->param_names[i]);
    PyObject_GC_Del(self);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname, self);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_get_signature(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    return guarded([&]() -> PyObject* {
        Ref inspect = require(PyImport_ImportModule("inspect"));
        Ref parameter = require(PyObject_GetAttrString(inspect.get(), "Parameter"));
        Ref signature = require(PyObject_GetAttrString(inspect.get(), "Signature"));
        Ref kind = require(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
        Ref params = require(PyList_New(0));
        const Py_ssize_t total = f->def->nparams;
        const Py_ssize_t nreq = total - ndefaults(f);
        for (Py_ssize_t i = 0; i < total; i++) {
            Ref kw = require(PyDict_New());
            if (i >= nreq) require_status(PyDict_SetItemString(kw.get(), "default", PyTuple_GET_ITEM(f->defaults, i - nreq)));
            Ref ann = found(PyDict_GetItemWithError(f->annotations, f->param_names[i]));
            if (ann) require_status(PyDict_SetItemString(kw.get(), "annotation", ann.get()));
            PyObject* pos[2] = {f->param_names[i], kind.get()};
            Ref p = require(PyObject_VectorcallDict(parameter.get(), pos, 2, kw.get()));
            require_status(PyList_Append(params.get(), p.get()));
        }
        Ref kw = require(PyDict_New());
        Ref ret = found(PyDict_GetItemString(f->annotations, "return"));
        if (ret) require_status(PyDict_SetItemString(kw.get(), "return_annotation", ret.get()));
        PyObject* pos[1] = {params.get()};
        return PyObject_VectorcallDict(signature.get(), pos, 1, kw.get());
    });
}

inline PyObject* function_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

inline PyObject* function_get_defaults(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

// Pickled by reference: the module and the qualified name find it again.
inline PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }

inline PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module_name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef function_getset[] = {
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyTypeObject* function_type() {
    // One static type per extension module (each module compiles its own copy).
    static PyTypeObject type = [] {
        PyTypeObject t;
        std::memset(&t, 0, sizeof t);
        Py_SET_REFCNT(&t, 1);
        t.tp_name = "vantrex.function";
        t.tp_basicsize = sizeof(Function);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(Function, vectorcall);
        t.tp_repr = function_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_methods = function_methods;
        t.tp_members = function_members;
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(Function, dict);
        return t;
    }();
    return &type;
}

}  // namespace detail

// Builds a function of `module` (whose state is `state`); `qualprefix` is a
// class name for a method.
inline Ref make_function(PyObject* module, ModuleState* state, const FunctionDef& def,
                         const char* qualprefix = nullptr) {
    PyTypeObject* type = detail::function_type();
    if (!(type->tp_flags & Py_TPFLAGS_READY)) require_status(PyType_Ready(type));
    Ref self = require(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, type)));
    Function* f = reinterpret_cast<Function*>(self.get());
    f->vectorcall = detail::function_vectorcall;
    f->def = &def;
    f->state = state;
    f->name = f->qualname = f->module_name = f->doc = f->annotations = nullptr;
    f->defaults = f->module = f->globals = f->dict = nullptr;
    for (int i = 0; i < kMaxParams; i++) f->param_names[i] = nullptr;

    f->name = intern(def.name).release();
    f->qualname = qualprefix ? PyUnicode_FromFormat("%s.%s", qualprefix, def.name) : Py_NewRef(f->name);
    if (!f->qualname) throw_error();
    f->module_name = PyModule_GetNameObject(module);
    if (!f->module_name) throw_error();
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    if (!f->doc) throw_error();
    f->annotations = PyDict_New();
    if (!f->annotations) throw_error();
    int first_default = def.nparams;
    for (int i = 0; i < def.nparams; i++) {
        const Param& p = def.params[i];
        f->param_names[i] = intern(p.name).release();
        if (p.annotation)
            require_status(PyDict_SetItem(f->annotations, f->param_names[i], make_str(p.annotation).get()));
        if (p.dflt.kind != Default::Kind::required && first_default == def.nparams) first_default = i;
        if (p.dflt.kind == Default::Kind::required && first_default < i) {
            PyErr_Format(PyExc_SystemError, "%s(): parameter without default follows parameter with default",
                         def.name);
            throw_error();
        }
    }
    if (def.returns) require_status(PyDict_SetItemString(f->annotations, "return", make_str(def.returns).get()));
    if (first_default < def.nparams) {
        f->defaults = PyTuple_New(def.nparams - first_default);
        if (!f->defaults) throw_error();
        for (int i = first_default; i < def.nparams; i++) {
            const Default& d = def.params[i].dflt;
            PyObject* value = d.kind == Default::Kind::none      ? Py_NewRef(Py_None)
                              : d.kind == Default::Kind::integer ? PyLong_FromLongLong(d.integer)
                                                                 : PyFloat_FromDouble(d.floating);
            if (!value) throw_error();
            PyTuple_SET_ITEM(f->defaults, i - first_default, value);
        }
    }
    f->module = Py_NewRef(module);
    f->globals = Py_NewRef(PyModule_GetDict(module));
    PyObject_GC_Track(self.get());
    return self;
}

// Calls a native function of this module without binding (the slots must be
// complete); for the fast path once the object was found to be the original.
inline PyObject* call_direct(PyObject* fn, PyObject* const* slots) {
    Function* f = reinterpret_cast<Function*>(fn);
    return f->def->impl(f, slots);
}

}  // namespace vx
