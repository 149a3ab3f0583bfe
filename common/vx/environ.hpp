// os.environ.get(name, default), read at every call.
//
// The general path calls exactly that, through whatever object the module's
// `os` attribute holds at the time.  While `os`, `os.environ`, its class and
// the instance attributes the lookup goes through are all still the standard
// library's own objects (identity checks), the same lookup is done directly on
// the mapping's byte-level store, which is what os.environ.get would read; any
// replacement sends the call down the general path.
#pragma once

#include "compat.hpp"
#include "call.hpp"
#include "state.hpp"

namespace vx {

// A member of a module's State; the standard library's objects it compares
// against are the ones of the module's own interpreter.
class Environ {
public:
    explicit Environ(ModuleState* st) noexcept
        : s_environ_(st, "environ"), s_get_(st, "get"), s_data_(st, "_data"), s_encodekey_(st, "encodekey"),
          s_decodevalue_(st, "decodevalue"), s_getitem_(st, "__getitem__"), os_(st), environ_(st), type_(st),
          type_get_(st), type_getitem_(st), data_(st), encodekey_(st), decodevalue_(st), last_name_(st),
          last_key_(st) {}

    // At exec: remembers the standard library's objects.  When the layout is
    // not the expected one, every call takes the general path.
    void init(PyObject* os_module) {
        os_.set(Ref::hold(os_module));
        Ref name = require(PyObject_GetAttrString(os_module, "name"));
        if (PyUnicode_CompareWithASCIIString(name.get(), "posix") != 0) return;
        Ref environ = require(PyObject_GetAttr(os_module, s_environ_));
        PyObject** dictptr = compat::instance_dict_ptr(environ.get());
        if (!dictptr || !*dictptr) return;
        PyObject* d = *dictptr;
        Ref data = found(PyDict_GetItemWithError(d, s_data_));
        Ref enc = data ? found(PyDict_GetItemWithError(d, s_encodekey_)) : Ref();
        Ref dec = enc ? found(PyDict_GetItemWithError(d, s_decodevalue_)) : Ref();
        if (!dec || !PyDict_CheckExact(data.get())) return;
        Ref type_get = Ref::hold(compat::type_lookup(Py_TYPE(environ.get()), s_get_));
        Ref type_getitem = Ref::hold(compat::type_lookup(Py_TYPE(environ.get()), s_getitem_));
        if (!type_get || !type_getitem) return;
        type_get_.set(std::move(type_get));
        type_getitem_.set(std::move(type_getitem));
        type_.set(Ref::hold(reinterpret_cast<PyObject*>(Py_TYPE(environ.get()))));
        data_.set(std::move(data));
        encodekey_.set(std::move(enc));
        decodevalue_.set(std::move(dec));
        environ_.set(std::move(environ));
    }

    // os.environ.get(name, dflt) with `os_obj` the module attribute's current value.
    Ref get(PyObject* os_obj, PyObject* name, PyObject* dflt) {
        Ref raw;
        if (fast_bytes(os_obj, name, raw)) {
            if (!raw) return Ref::hold(dflt);
            return require(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get())));
        }
        Ref keep_os = Ref::hold(os_obj);  // the attribute lookup may run code that drops it
        Ref environ = require(PyObject_GetAttr(os_obj, s_environ_));
        return call_method(environ, s_get_, name, dflt);
    }

    // The raw bytes os.environ.get would decode, when the fast path applies:
    // true with `raw` the bytes, or null for an unset variable; false when
    // the general path must run.
    bool fast_bytes(PyObject* os_obj, PyObject* name, Ref& raw) {
        PyObject* store = fast_store(os_obj, name);
        if (!store) return false;
        Ref v = found(PyDict_GetItemWithError(store, encoded(name)));
        if (v && !PyBytes_CheckExact(v.get())) return false;
        raw = std::move(v);
        return true;
    }

private:
    // The byte store of os.environ when every object on the way is still the
    // standard library's own (identity checks), else null.  No Python code
    // runs here: only exact-dict lookups of str keys.
    PyObject* fast_store(PyObject* os_obj, PyObject* name) {
        if (!environ_.get() || os_obj != os_.get() || !PyUnicode_CheckExact(name)) return nullptr;
        PyObject* environ = lookup(PyModule_GetDict(os_obj), s_environ_);
        if (environ != environ_.get() || reinterpret_cast<PyObject*>(Py_TYPE(environ)) != type_.get()) return nullptr;
        if (compat::type_lookup(Py_TYPE(environ), s_get_) != type_get_.get() ||
            compat::type_lookup(Py_TYPE(environ), s_getitem_) != type_getitem_.get())
            return nullptr;
        // No dict pointer (the interpreter could not make the dict) or no dict:
        // the general path, as at init.
        PyObject** dictptr = compat::instance_dict_ptr(environ);
        if (!dictptr || !*dictptr) return nullptr;
        PyObject* d = *dictptr;
        if (lookup(d, s_data_) != data_.get() || lookup(d, s_encodekey_) != encodekey_.get() ||
            lookup(d, s_decodevalue_) != decodevalue_.get() || lookup(d, s_get_))
            return nullptr;
        return data_.get();
    }

    // A borrowed lookup, compared by identity only and never kept: an exact
    // dict and an interned key (PyDict_GetItem would save and restore the
    // error state on every call).
    static PyObject* lookup(PyObject* d, PyObject* key) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (!v && PyErr_Occurred()) throw_error();
        return v;
    }

    // The encoded key, as os.environ encodes it; one name remembered, since a
    // call site asks for the same constant again and again.
    PyObject* encoded(PyObject* name) {
        if (name != last_name_.get()) {
            Ref key = require(PyUnicode_EncodeFSDefault(name));
            last_key_.set(std::move(key));
            last_name_.set(Ref::hold(name));
        }
        return last_key_.get();
    }

    Name s_environ_, s_get_, s_data_, s_encodekey_, s_decodevalue_, s_getitem_;
    Slot os_, environ_, type_, type_get_, type_getitem_, data_, encodekey_, decodevalue_;
    Slot last_name_, last_key_;
};

}  // namespace vx
