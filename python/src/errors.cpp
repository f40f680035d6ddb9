#include "errors.h"

#include <string>

#include "args.h"

namespace quelm::python::errors {

namespace {

PyObject* g_internal_error = nullptr;  // strong reference, kept for the process

PyObject* exception_type_for(DbError::Kind kind) {
  switch (kind) {
    case DbError::Kind::Io: return PyExc_OSError;
    case DbError::Kind::Format:
    case DbError::Kind::Schema:
    case DbError::Kind::Validation:
    case DbError::Kind::Query: return PyExc_ValueError;
    case DbError::Kind::Transaction:
    case DbError::Kind::NotImplemented: return PyExc_RuntimeError;
  }
  return PyExc_RuntimeError;
}

}  // namespace

PyRef db_error_to_py(DbError error) {
  PyRef message = args::str_from_utf8(error.inner_text());
  if (!message) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(exception_type_for(error.kind()), message.get(), nullptr));
}

std::unexpected<PyErrorSet> raise_db_error(DbError error) {
  PyObject* type = exception_type_for(error.kind());
  PyRef exc = db_error_to_py(std::move(error));
  if (exc) PyErr_SetObject(type, exc.get());
  return py_error();
}

PyStatus init_internal_error_type() {
  if (g_internal_error != nullptr) return {};
  g_internal_error = PyErr_NewExceptionWithDoc(
      "quelm.InternalError",
      "A broken internal invariant of the database engine. It derives from BaseException so that it is not "
      "mistaken for an ordinary failure; a database whose lock was held when it happened stays poisoned.",
      PyExc_BaseException, nullptr);
  if (g_internal_error == nullptr) return py_error();
  return {};
}

void raise_internal_failure(const char* what, const char* file, int line) {
  std::string report = std::string("quelm: internal error: ") + what;
  if (file != nullptr) report += concat(" (at ", std::string_view(file), ":", line, ")");
  report += "\n";
  PySys_FormatStderr("%s", report.c_str());
  PyObject* type = g_internal_error != nullptr ? g_internal_error : PyExc_SystemError;
  PyRef message = args::str_from_utf8(std::string(what));
  if (!message) {
    PyErr_Clear();
    PyErr_SetString(type, "internal error");
    return;
  }
  PyErr_SetObject(type, message.get());
}

}  // namespace quelm::python::errors
