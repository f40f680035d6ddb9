// What every class of the module shares: how a class is made and added to a
// module, and the early returns of a method body (methods.h declares the
// methods themselves).
#pragma once

#include "py_ref.h"

namespace quelm::python::module {

// Sets `value` as the attribute `name` of `module` and appends the name to
// the module's __all__ list (created empty when the module has none).
PyStatus add_attribute(PyObject* module, const char* name, PyObject* value);

// The Py_tp_new slot of every class: calling the class raises TypeError
// "No constructor defined for {name}"; instances come from the module's own
// functions only.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A class from `type_spec` (whose slots include Py_tp_new = no_constructor and
// whose flags leave out Py_TPFLAGS_BASETYPE, so it cannot be subclassed).
// Its module reads as "builtins".
PyRef make_class(PyType_Spec* type_spec);

// The PyType_Spec of a class named `name` whose instances are `Object` structs,
// with `slots` (which must include Py_tp_new = no_constructor).
template <class Object>
constexpr PyType_Spec class_spec(const char* name, PyType_Slot* slots) {
  return PyType_Spec{name, static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT, slots};
}

// Adds the class of `type_spec` to `module` under its type name. The class
// is made on the first call and kept in `type` (a strong reference for the
// process), so a second initialisation adds the same class object.
PyStatus add_class(PyObject* module, PyType_Spec* type_spec, PyObject*& type);

// The instance allocator and deallocator of a class made by make_class.
PyObject* alloc_instance(PyTypeObject* type);
void free_instance(PyObject* self);

// Casts a fast-call method to the generic entry of a method table.
template <class F>
PyCFunction method_entry(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace quelm::python::module

// In a body returning PyObject*: the value of a PyResult, or return nullptr
// (the exception is already set).
#define QUELM_PY_TRY(expr)                      \
  ({                                            \
    auto&& quelm_py_r_ = (expr);                \
    if (!quelm_py_r_) return nullptr;           \
    std::move(quelm_py_r_).value();             \
  })

// In a body returning a PyResult or PyStatus: the value of a PyResult, or
// return the failure (the exception is already set).
#define QUELM_PY_TRY_RESULT(expr)               \
  ({                                            \
    auto&& quelm_py_r_ = (expr);                \
    if (!quelm_py_r_) return py_error();        \
    std::move(quelm_py_r_).value();             \
  })

#define QUELM_PY_TRY_VOID(expr)                 \
  do {                                          \
    auto&& quelm_py_r_ = (expr);                \
    if (!quelm_py_r_) return nullptr;           \
  } while (0)
