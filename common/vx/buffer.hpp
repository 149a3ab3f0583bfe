// Reading one-dimensional arrays (NumPy columns and the like) through the
// buffer protocol, read-only, without the NumPy C API.
//
//     ArrayView v;
//     if (v.open(array) && v.code() == 'd') ... v.at<double>(i) ...
#pragma once

#include "ref.hpp"

#include <cstring>

namespace vx {

// A read-only view of an exporter's buffer, released on destruction.  The
// view holds the exporter, so the memory stays valid while the view lives.
class ArrayView {
public:
    ArrayView() noexcept = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() {
        if (open_) PyBuffer_Release(&view_);
    }

    // Views `obj` with its strides and format.  False, with no error set,
    // when it is not a one-dimensional buffer (or the exporter refuses one
    // with BufferError, TypeError or ValueError, as NumPy does for the dtypes
    // it cannot export); other errors propagate.
    bool open(PyObject* obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
                PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                return false;
            }
            throw_error();
        }
        open_ = true;
        return view_.ndim == 1 && view_.shape && view_.strides && view_.format;
    }

    Py_ssize_t size() const noexcept { return view_.shape[0]; }
    Py_ssize_t itemsize() const noexcept { return view_.itemsize; }

    // The struct-module code of an element in native byte order and size
    // ('d', 'q', 'l', 'O' ...), or 0 for any other format.
    char code() const noexcept {
        const char* f = view_.format;
        if (f[0] == '@') f++;
        return f[0] && !f[1] ? f[0] : 0;
    }

    // Element i, of a type of the element's size.
    template <class T>
    T at(Py_ssize_t i) const noexcept {
        T value;
        std::memcpy(&value, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof(T));
        return value;
    }

private:
    Py_buffer view_{};
    bool open_ = false;
};

}  // namespace vx
