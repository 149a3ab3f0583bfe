// os.environ.get(name, default), read at every call.
//
// The general path calls exactly that, through whatever object the module's
// `os` attribute holds at the time.  While `os`, `os.environ`, its class and
// the instance attributes the lookup goes through are all still the standard
// library's own objects (identity checks), the same lookup is done directly on
// the mapping's byte-level store, which is what os.environ.get would read; any
// replacement sends the call down the general path.
#pragma once

#include "module.hpp"

namespace vx {

class Environ {
public:
    // At import: remembers the standard library's objects.  When the layout is
    // not the expected one, every call takes the general path.
    void init(PyObject* os_module) {
        s_environ_ = intern("environ");
        s_get_ = intern("get");
        s_data_ = intern("_data");
        s_encodekey_ = intern("encodekey");
        s_decodevalue_ = intern("decodevalue");
        s_getitem_ = intern("__getitem__");
        os_ = Ref::borrow(os_module);
        Ref name = require(PyObject_GetAttrString(os_module, "name"));
        if (PyUnicode_CompareWithASCIIString(name.get(), "posix") != 0) return;
        Ref environ = require(PyObject_GetAttr(os_module, s_environ_));
        PyObject** dictptr = _PyObject_GetDictPtr(environ.get());
        if (!dictptr || !*dictptr) return;
        PyObject* d = *dictptr;
        PyObject* data = PyDict_GetItemWithError(d, s_data_);
        PyObject* enc = data ? PyDict_GetItemWithError(d, s_encodekey_) : nullptr;
        PyObject* dec = enc ? PyDict_GetItemWithError(d, s_decodevalue_) : nullptr;
        if (PyErr_Occurred()) throw_error();
        if (!dec || !PyDict_CheckExact(data)) return;
        type_get_ = _PyType_Lookup(Py_TYPE(environ.get()), s_get_);
        type_getitem_ = _PyType_Lookup(Py_TYPE(environ.get()), s_getitem_);
        if (!type_get_ || !type_getitem_) return;
        Py_INCREF(type_get_);
        Py_INCREF(type_getitem_);
        type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(environ.get())));
        data_ = Ref::borrow(data);
        encodekey_ = Ref::borrow(enc);
        decodevalue_ = Ref::borrow(dec);
        environ_ = std::move(environ);
    }

    // The byte store of os.environ when the fast path applies, else null.
    PyObject* fast_store(PyObject* os_obj, PyObject* name) {
        if (!environ_ || os_obj != os_.get() || !PyUnicode_CheckExact(name)) return nullptr;
        PyObject* environ = require_borrowed_or_absent(PyDict_GetItemWithError(PyModule_GetDict(os_obj), s_environ_));
        if (environ != environ_.get() || reinterpret_cast<PyObject*>(Py_TYPE(environ)) != type_.get()) return nullptr;
        if (_PyType_Lookup(Py_TYPE(environ), s_get_) != type_get_ ||
            _PyType_Lookup(Py_TYPE(environ), s_getitem_) != type_getitem_)
            return nullptr;
        PyObject* d = *_PyObject_GetDictPtr(environ);
        if (!d) return nullptr;
        if (require_borrowed_or_absent(PyDict_GetItemWithError(d, s_data_)) != data_.get() ||
            require_borrowed_or_absent(PyDict_GetItemWithError(d, s_encodekey_)) != encodekey_.get() ||
            require_borrowed_or_absent(PyDict_GetItemWithError(d, s_decodevalue_)) != decodevalue_.get() ||
            require_borrowed_or_absent(PyDict_GetItemWithError(d, s_get_)))
            return nullptr;
        return data_.get();
    }

    // The encoded key, as os.environ encodes it; one name remembered, since a
    // call site asks for the same constant again and again.
    PyObject* encoded(PyObject* name) {
        if (name != last_name_.get()) {
            Ref key = require(PyUnicode_EncodeFSDefault(name));
            last_key_ = std::move(key);
            last_name_ = Ref::borrow(name);
        }
        return last_key_.get();
    }

    // The raw bytes os.environ.get would decode, when the fast path applies:
    // true with *raw the bytes (borrowed) or null for an unset variable;
    // false when the general path must run.
    bool fast_bytes(PyObject* os_obj, PyObject* name, PyObject** raw) {
        PyObject* store = fast_store(os_obj, name);
        if (!store) return false;
        PyObject* v = require_borrowed_or_absent(PyDict_GetItemWithError(store, encoded(name)));
        if (v && !PyBytes_CheckExact(v)) return false;
        *raw = v;
        return true;
    }

    // os.environ.get(name, dflt) with `os` the module attribute's current value.
    Ref get(PyObject* os_obj, PyObject* name, PyObject* dflt) {
        PyObject* raw;
        if (fast_bytes(os_obj, name, &raw)) {
            if (!raw) return Ref::borrow(dflt);
            return require(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw)));
        }
        Ref environ = require(PyObject_GetAttr(os_obj, s_environ_));
        return call_method(environ.get(), s_get_, {name, dflt});
    }

private:
    Ref os_, environ_, type_, data_, encodekey_, decodevalue_;
    PyObject* type_get_ = nullptr;
    PyObject* type_getitem_ = nullptr;
    PyObject* s_environ_ = nullptr;
    PyObject* s_get_ = nullptr;
    PyObject* s_data_ = nullptr;
    PyObject* s_encodekey_ = nullptr;
    PyObject* s_decodevalue_ = nullptr;
    PyObject* s_getitem_ = nullptr;
    Ref last_name_, last_key_;
};

}  // namespace vx
