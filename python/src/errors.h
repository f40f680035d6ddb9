// The one place where engine errors and C++ failures become Python
// exceptions.
//
// Engine errors (DbError values) map to OSError, ValueError or RuntimeError
// with the inner error's text. A C++ exception escaping the engine is a broken
// invariant: it is reported on stderr with its source location and raised as
// an exception derived from BaseException, so that `except Exception` blocks
// do not swallow it; std::bad_alloc becomes MemoryError. No C++ exception may
// cross into the interpreter, so every function the interpreter calls runs
// its body through `guard`.
#pragma once

#include <exception>
#include <new>

#include "error.h"
#include "py_ref.h"

namespace quelm::python::errors {

// A new exception instance for `error`, made with the message as its only
// argument (an OSError therefore has no errno). Empty when even that failed,
// with that failure set.
PyRef db_error_to_py(DbError error);

// Sets db_error_to_py(error) as the pending exception.
std::unexpected<PyErrorSet> raise_db_error(DbError error);

// Creates the exception class of internal failures (kept out of the module's
// namespace). Called once by module init.
PyStatus init_internal_error_type();

// Reports a broken invariant on stderr and sets the internal-failure
// exception. `file` may be null when the location is unknown.
void raise_internal_failure(const char* what, const char* file, int line);

// Runs `body` (returning a new reference or nullptr with an exception set)
// and turns any C++ exception that escapes it into a Python exception.
template <class F>
PyObject* guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    raise_internal_failure(e.what(), e.file(), e.line());
  } catch (const std::exception& e) {
    raise_internal_failure(e.what(), nullptr, 0);
  } catch (...) {
    raise_internal_failure("unknown exception", nullptr, 0);
  }
  return nullptr;
}

}  // namespace quelm::python::errors
