// Classes made at import through the interpreter's own machinery, so they
// are exactly what a class statement in the module would make.
#pragma once

#include "module.hpp"

#include <initializer_list>

namespace vx {

// A class member: a name and the object stored under it.
struct Member {
    const char* name;
    PyObject* value;
};

namespace detail {

inline Ref class_namespace(PyObject* module, const char* name, const char* doc,
                           std::initializer_list<Member> members) {
    Ref ns = require(PyDict_New());
    Ref module_name = require(PyModule_GetNameObject(module));
    require_status(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    require_status(PyDict_SetItemString(ns.get(), "__qualname__", make_str(name).get()));
    if (doc) require_status(PyDict_SetItemString(ns.get(), "__doc__", make_str(doc).get()));
    for (const Member& m : members) require_status(PyDict_SetItemString(ns.get(), m.name, m.value));
    return ns;
}

}  // namespace detail

// class <name>(*bases): <doc>; <members>   -- built as type(name, bases, ns)
inline Ref make_class(PyObject* module, const char* name, std::initializer_list<PyObject*> bases, const char* doc,
                      std::initializer_list<Member> members = {}) {
    Ref ns = detail::class_namespace(module, name, doc, members);
    Ref base_tuple = require(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    for (PyObject* b : bases) PyTuple_SET_ITEM(base_tuple.get(), i++, Py_NewRef(b));
    Ref type_name = make_str(name);
    return call(reinterpret_cast<PyObject*>(&PyType_Type), type_name, base_tuple, ns);
}

// A field of a dataclass: its name and the text of its annotation.
struct Field {
    const char* name;
    const char* annotation;
};

// @dataclasses.dataclass
// class <name>:
//     <doc>
//     <field>: <annotation>   (each, in order; no defaults)
inline Ref make_dataclass(PyObject* module, const char* name, const char* doc, std::initializer_list<Field> fields) {
    Ref annotations = require(PyDict_New());
    for (const Field& f : fields)
        require_status(PyDict_SetItemString(annotations.get(), f.name, make_str(f.annotation).get()));
    Ref ns = detail::class_namespace(module, name, doc, {{"__annotations__", annotations.get()}});
    Ref type_name = make_str(name);
    Ref bases = require(PyTuple_New(0));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), type_name, bases, ns);
    Ref decorator = import_from("dataclasses", "dataclass");
    return call(decorator, cls);
}

}  // namespace vx
