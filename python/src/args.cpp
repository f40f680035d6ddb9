#include "args.h"

#include <vector>

namespace quelm::python::args {

namespace {

std::string full_name(const Signature& sig) { return std::string(sig.function) + "()"; }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

PyStatus too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* was = given == 1 ? "was" : "were";
  std::string msg = full_name(sig);
  if (sig.required != sig.names.size()) {
    msg += " takes from " + std::to_string(sig.required) + " to " + std::to_string(sig.names.size());
  } else {
    msg += " takes " + std::to_string(sig.names.size());
  }
  msg += " positional arguments but " + std::to_string(given) + " " + was + " given";
  return raise(PyExc_TypeError, msg);
}

}  // namespace

PyStatus match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  const size_t count = sig.names.size();
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;

  if (nargs < 0 || static_cast<size_t>(nargs) > count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) return py_error();
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed
      if (key == nullptr) return py_error();
      size_t slot = count;
      if (PyUnicode_Check(key)) {
        // Compares without encoding, so a keyword holding lone surrogates is
        // simply unknown rather than an encoding failure.
        for (size_t i = 0; i < count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            slot = i;
            break;
          }
        }
      }
      if (slot == count) {
        std::string fn = full_name(sig);
        PyRef msg = PyRef::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", fn.c_str(), key));
        if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
        return py_error();
      }
      if (out[slot] != nullptr) {
        return raise(PyExc_TypeError,
                     full_name(sig) + " got multiple values for argument '" + sig.names[slot] + "'");
      }
      out[slot] = args[nargs + k];
    }
  }

  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    std::string msg = full_name(sig) + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " + name_list(missing);
    return raise(PyExc_TypeError, msg);
  }
  return {};
}

PyStatus match_none(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return match(Signature{function, {}, 0}, args, nargs, kwnames, nullptr);
}

void annotate_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef tb_ref = PyRef::steal(tb);
  if (type != PyExc_TypeError || value == nullptr) {
    PyErr_Restore(type_ref.release(), value_ref.release(), tb_ref.release());
    return;
  }
  if (tb_ref) PyException_SetTraceback(value, tb_ref.get());
  PyRef msg = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name, value));
  if (!msg) return;
  PyRef replacement = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!replacement) return;
  PyException_SetCause(replacement.get(), value_ref.release());  // steals
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

PyResult<std::string> to_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    raise_cannot_convert(obj, "PyString");
    annotate_error(name);
    return py_error();
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) {
    annotate_error(name);
    return py_error();
  }
  return std::string(s, static_cast<size_t>(n));
}

PyResult<std::optional<std::string>> to_optional_str(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>{};
  auto s = to_str(obj, name);
  if (!s) return py_error();
  return std::optional<std::string>(std::move(*s));
}

PyResult<bool> to_bool(PyObject* obj, const char* name, bool fallback) {
  if (obj == nullptr) return fallback;
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  raise_cannot_convert(obj, "PyBool");
  annotate_error(name);
  return py_error();
}

PyResult<PyObject*> to_dict(PyObject* obj, const char* name) {
  if (PyDict_Check(obj)) return obj;
  raise_cannot_convert(obj, "PyDict");
  annotate_error(name);
  return py_error();
}

PyResult<PyObject*> to_bytes(PyObject* obj, const char* name) {
  if (PyBytes_Check(obj)) return obj;
  raise_cannot_convert(obj, "PyBytes");
  annotate_error(name);
  return py_error();
}

PyResult<uint64_t> to_count(PyObject* obj, const char* name, uint64_t fallback) {
  if (obj == nullptr) return fallback;
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (index) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(v);
  }
  annotate_error(name);
  return py_error();
}

PyRef str_from_utf8(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace quelm::python::args
