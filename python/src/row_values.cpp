#include "row_values.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "args.h"
#include "db/database.h"

namespace quelm::python::row_values {

using record::row_value::List;
using record::row_value::Object;
using record::row_value::MAX_LIST_PREALLOC;
using schema::Type;
using Kind = schema::Type::Kind;
namespace scalar = record::scalar;

namespace {

// ---------------------------------------------------------------------------
// Walking a dict while Python code may change it.

// Yields a dict's items in the dict's own order, with strong references, so
// that conversion code which mutates the dict cannot free what is being
// converted. A change of size, or more items than the dict held at the start,
// ends the walk with the interpreter's own RuntimeError texts.
class DictWalk {
 public:
  explicit DictWalk(PyObject* dict) : dict_(dict), size_(PyDict_Size(dict)) {}

  // 1 with `key` and `value` set, 0 at the end, -1 with an exception set.
  int next(PyRef& key, PyRef& value) {
    if (PyDict_Size(dict_) != size_) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict_, &pos_, &k, &v)) return 0;
    if (seen_ == size_) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return -1;
    }
    ++seen_;
    key = PyRef::borrow(k);
    value = PyRef::borrow(v);
    return 1;
  }

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t seen_ = 0;
};

// ---------------------------------------------------------------------------
// Scalars.

PyResult<std::string> str_value(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return raise_cannot_convert(obj, "PyString");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return py_error();
  return std::string(s, static_cast<size_t>(n));
}

PyResult<int64_t> i64_value(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return py_error();
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return py_error();
  return static_cast<int64_t>(v);
}

PyResult<uint64_t> u64_value(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return py_error();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
  return static_cast<uint64_t>(v);
}

PyResult<double> f64_value(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return py_error();
  return v;
}

// True when the object is one of numpy's boolean scalars, recognised by the
// module and name of its type so that numpy need not be imported.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

PyResult<bool> bool_value(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool(obj)) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
      PyErr_Clear();
      return raise(PyExc_TypeError,
                   "object of type '" + type_name(obj) + "' does not define a '__bool__' conversion");
    }
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return py_error();
    return truth == 1;
  }
  return raise_cannot_convert(obj, "PyBool");
}

// One item of a byte sequence: an integer from 0 to 255.
PyResult<uint8_t> byte_value(PyObject* item) {
  PyRef index = PyRef::steal(PyNumber_Index(item));
  if (!index) return py_error();
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return py_error();
  if (overflow != 0 || v < 0 || v > 255) {
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<uint8_t>(v);
}

PyResult<Bytes> bytes_value(PyObject* obj) {
  if (PyUnicode_Check(obj)) return raise(PyExc_TypeError, "'str' object cannot be converted to bytes");
  // Exact bytes and bytearray hold their items contiguously; reading them
  // directly gives the same bytes as walking the items.
  if (PyBytes_CheckExact(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return py_error();
    return Bytes(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
  }
  if (PyByteArray_CheckExact(obj)) {
    const char* data = PyByteArray_AsString(obj);
    Py_ssize_t n = PyByteArray_Size(obj);
    if (data == nullptr || n < 0) return py_error();
    return Bytes(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
  }
  if (!PySequence_Check(obj)) return raise_cannot_convert(obj, "Sequence");

  Bytes out;
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  // __len__ is user code: its answer only sizes a capped reservation.
  out.reserve(std::min(static_cast<size_t>(hint), MAX_LIST_PREALLOC));
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return py_error();
  while (true) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) return py_error();
      break;
    }
    auto b = byte_value(item.get());
    if (!b) return py_error();
    out.push_back(*b);
  }
  return out;
}

std::unexpected<PyErrorSet> uuid_length_error() { return raise(PyExc_ValueError, "uuid must be 16 bytes"); }

// Exactly 16 items, each an integer from 0 to 255, read by index.
PyResult<scalar::Uuid> uuid_from_sequence(PyObject* obj) {
  if (!PySequence_Check(obj)) return raise_cannot_convert(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return py_error();
  if (n != 16) return uuid_length_error();
  scalar::Uuid out{};
  for (Py_ssize_t i = 0; i < 16; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return py_error();
    if (!PyLong_Check(item.get())) return raise_cannot_convert(item.get(), "PyInt");
    auto b = byte_value(item.get());
    if (!b) return py_error();
    out[static_cast<size_t>(i)] = *b;
  }
  return out;
}

// The `bytes` attribute of a uuid.UUID, which must hold 16 bytes.
PyResult<scalar::Uuid> uuid_from_bytes_attribute(PyObject* uuid_obj) {
  PyRef raw = PyRef::steal(PyObject_GetAttrString(uuid_obj, "bytes"));
  if (!raw) return py_error();
  auto bytes = bytes_value(raw.get());
  if (!bytes) return py_error();
  if (bytes->size() != 16) return uuid_length_error();
  scalar::Uuid out{};
  std::memcpy(out.data(), bytes->data(), 16);
  return out;
}

PyRef uuid_class() {
  PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!module) return {};
  return PyRef::steal(PyObject_GetAttrString(module.get(), "UUID"));
}

PyResult<scalar::Uuid> uuid_value(PyObject* obj) {
  PyRef uuid_type = uuid_class();
  if (!uuid_type) return py_error();

  if (auto direct = uuid_from_sequence(obj)) return *direct;
  PyErr_Clear();

  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return py_error();
    if (n != 16) return uuid_length_error();
    scalar::Uuid out{};
    std::memcpy(out.data(), data, 16);
    return out;
  }

  int is_uuid = PyObject_IsInstance(obj, uuid_type.get());
  if (is_uuid < 0) return py_error();
  if (is_uuid == 1) return uuid_from_bytes_attribute(obj);

  PyRef parsed = PyRef::steal(PyObject_CallFunctionObjArgs(uuid_type.get(), obj, nullptr));
  if (!parsed) return py_error();
  return uuid_from_bytes_attribute(parsed.get());
}

