// Calling Python objects: positional and keyword arguments, a run-time
// number of arguments, **kwargs, method calls.  Every callable and receiver
// is held for the call (it is often read from a namespace that the call may
// rebind), and every argument array is sized by the call itself.
//
//     call(fn)                                   fn()
//     call(fn, a, b, kw(st.title, t))            fn(a, b, title=t)
//     call_method(obj, st.add_row, x)            obj.add_row(x)
//     call_unpacked(fn, cells)                   fn(*cells)
//     call_with_kwargs(fn, kwargs, a, b)         fn(a, b, **kwargs), the callee gets a copy
#pragma once

#include "convert.hpp"

#include <type_traits>

namespace vx {

// A keyword argument: name (a str, interned for speed) and value.
struct Kw {
    PyObject* name;
    PyObject* value;
};

template <class N, class V>
Kw kw(const N& name, const V& value) {
    return Kw{obj_of(name), obj_of(value)};
}

namespace detail {

template <class T>
constexpr bool is_kw = std::is_same_v<std::decay_t<T>, Kw>;

// Keywords after positionals, as in a call expression.
template <class... A>
constexpr bool keywords_last() {
    bool seen_kw = false, ok = true;
    ((is_kw<A> ? (void)(seen_kw = true) : (void)(ok = ok && !seen_kw)), ...);
    return ok;
}

template <class T>
PyObject* value_of(const T& a) {
    if constexpr (is_kw<T>)
        return a.value;
    else
        return obj_of(a);
}

// Fills buf[1..] with the values (buf[0] is the scratch slot that
// PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee) and returns the keyword
// names tuple, or null when there are none.
template <class... A>
Ref pack(PyObject** buf, const A&... args) {
    constexpr size_t nkw = (size_t{0} + ... + (is_kw<A> ? 1 : 0));
    static_assert(keywords_last<A...>(), "keyword arguments come after the positional ones");
    size_t i = 0;
    ((buf[i++] = value_of(args)), ...);
    if constexpr (nkw == 0) {
        return Ref();
    } else {
        Ref names = require(PyTuple_New(nkw));
        size_t k = 0;
        auto add_name = [&](const auto& a) {
            if constexpr (is_kw<std::decay_t<decltype(a)>>) PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(a.name));
        };
        (add_name(args), ...);
        return names;
    }
}

template <class... A>
constexpr size_t count_positional() {
    return (size_t{0} + ... + (is_kw<A> ? 0 : 1));
}

}  // namespace detail

// callable(*args) with keywords given by kw(...)
template <class C, class... A>
Ref call(const C& callable, const A&... args) {
    Ref keep = Ref::hold(obj_of(callable));
    PyObject* buf[sizeof...(A) + 1];
    Ref names = detail::pack(buf + 1, args...);
    constexpr size_t npos = detail::count_positional<A...>();
    return require(PyObject_Vectorcall(keep.get(), buf + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

// obj.name(*args) with keywords given by kw(...); no bound method is made
// for a plain method.
template <class O, class... A>
Ref call_method(const O& obj, PyObject* name, const A&... args) {
    Ref keep = Ref::hold(obj_of(obj));
    PyObject* buf[sizeof...(A) + 2];
    buf[1] = keep.get();
    Ref names = detail::pack(buf + 2, args...);
    constexpr size_t npos = detail::count_positional<A...>() + 1;
    return require(PyObject_VectorcallMethod(name, buf + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

// callable(*args): `args` is made a tuple first, as the interpreter does, so
// a callee that changes a list it was handed cannot pull the arguments away.
inline Ref call_unpacked(PyObject* callable, PyObject* args) {
    Ref keep = Ref::hold(callable);
    Ref tuple = PyTuple_CheckExact(args) ? Ref::hold(args) : require(PySequence_Tuple(args));
    return require(PyObject_Vectorcall(keep.get(), &PyTuple_GET_ITEM(tuple.get(), 0), PyTuple_GET_SIZE(tuple.get()),
                                       nullptr));
}

// callable(*positional, **kwargs) with `kwargs` a dict; the callee receives
// a copy, so one that changes its keyword mapping changes nothing of ours.
template <class C, class... A>
Ref call_with_kwargs(const C& callable, PyObject* kwargs, const A&... positional) {
    static_assert((!detail::is_kw<A> && ...), "keywords go into the dict");
    Ref keep = Ref::hold(obj_of(callable));
    Ref kwargs_copy = require(PyDict_Copy(kwargs));
    PyObject* buf[sizeof...(A) + 1];
    detail::pack(buf + 1, positional...);
    return require(PyObject_VectorcallDict(keep.get(), buf + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwargs_copy.get()));
}

}  // namespace vx
