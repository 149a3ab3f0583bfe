// Module definition with per-module state (multi-phase initialisation), the
// signature-driven function definitions, call-time global lookup and the
// logging helper.
//
// A module file reads:
//
//     struct State : ModuleState { Name lock{this, "_lock"}; ... };
//     using Cx = Ctx<State>;
//
//     Ref clear(Cx& cx) { ... }
//     constexpr FunctionDef clear_def = def<clear>("clear", "None", "Remove every entry.");
//
//     Ref get_or_call(Cx& cx, PyObject* key, double ttl, PyObject* fn) { ... }
//     constexpr FunctionDef get_or_call_def = def<get_or_call>(
//         "get_or_call", {"key", {"ttl", "float"}, "fn"}, nullptr, "Return ...");
//
//     void exec(PyObject* m, State& st) { add(m, "os", import("os")); ... }
//     PyMODINIT_FUNC PyInit_tickstash() { return init_module<State, exec>("vantrex.tickstash", "doc"); }
#pragma once

#include "call.hpp"
#include "function.hpp"

#include <new>
#include <tuple>
#include <utility>

namespace vx {

// ---- the context of one call ------------------------------------------------

template <class S>
struct Ctx {
    Function* fn;
    S& st;

    PyObject* module() const noexcept { return fn->module; }
    PyObject* globals() const noexcept { return fn->globals; }

    // The object bound to `name` in the module right now, held for as long
    // as the caller keeps it; NameError as the interpreter raises it.
    Ref global(PyObject* name) const {
        PyObject* v = PyDict_GetItemWithError(fn->globals, name);
        if (v) return Ref::hold(v);
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw_error();
    }

    // module.name = value
    void set_global(PyObject* name, PyObject* value) const {
        require_status(PyDict_SetItem(fn->globals, name, value));
    }
};

// ---- def: a function's one signature ------------------------------------------

namespace detail {

template <class F>
struct ImplTraits;

template <class S, class... A>
struct ImplTraits<Ref (*)(Ctx<S>&, A...)> {
    using State = S;
    static constexpr size_t arity = sizeof...(A);