// The scalar `make` builds from a converted value, or the conversion's error.
template <class T, class Make>
PyResult<ScalarValue> scalar_of(PyResult<T> converted, Make make) {
  if (!converted) return py_error();
  return make(std::move(*converted));
}

// ---------------------------------------------------------------------------
// Composite values.

// Calls `visit(name, value)` (giving a PyStatus) for each item of `dict` in
// the dict's own order, the key read as a str (else the TypeError of a str
// conversion). The walk keeps its own reference to the value meanwhile.
template <class Visit>
PyStatus for_each_item(PyObject* dict, Visit visit) {
  DictWalk walk(dict);
  PyRef key;
  PyRef value;
  while (true) {
    int r = walk.next(key, value);
    if (r < 0) return py_error();
    if (r == 0) return {};
    auto name = str_value(key.get());
    if (!name) return py_error();
    if (!visit(*name, value.get())) return py_error();
  }
}

PyResult<RowValue> list_from_py(PyObject* obj, const Type& element) {
  if (!PyList_Check(obj)) return raise(PyExc_ValueError, "expected list for list type");
  // A list that conversion code shrinks ends the walk at its new length;
  // one that grows is walked only up to its length at the start.
  const Py_ssize_t initial = PyList_Size(obj);
  if (initial < 0) return py_error();
  List items;
  items.reserve(std::min(static_cast<size_t>(initial), MAX_LIST_PREALLOC));
  for (Py_ssize_t i = 0; i < std::min(initial, PyList_Size(obj)); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(obj, i));
    if (!item) return py_error();
    auto v = value_from_py(item.get(), element);
    if (!v) return py_error();
    items.push_back(std::move(*v));
  }
  return RowValue::list(std::move(items));
}

PyResult<RowValue> object_from_py(PyObject* obj, const Type& type) {
  if (!PyDict_Check(obj)) return raise(PyExc_ValueError, "expected dict for object type");
  Object members;
  for (const schema::FieldDef& sub : type.fields) {
    const std::string& name = sub.path.first();
    PyRef key = args::str_from_utf8(name);
    if (!key) return py_error();
    PyRef value = PyRef::borrow(PyDict_GetItemWithError(obj, key.get()));
    if (!value && PyErr_Occurred()) return py_error();
    const bool optional = sub.type.kind == Kind::Optional;
    if (!value) {
      if (!optional) return raise(PyExc_ValueError, "missing object field " + quote_text(name));
      members.insert_or_assign(name, RowValue::none());
    } else if (value.get() == Py_None) {
      if (!optional) return raise(PyExc_ValueError, "unexpected None for required field " + quote_text(name));
      members.insert_or_assign(name, RowValue::none());
    } else {
      auto v = value_from_py(value.get(), sub.type);
      if (!v) return py_error();
      members.insert_or_assign(name, std::move(*v));
    }
  }

  auto checked = for_each_item(obj, [&](const std::string& name, PyObject*) -> PyStatus {
    bool declared = std::any_of(type.fields.begin(), type.fields.end(),
                                [&](const schema::FieldDef& f) { return f.path.first() == name; });
    if (!declared) return raise(PyExc_ValueError, "unknown field in object: " + quote_text(name));
    return {};
  });
  if (!checked) return py_error();
  return RowValue::object(std::move(members));
}

}  // namespace

