// The one argument convention of every method of the module.
//
// Parameters are positional-or-keyword, named as in the method's text
// signature; trailing ones may have defaults. Matching failures raise
// TypeError in the interpreter's own words; a TypeError raised while one
// argument is converted is restated as "argument '{name}': {message}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py_ref.h"

namespace quelm::python::args {

struct Signature {
  // "Class.method"; messages show it as "Class.method()".
  const char* function;
  std::span<const char* const> names;
  // The first `required` parameters have no default.
  size_t required;
};

// Matches fast-call arguments to `sig`. `out` has one slot per parameter;
// each receives a borrowed reference, or nullptr when the argument was not
// given. On failure a TypeError is set.
PyStatus match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);
// For a method without parameters: any argument is refused in the same words
// as by `match` ("takes 0 positional arguments", "unexpected keyword
// argument"), not in those the interpreter uses for METH_NOARGS.
PyStatus match_none(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// When the pending exception is exactly a TypeError, replaces it by
// TypeError "argument '{name}': {message}" whose cause is the original.
// Other exceptions stay as they are.
void annotate_error(const char* name);

// A str argument (subclasses too) as UTF-8. Lone surrogates raise the
// interpreter's UnicodeEncodeError.
PyResult<std::string> to_str(PyObject* obj, const char* name);
// A "str | None" argument: nullptr (absent) and None both give nothing.
PyResult<std::optional<std::string>> to_optional_str(PyObject* obj, const char* name);
// True or False only; nullptr (absent) gives `fallback`.
PyResult<bool> to_bool(PyObject* obj, const char* name, bool fallback);
// A dict or dict subclass; the result is the same borrowed reference.
PyResult<PyObject*> to_dict(PyObject* obj, const char* name);
// A bytes object (subclasses too); the result is the same borrowed reference.
PyResult<PyObject*> to_bytes(PyObject* obj, const char* name);
// A non-negative int (or an object with __index__): a negative one raises
// OverflowError, anything else TypeError. nullptr (absent) gives `fallback`.
PyResult<uint64_t> to_count(PyObject* obj, const char* name, uint64_t fallback);

// A new str from UTF-8 text.
PyRef str_from_utf8(std::string_view s);

}  // namespace quelm::python::args
