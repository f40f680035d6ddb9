// The module quelm: its definition and initialisation.
//
// Initialisation is single-phase: the body runs once per process, and the
// module object it made is handed back to any later initialisation in the
// same interpreter. The classes keep process-wide state (the type objects),
// so another interpreter is refused.
#include "module.h"

#include <string>

#include "database.h"
#include "dbapi.h"
#include "errors.h"
#include "query.h"

namespace quelm::python::module {

namespace {

constexpr const char* kModuleDoc =
    "Python bindings for Quelm, a typed embedded database with schema-validated records.\n"
    "\n"
    "Import ``Database`` for ``open``, ``open_in_memory``, ``register_collection``, "
    "``register_schema_version``, ``insert``, ``get``, ``delete``, ``transaction`` (context manager), "
    "``collection`` (query builder), and ``collection_names``. The experimental ``quelm.dbapi`` module "
    "provides a small read-only DB-API 2.0 adapter (minimal SELECT subset). See the package README for "
    "``fields_json`` and error mapping.";

#ifndef QUELM_VERSION
#error "QUELM_VERSION comes from the project version in CMakeLists.txt"
#endif
constexpr const char* kVersion = QUELM_VERSION;

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "quelm",  // m_name
    nullptr,  // m_doc: set as an attribute by the body
    0,        // m_size: >= 0 so that the interpreter asks this init again instead of copying the module
    nullptr,  // m_methods
    nullptr,  // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

PyObject* g_module = nullptr;      // strong reference, kept for the process
int64_t g_interpreter_id = -1;     // the interpreter that owns g_module

PyStatus init_body(PyObject* m) {
  PyRef doc = PyRef::steal(PyUnicode_FromString(kModuleDoc));
  if (!doc || !add_attribute(m, "__doc__", doc.get())) return py_error();
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version || !add_attribute(m, "__version__", version.get())) return py_error();
  if (!errors::init_internal_error_type()) return py_error();
  if (!database::add_classes(m)) return py_error();
  if (!query::add_classes(m)) return py_error();
  return dbapi::add_submodule(m);
}

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %S", name.get());
  return nullptr;
}

PyStatus add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_error();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return py_error();
  }
  if (!PyList_Check(all.get())) return raise(PyExc_TypeError, "__all__ must be a list");
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return py_error();
  if (PyObject_SetAttrString(module, name, value) < 0) return py_error();
  return {};
}

PyRef make_class(PyType_Spec* type_spec) {
  // The interpreter warns (DeprecationWarning) about a class whose name has
  // no module part; under -W error that warning would fail the import. The
  // bare name is deliberate, so the warning is silenced for this call.
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return {};
  PyRef silenced = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!silenced) return {};
  PyRef entered = PyRef::steal(PyObject_CallMethod(silenced.get(), "__enter__", nullptr));
  if (!entered) return {};
  PyRef filtered = PyRef::steal(
      PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyRef type;
  if (filtered) type = PyRef::steal(PyType_FromSpec(type_spec));
  // Leaves the block whatever happened, keeping the first failure.
  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
  PyRef exited = PyRef::steal(PyObject_CallMethod(silenced.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (exc_type != nullptr) {
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return {};
  }
  if (!exited || !type) return {};
  // A heap type whose name has no module part carries no __module__ of its
  // own; give it the one a built-in type reports.
  PyRef builtins = PyRef::steal(PyUnicode_FromString("builtins"));
  if (!builtins || PyObject_SetAttrString(type.get(), "__module__", builtins.get()) < 0) return {};
  return type;
}

PyStatus add_class(PyObject* module, PyType_Spec* type_spec, PyObject*& type) {
  if (type == nullptr) {
    PyRef made = make_class(type_spec);
    if (!made) return py_error();
    type = made.release();
  }
  return add_attribute(module, type_spec->name, type);
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of heap types own a reference to their type.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace quelm::python::module

PyMODINIT_FUNC PyInit_quelm(void) {
  using namespace quelm::python;
  return errors::guard([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    if (module::g_module != nullptr) {
      if (id != module::g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "quelm does not support sub-interpreters: it is already initialised in another interpreter "
                        "of this process");
        return nullptr;
      }
      return PyRef::borrow(module::g_module).release();
    }
    PyRef m = PyRef::steal(PyModule_Create(&module::g_definition));
    if (!m) return nullptr;
    if (!module::init_body(m.get())) return nullptr;
    module::g_module = PyRef::borrow(m.get()).release();
    module::g_interpreter_id = id;
    return m.release();
  });
}