    // Converts every slot in parameter order (a braced list is evaluated left
    // to right), then runs the body.
    template <auto F, size_t... I>
    static PyObject* run(Function* f, PyObject* const* argv, std::index_sequence<I...>) {
        Ctx<S> cx{f, *static_cast<S*>(f->state)};
        std::tuple<std::decay_t<A>...> args{ParamType<std::decay_t<A>>::convert(argv[I], f->def->params[I].name)...};
        return F(cx, std::move(std::get<I>(args))...).release();
    }
};

template <auto F>
PyObject* invoke(Function* f, PyObject* const* argv) {
    using T = ImplTraits<decltype(F)>;
    return T::template run<F>(f, argv, std::make_index_sequence<T::arity>{});
}

}  // namespace detail

// The definition of a function with parameters: name, parameters (a name,
// or {name, annotation text, default}), return annotation (null: none) and
// docstring (null: none).  The implementation takes a Ctx and one argument
// per parameter, of the types in convert.hpp.
template <auto F, size_t N>
constexpr FunctionDef def(const char* name, const Param (&params)[N], const char* returns, const char* doc) {
    static_assert(N == detail::ImplTraits<decltype(F)>::arity, "one parameter per argument of the implementation");
    static_assert(N <= kMaxParams, "too many parameters");
    FunctionDef d{name, {}, static_cast<int>(N), returns, doc, &detail::invoke<F>};
    for (size_t i = 0; i < N; i++) d.params[i] = params[i];
    return d;
}

// The same for a function without parameters.
template <auto F>
constexpr FunctionDef def(const char* name, const char* returns, const char* doc) {
    static_assert(detail::ImplTraits<decltype(F)>::arity == 0, "the implementation takes arguments");
    return FunctionDef{name, {}, 0, returns, doc, &detail::invoke<F>};
}

// ---- module definition --------------------------------------------------------

inline Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

inline Ref import_from(const char* module, const char* attr) {
    Ref mod = import(module);
    return require(PyObject_GetAttrString(mod.get(), attr));
}

// Sets a module attribute; called in the order the attributes are listed, so
// the module's namespace keeps that order.
template <class V>
void add(PyObject* module, const char* name, const V& value) {
    require_status(PyObject_SetAttrString(module, name, obj_of(value)));
}

// Makes a function of the module, sets it as the attribute of its name and
// returns it (kept by modules that call their own original directly).
inline Ref add_function(PyObject* module, ModuleState& st, const FunctionDef& def) {
    Ref fn = make_function(module, &st, def);
    add(module, def.name, fn);
    return fn;
}

namespace detail {

// atexit runs its callbacks before the interpreter marks itself finalizing
// and before it ends daemon threads; see release() in ref.hpp.
inline void watch_shutdown() {
    static PyMethodDef mark = {
        "_vantrex_shutting_down",
        [](PyObject*, PyObject*) -> PyObject* {
            shutting_down.store(true, std::memory_order_relaxed);
            Py_RETURN_NONE;
        },
        METH_NOARGS, nullptr};
    Ref hook = require(PyCFunction_New(&mark, nullptr));
    call(import_from("atexit", "register"), hook);
}

template <class S>
S* state_of(PyObject* module) noexcept {
    void* mem = PyModule_GetState(module);
    if (!mem) PyErr_Clear();
    return static_cast<S*>(mem);
}

// The state memory is zeroed by the interpreter before exec; `built` tells
// whether the State was constructed in it.
template <class S>
struct StateBox {
    bool built;  // first: zero until exec constructed the state
    S state;
};

}  // namespace detail

// The module's init function body: a PyModuleDef with an exec slot and the
// state hooks; `Exec(module, state)` builds the attributes in their order.
template <class S, void (*Exec)(PyObject*, S&)>
PyObject* init_module(const char* name, const char* doc) {
    using Box = detail::StateBox<S>;
    static auto box_of = [](PyObject* m) noexcept -> Box* {
        Box* b = detail::state_of<Box>(m);
        return b && b->built ? b : nullptr;
    };
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* m) -> int {
             Box* b = detail::state_of<Box>(m);
             if (!b) {
                 PyErr_SetString(PyExc_SystemError, "module state missing");
                 return -1;
             }
             new (&b->state) S();
             b->built = true;
             PyObject* ok = detail::guarded([&]() -> PyObject* {
                 b->state.intern_names();
                 detail::watch_shutdown();
                 Exec(m, b->state);
                 b->state.alive = true;
                 return Py_None;
             });
             return ok ? 0 : -1;
         })},
        {0, nullptr},
    };
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT,
        name,
        doc,
        sizeof(Box),
        nullptr,
        slots,
        [](PyObject* m, visitproc visit, void* arg) -> int {
            Box* b = box_of(m);
            return b ? b->state.traverse_slots(visit, arg) : 0;
        },
        [](PyObject* m) -> int {
            if (Box* b = box_of(m)) b->state.clear_slots();
            return 0;
        },
        [](void* m) {
            if (Box* b = box_of(static_cast<PyObject*>(m))) {
                b->state.clear_slots();
                b->state.~S();
                b->built = false;
            }
        },
    };
    return PyModuleDef_Init(&def);
}

// ---- calls of the module's own functions --------------------------------------

// Calls a module attribute: directly when it is still the module's original
// native function (kept in `original`), through the ordinary call otherwise,
// so a replacement takes effect while the original costs no binding.
// Positional arguments only, as the module's internal calls are.
//
// This form takes the attribute as the caller read it (cx.global(name)) before
// evaluating the arguments: CPython loads f before evaluating g() in f(g()), and
// evaluating an argument can run Python code that rebinds the global.
template <class... A>
Ref call_global(const Ref& target, PyObject* original, const A&... args) {
    if (target.get() == original &&
        static_cast<int>(sizeof...(A)) == reinterpret_cast<Function*>(original)->def->nparams) {
        PyObject* slots[sizeof...(A) + 1] = {obj_of(args)...};
        return require(call_direct(target.get(), slots));
    }
    return call(target, args...);
}

// The same for arguments already evaluated (no code runs between reading the
// attribute `name` and the call).
template <class S, class... A>
Ref call_global(const Ctx<S>& cx, PyObject* name, PyObject* original, const A&... args) {
    return call_global(cx.global(name), original, args...);
}

// ---- logging --------------------------------------------------------------------

// logger.<level>(fmt, *args) with the arguments unformatted; the logger is the
// module attribute `logger` at the time of the call.
template <class S, class... A>
void log(const Ctx<S>& cx, PyObject* logger_name, PyObject* level, PyObject* fmt, const A&... args) {
    Ref logger = cx.global(logger_name);
    call_method(logger, level, fmt, args...);
}

}  // namespace vx
