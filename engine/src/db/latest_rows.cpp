#include "db/latest_rows.h"

#include <cstring>
#include <limits>
#include <new>

#include "db/helpers.h"

namespace quelm::db {

namespace {

using record::row_value::Object;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using Kind = schema::Type::Kind;

// Stored values were checked when they were stored: a fault reading them
// back is a broken invariant, never an answer.
template <class T>
T trusted(Result<T> r) {
  QUELM_INVARIANT(r.has_value(), "a stored row does not decode");
  return std::move(*r);
}
void trusted(const Status& s) { QUELM_INVARIANT(s.has_value(), "a stored row does not decode"); }

// A reader over stored values. The free-item budget of a payload was spent
// against the whole payload when it was checked; the values alone are
// shorter, so the budget is not counted again.
record::scalar::Cursor values_cursor(ByteView values) {
  record::scalar::Cursor cur(values);
  cur.trust_free_items();
  return cur;
}

// The scalar at `path` inside a value of `type` that `cur` stands at, as
// scalar_at_path finds it in the decoded value: through objects only (the
// last field of a name wins, as in a decoded object), nothing for None,
// lists and objects at the end.
std::optional<ScalarValue> scalar_in(record::scalar::Cursor& cur, const schema::Type& type,
                                     std::span<const std::string> path) {
  if (type.kind == Kind::Optional) {
    if (trusted(cur.take_u8()) == 0) return std::nullopt;
    return scalar_in(cur, type.inner_type(), path);
  }
  if (path.empty()) return trusted(record::row_value::decode_row_value(cur, type)).as_scalar();
  if (type.kind != Kind::Object) return std::nullopt;
  const std::vector<schema::FieldDef>& fields = type.fields;
  size_t at = fields.size();
  for (size_t i = fields.size(); i-- > 0;) {
    if (fields[i].path.first() == path.front()) {
      at = i;
      break;
    }
  }
  if (at == fields.size()) return std::nullopt;
  for (size_t i = 0; i < at; ++i) trusted(record::row_value::skip_row_value(cur, fields[i].type));
  return scalar_in(cur, fields[at].type, path.subspan(1));
}

}  // namespace

// ---- shapes -------------------------------------------------------------------

std::optional<RowShape> RowShape::of(const catalog::state::CollectionInfo& info) {
  const schema::FieldDef* pk_def = helpers::primary_field_def(info);
  if (pk_def == nullptr) return std::nullopt;
  RowShape shape{*info.primary_field, pk_def->type, {}};
  for (const schema::FieldDef& f : info.fields) {
    if (f.is_top_level() && f.path.first() != shape.pk_name) shape.fields.emplace_back(f.path.first(), f.type);
  }
  return shape;
}

bool RowShape::matches(const catalog::state::CollectionInfo& info) const {
  if (!info.primary_field || *info.primary_field != pk_name) return false;
  const schema::FieldDef* pk_def = helpers::primary_field_def(info);
  if (pk_def == nullptr || !(pk_def->type == pk_type)) return false;
  size_t next = 0;
  for (const schema::FieldDef& f : info.fields) {
    if (!f.is_top_level() || f.path.first() == pk_name) continue;
    if (next == fields.size() || fields[next].first != f.path.first() || !(fields[next].second == f.type)) {
      return false;
    }
    ++next;
  }
  return next == fields.size();
}

// ---- stored rows -----------------------------------------------------------------

StoredRow* StoredRow::make(const RowShape* shape, ByteView pk, ByteView values) {
  QUELM_INVARIANT(pk.size() <= std::numeric_limits<uint32_t>::max() &&
                      values.size() <= std::numeric_limits<uint32_t>::max(),
                  "stored row too long");
  void* block = ::operator new(sizeof(StoredRow) + pk.size() + values.size());
  auto* row = new (block) StoredRow(seeded_hash(pk), shape, static_cast<uint32_t>(pk.size()),
                                    static_cast<uint32_t>(values.size()));
  uint8_t* bytes = bytes_after(row);
  if (!pk.empty()) std::memcpy(bytes, pk.data(), pk.size());
  if (!values.empty()) std::memcpy(bytes + pk.size(), values.data(), values.size());
  return row;
}

ScalarValue StoredRow::pk_value() const { return record::scalar::scalar_from_key(shape_->pk_type.kind, pk()); }

Row StoredRow::row() const {
  Row row;
  row.emplace(shape_->pk_name, RowValue::from_scalar(pk_value()));
  record::scalar::Cursor cur = values_cursor(values());
  for (const auto& [name, type] : shape_->fields) {
    row.insert_or_assign(name, trusted(record::row_value::decode_row_value(cur, type)));
  }
  return row;
}

std::optional<ScalarValue> StoredRow::scalar_at(std::span<const std::string> path) const {
  if (path.empty()) return std::nullopt;
  // A later field of the same name is the one a row map keeps.
  const auto& fields = shape_->fields;
  size_t at = fields.size();
  for (size_t i = fields.size(); i-- > 0;) {
    if (fields[i].first == path.front()) {
      at = i;
      break;
    }
  }
  if (at == fields.size()) {
    if (path.front() != shape_->pk_name || path.size() != 1) return std::nullopt;
    return pk_value();
  }
  record::scalar::Cursor cur = values_cursor(values());
  for (size_t i = 0; i < at; ++i) trusted(record::row_value::skip_row_value(cur, fields[i].second));
  return scalar_in(cur, fields[at].second, path.subspan(1));
}

// ---- the map -------------------------------------------------------------------------

LatestRows::LatestRows(const LatestRows& other)
    : shapes_(other.shapes_), current_(other.current_), size_(other.size_) {
  for (const auto& [id, table] : other.tables_) {
    tables_.emplace(id, table.clone([](const StoredRow& row) { return StoredRow::copy(row); }));
  }
}

LatestRows& LatestRows::operator=(const LatestRows& other) {
  if (this != &other) *this = LatestRows(other);
  return *this;
}

const StoredRow* LatestRows::find(uint32_t collection_id, ByteView pk) const {
  auto table = tables_.find(collection_id);
  if (table == tables_.end()) return nullptr;
  return table->second.find(seeded_hash(pk), pk);
}

const RowShape* LatestRows::shape_for(const catalog::state::CollectionInfo& info) {
  auto current = current_.find(info.id);
  if (current != current_.end() && current->second->matches(info)) return current->second;
  std::optional<RowShape> shape = RowShape::of(info);
  QUELM_INVARIANT(shape.has_value(), "a row stored for a collection without a usable primary key");
  const RowShape* found = nullptr;
  for (const auto& known : shapes_) {
    if (*known == *shape) found = known.get();
  }
  if (found == nullptr) {
    shapes_.push_back(std::make_shared<const RowShape>(std::move(*shape)));
    found = shapes_.back().get();
  }
  current_[info.id] = found;
  return found;
}

StoredRowPtr LatestRows::put(uint32_t collection_id, const RowShape* shape, ByteView pk, ByteView values) {
  return put(collection_id, StoredRowPtr(StoredRow::make(shape, pk, values)));
}

StoredRowPtr LatestRows::put(uint32_t collection_id, StoredRowPtr row) {
  StoredRowPtr old(tables_[collection_id].put(row.release()));
  if (!old) ++size_;
  return old;
}

StoredRowPtr LatestRows::take(uint32_t collection_id, ByteView pk) {
  auto table = tables_.find(collection_id);
  if (table == tables_.end()) return nullptr;
  StoredRowPtr taken(table->second.take(seeded_hash(pk), pk));
  if (taken) --size_;
  return taken;
}

const StoredRow* LatestRows::Walk::next() {
  if (table_ == nullptr) return nullptr;
  while (slot_ < table_->slot_count()) {
    if (const StoredRow* row = table_->slot(slot_++)) return row;
  }
  return nullptr;
}

LatestRows::Walk LatestRows::walk(uint32_t collection_id) const {
  Walk w;
  auto table = tables_.find(collection_id);
  if (table != tables_.end()) w.table_ = &table->second;
  return w;
}

LatestRows::const_iterator::value_type LatestRows::const_iterator::operator*() const {
  const StoredRow* row = table_->second.slot(slot_);
  return value_type{LatestKey{table_->first, Bytes(row->pk().begin(), row->pk().end())}, row->row()};
}

void LatestRows::const_iterator::settle() {
  while (table_ != tables_->end()) {
    while (slot_ < table_->second.slot_count()) {
      if (table_->second.slot(slot_) != nullptr) return;
      ++slot_;
    }
    ++table_;
    slot_ = 0;
  }
}

LatestRows::const_iterator& LatestRows::const_iterator::operator++() {
  ++slot_;
  settle();
  return *this;
}

LatestRows::const_iterator LatestRows::begin() const {
  const_iterator it;
  it.tables_ = &tables_;
  it.table_ = tables_.begin();
  it.settle();
  return it;
}

LatestRows::const_iterator LatestRows::end() const {
  const_iterator it;
  it.tables_ = &tables_;
  it.table_ = tables_.end();
  return it;
}

bool LatestRows::operator==(const LatestRows& other) const {
  if (size_ != other.size_) return false;
  bool same = true;
  for_each([&](uint32_t id, const StoredRow& row) {
    if (!same) return;
    const StoredRow* theirs = other.find(id, row.pk());
    same = theirs != nullptr && row.row() == theirs->row();
  });
  return same;
}

}  // namespace quelm::db
