// Owned Python references and the result type of the binding layer.
//
// Every function here runs with the GIL held. A PyRef owns one strong
// reference (or none) and drops it when it goes out of scope, so a failure
// path can simply return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace quelm::python {

class PyRef {
 public:
  PyRef() = default;
  ~PyRef() { Py_XDECREF(p_); }

  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      // Dropping a reference may run arbitrary code; the new value is in
      // place by then.
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  // Takes over a new reference (nullptr is allowed: an empty owner).
  static PyRef steal(PyObject* p) {
    PyRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own to a borrowed one.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Marks that a Python exception is set in the interpreter's error state.
struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;
using PyStatus = std::expected<void, PyErrorSet>;

inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

// Sets `type` with a UTF-8 message and gives the failure value.
inline std::unexpected<PyErrorSet> raise(PyObject* type, const std::string& message) {
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return py_error();
}

// The type's __name__, or "?" when even that fails (the error is cleared).
inline std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s) return std::string(s, static_cast<size_t>(n));
  }
  PyErr_Clear();
  return "?";
}

// "'{}' object cannot be converted to '{}'" as a TypeError.
inline std::unexpected<PyErrorSet> raise_cannot_convert(PyObject* obj, const char* target) {
  return raise(PyExc_TypeError, concat('\'', type_name(obj), "' object cannot be converted to '",
                                      std::string_view(target), '\''));
}

}  // namespace quelm::python