// ---------------------------------------------------------------------------

PyResult<ScalarValue> scalar_from_py(PyObject* obj, const Type& type) {
  switch (type.kind) {
    case Kind::Bool: return scalar_of(bool_value(obj), ScalarValue::of_bool);
    case Kind::Int64: return scalar_of(i64_value(obj), ScalarValue::of_i64);
    case Kind::Uint64: return scalar_of(u64_value(obj), ScalarValue::of_u64);
    case Kind::Float64: return scalar_of(f64_value(obj), ScalarValue::of_f64);
    case Kind::String: return scalar_of(str_value(obj), ScalarValue::of_string);
    case Kind::Bytes: return scalar_of(bytes_value(obj), ScalarValue::of_bytes);
    case Kind::Uuid: return scalar_of(uuid_value(obj), ScalarValue::of_uuid);
    case Kind::Timestamp: return scalar_of(i64_value(obj), ScalarValue::of_timestamp);
    case Kind::Optional:
    case Kind::List:
    case Kind::Object:
    case Kind::Enum:
      break;
  }
  return raise(PyExc_ValueError, "internal: scalar_from_py called on composite type");
}

PyResult<RowValue> value_from_py(PyObject* obj, const Type& type) {
  if (obj == Py_None) {
    switch (type.kind) {
      case Kind::Optional: return RowValue::none();
      case Kind::List: return raise(PyExc_ValueError, "expected list for list type");
      case Kind::Object: return raise(PyExc_ValueError, "expected dict for object type");
      case Kind::Enum: return raise(PyExc_ValueError, "expected string for enum");
      default: break;
    }
  }
  const Type& t = schema::strip_optional(type);
  switch (t.kind) {
    case Kind::List: return list_from_py(obj, t.inner_type());
    case Kind::Object: return object_from_py(obj, t);
    case Kind::Enum: {
      auto text = str_value(obj);
      if (!text) {
        PyErr_Clear();
        return raise(PyExc_ValueError, "expected string for enum");
      }
      return RowValue::from_scalar(ScalarValue::of_string(std::move(*text)));
    }
    default: {
      auto s = scalar_from_py(obj, t);
      if (!s) return py_error();
      return RowValue::from_scalar(std::move(*s));
    }
  }
}

PyResult<ScalarValue> filter_value_from_py(PyObject* obj, const Type& type) {
  const Type& t = schema::strip_optional(type);
  if (t.kind != Kind::Enum) return scalar_from_py(obj, t);
  // An enum value converts as a stored one does: a String.
  auto value = value_from_py(obj, t);
  if (!value) return py_error();
  return ScalarValue::of_string(std::move(value->get<RowValue::Kind::String>()));
}

PyResult<Row> row_from_dict(PyObject* dict, const catalog::state::CollectionInfo& info) {
  Row row;
  auto converted = for_each_item(dict, [&](const std::string& name, PyObject* value) -> PyStatus {
    const schema::FieldDef* field = schema::find_top_level_field(info.fields, name);
    if (field == nullptr) return raise(PyExc_ValueError, "unknown field " + quote_text(name));
    auto v = value_from_py(value, field->type);
    if (!v) return py_error();
    row.insert_or_assign(name, std::move(*v));
    return {};
  });
  if (!converted) return py_error();
  return row;
}

// ---------------------------------------------------------------------------

namespace {

PyRef bytes_to_py(const uint8_t* data, size_t n) {
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n)));
}

PyRef uuid_to_py(const scalar::Uuid& u) {
  PyRef uuid_type = uuid_class();
  if (!uuid_type) return {};
  PyRef raw = bytes_to_py(u.data(), u.size());
  if (!raw) return {};
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "bytes", raw.get()) < 0) return {};
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return {};
  return PyRef::steal(PyObject_Call(uuid_type.get(), no_args.get(), kwargs.get()));
}

PyRef object_to_py(const Object& members) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : members) {
    PyRef key = args::str_from_utf8(name);
    if (!key) return {};
    PyRef v = row_value_to_py(value);
    if (!v) return {};
    if (PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
  }
  return dict;
}

}  // namespace

