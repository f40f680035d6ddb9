#include "transaction.h"

#include "database.h"
#include "methods.h"
#include "module.h"

namespace quelm::python::transaction {

namespace {

using database::InnerDb;
using methods::Binding;
using methods::Call;
using methods::Method;

PyObject* g_transaction_type = nullptr;  // strong reference, kept for the process

struct TransactionObject {
  PyObject_HEAD
  PyObject* db;  // strong: the database outlives its transaction objects
};

database::DbState& db_of(const Call& call) {
  return database::state_of(reinterpret_cast<TransactionObject*>(call.self())->db);
}

constexpr Method kEnter{"Transaction.__enter__", "", Binding::Instance, "", [](const Call& call) -> PyObject* {
                          QUELM_PY_TRY_VOID(database::run_locked(
                              db_of(call), [](InnerDb& d) { return d.engine().begin_transaction(); }));
                          return methods::none();
                        }};

constexpr Method kExit{
    "Transaction.__exit__", "exc_type=None, _exc_value=None, _traceback=None", Binding::Instance, "",
    [](const Call& call) -> PyObject* {
      const bool failing = call[0] != nullptr && call[0] != Py_None;
      QUELM_PY_TRY_VOID(database::run_locked(db_of(call), [&](InnerDb& d) -> Status {
        if (failing) {
          d.rollback_transaction();
          return {};
        }
        return d.commit_transaction();
      }));
      return PyRef::borrow(Py_False).release();
    }};

void txn_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<TransactionObject*>(self)->db);
  module::free_instance(self);
}

constexpr const char* kTransactionClassDoc =
    "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``).";

PyType_Slot g_transaction_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(txn_dealloc)},
    {Py_tp_doc, const_cast<char*>(kTransactionClassDoc)},
    {Py_tp_methods, methods::method_table<kEnter, kExit>()},
    {0, nullptr},
};

PyType_Spec g_transaction_spec = module::class_spec<TransactionObject>("Transaction", g_transaction_slots);

}  // namespace

PyRef new_transaction(PyObject* db) {
  PyRef obj = PyRef::steal(module::alloc_instance(reinterpret_cast<PyTypeObject*>(g_transaction_type)));
  if (!obj) return {};
  reinterpret_cast<TransactionObject*>(obj.get())->db = PyRef::borrow(db).release();
  return obj;
}

PyStatus add_class(PyObject* m) { return module::add_class(m, &g_transaction_spec, g_transaction_type); }

}  // namespace quelm::python::transaction
