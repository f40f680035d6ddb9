// How a method of any class of the module is declared: one table entry holds
// its name, its parameters (the text signature), its docstring and its code.
//
//   constexpr methods::Method kInsert{
//       "Database.insert", "collection_name, row", methods::Binding::Instance,
//       "Insert or replace one row ...",
//       [](const methods::Call& call) -> PyObject* {
//         std::string collection = QUELM_PY_TRY(call.str(0));
//         ...
//       }};
//   PyMethodDef* table = methods::method_table<kOpen, kInsert, ...>();
//
// The entry point the interpreter calls matches the arguments to the
// parameters (the shared argument convention of args.h), runs the code
// inside errors::guard and hands it the matched arguments; the docstring is
// the text signature line, "--", a blank line and the body.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "errors.h"
#include "module.h"
#include "py_ref.h"

namespace quelm::python::methods {

enum class Binding : uint8_t {
  Instance,  // the text signature starts with $self
  Static,    // METH_STATIC: no self
  Module,    // a function of a module: no self in the text signature
};

// Methods take at most this many parameters.
inline constexpr size_t MAX_PARAMETERS = 8;

// The parameters of a method as its entry parsed them once.
struct Parameters {
  std::string function;             // "Database.insert"
  std::vector<std::string> names;   // "collection_name", "row"
  std::vector<const char*> c_names;
  args::Signature signature;

  // `qualified` is "Class.method"; `params` the comma-separated parameters,
  // each "name" or "name=default", the defaulted ones last.
  Parameters(const char* qualified, std::string_view params);
  // `signature` points into the object itself.
  Parameters(const Parameters&) = delete;
  Parameters& operator=(const Parameters&) = delete;
};

// The arguments of one call, matched to the method's parameters. Each
// conversion names its parameter in its TypeError.
class Call {
 public:
  Call(PyObject* self, const Parameters& params, std::span<PyObject* const> values)
      : self_(self), params_(params), values_(values) {}

  // The object the method was called on (null for a static method, the
  // module for a module function).
  PyObject* self() const { return self_; }
  // Argument `i`, borrowed; null when it was not given.
  PyObject* operator[](size_t i) const { return values_[i]; }

  // The argument conversions of args.h, for parameter `i`.
  PyResult<std::string> str(size_t i) const { return args::to_str(values_[i], name(i)); }
  PyResult<std::optional<std::string>> optional_str(size_t i) const {
    return args::to_optional_str(values_[i], name(i));
  }
  PyResult<bool> flag(size_t i, bool fallback) const { return args::to_bool(values_[i], name(i), fallback); }
  PyResult<PyObject*> dict(size_t i) const { return args::to_dict(values_[i], name(i)); }
  PyResult<PyObject*> bytes(size_t i) const { return args::to_bytes(values_[i], name(i)); }
  PyResult<uint64_t> count(size_t i, uint64_t fallback = 0) const {
    return args::to_count(values_[i], name(i), fallback);
  }

 private:
  const char* name(size_t i) const { return params_.c_names[i]; }

  PyObject* self_;
  const Parameters& params_;
  std::span<PyObject* const> values_;
};

// A method's code: a new reference, or null with an exception set.
using Code = PyObject* (*)(const Call& call);

struct Method {
  const char* qualified;  // "Class.method": the Python name follows the dot
  const char* params;     // "collection_name, row"; "" for none
  Binding binding;
  const char* doc;        // the docstring's body; null for no docstring at all
  Code code;
};

// A new reference to None, the result of a method that returns nothing.
inline PyObject* none() { return PyRef::borrow(Py_None).release(); }

namespace detail {

const char* python_name(const Method& m);
// Built once and kept for the process: types point at their method tables.
const char* docstring(const Method& m);
PyMethodDef method_def(const Method& m, PyCFunction entry);

template <const Method& M>
const Parameters& parameters() {
  static const Parameters* params = new Parameters(M.qualified, M.params);
  return *params;
}

// The fast-call entry of method M.
template <const Method& M>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return errors::guard([&]() -> PyObject* {
    const Parameters& params = parameters<M>();
    std::array<PyObject*, MAX_PARAMETERS> values{};
    QUELM_PY_TRY_VOID(args::match(params.signature, args, nargs, kwnames, values.data()));
    return M.code(Call(self, params, std::span(values).first(params.names.size())));
  });
}

}  // namespace detail

// The method table of a class: one entry per Method, in order, then the end
// marker. The array lives for the process.
template <const Method&... Ms>
PyMethodDef* method_table() {
  static PyMethodDef table[] = {detail::method_def(Ms, module::method_entry(detail::fastcall<Ms>))...,
                                {nullptr, nullptr, 0, nullptr}};
  return table;
}

}  // namespace quelm::python::methods