PyRef row_value_to_py(const RowValue& value) {
  using VK = RowValue::Kind;
  switch (value.kind()) {
    case VK::Bool: return PyRef::borrow(value.get<VK::Bool>() ? Py_True : Py_False);
    case VK::Int64: return PyRef::steal(PyLong_FromLongLong(value.get<VK::Int64>()));
    case VK::Uint64: return PyRef::steal(PyLong_FromUnsignedLongLong(value.get<VK::Uint64>()));
    case VK::Float64: return PyRef::steal(PyFloat_FromDouble(value.get<VK::Float64>()));
    case VK::String: return args::str_from_utf8(value.get<VK::String>());
    case VK::Bytes: {
      const Bytes& b = value.get<VK::Bytes>();
      return bytes_to_py(b.data(), b.size());
    }
    case VK::Uuid: return uuid_to_py(value.get<VK::Uuid>());
    case VK::Timestamp: return PyRef::steal(PyLong_FromLongLong(value.get<VK::Timestamp>().value));
    case VK::None: return PyRef::borrow(Py_None);
    case VK::List: {
      const List& items = value.as_list();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return {};
      for (size_t i = 0; i < items.size(); ++i) {
        PyRef item = row_value_to_py(items[i]);
        if (!item) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
      }
      return list;
    }
    case VK::Object: return object_to_py(value.as_object());
  }
  PyErr_SetString(PyExc_SystemError, "unknown row value variant");
  return {};
}

PyRef row_to_dict(const Row& row) { return object_to_py(row); }

// ---------------------------------------------------------------------------

Projection::Projection(std::vector<schema::FieldDef> defs) : defs_(std::move(defs)) {
  std::vector<std::string> names;
  for (const schema::FieldDef& def : defs_) {
    if (!def.is_top_level()) return;
    names.push_back(def.path.first());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  top_level_names_ = std::move(names);
}

uint32_t RowBatch::name_id(const std::string& name) {
  auto found = std::find(names_.begin(), names_.end(), name);
  if (found != names_.end()) return static_cast<uint32_t>(found - names_.begin());
  names_.push_back(name);
  return static_cast<uint32_t>(names_.size() - 1);
}

void RowBatch::add_value(size_t position, const std::string& name, const RowValue& value) {
  // Most rows name their fields as the row before did.
  if (position < last_names_.size()) {
    if (names_[last_names_[position]] != name) last_names_[position] = name_id(name);
  } else {
    last_names_.push_back(name_id(name));
  }
  value_names_.push_back(last_names_[position]);
  values_.push_back(value);
}

void RowBatch::end_row(size_t values) {
  last_names_.resize(values);
  row_ends_.push_back(values_.size());
}

void RowBatch::add(const Row& row) {
  size_t position = 0;
  for (const auto& [name, value] : row) add_value(position++, name, value);
  end_row(position);
}

void RowBatch::add(const Row& row, const Projection& projection) {
  if (!projection.top_level_names_) {
    add(db::row_subset_by_field_defs(row, projection.defs_));
    return;
  }
  size_t position = 0;
  for (const std::string& name : *projection.top_level_names_) {
    auto found = row.find(name);
    if (found != row.end()) add_value(position++, name, found->second);
  }
  end_row(position);
}

void RowBatch::clear() {
  values_.clear();
  value_names_.clear();
  row_ends_.clear();
}

RowBatch::RowView RowBatch::row(size_t i) const {
  const size_t begin = i == 0 ? 0 : row_ends_[i - 1];
  const size_t count = row_ends_[i] - begin;
  return RowView{std::span(value_names_).subspan(begin, count), std::span(values_).subspan(begin, count)};
}

PyResult<std::vector<PyRef>> RowBatch::names_to_py() const {
  std::vector<PyRef> keys;
  keys.reserve(names_.size());
  for (const std::string& name : names_) {
    keys.push_back(args::str_from_utf8(name));
    if (!keys.back()) return py_error();
  }
  return keys;
}

PyRef RowBatch::to_dicts() const {
  auto keys = names_to_py();
  if (!keys) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(size())));
  if (!list) return {};
  for (size_t i = 0; i < size(); ++i) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    const RowView r = row(i);
    for (size_t v = 0; v < r.values.size(); ++v) {
      PyRef value = row_value_to_py(r.values[v]);
      if (!value || PyDict_SetItem(dict.get(), (*keys)[r.names[v]].get(), value.get()) < 0) return {};
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
  }
  return list;
}

}  // namespace quelm::python::row_values
