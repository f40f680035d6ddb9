// The latest row of every primary key, the in-memory heart of the engine.
//
// Rows are kept compact, as the log holds them: each is one allocation
// (StoredRow) with the canonical bytes of its primary key and its other
// values in the value encoding of record payloads, in the order of its
// shape, the field list it was written under. Shapes are shared by every row
// written under the same fields. A full row map is built only when a row is
// read (StoredRow::row), and one value can be read without it
// (StoredRow::scalar_at).
//
// Each collection's rows lie in a table of their own, so a walk of one
// collection touches no other. Tables are hashed with the seeded hash of the
// primary-key bytes; the order of a walk is unspecified.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytes.h"
#include "catalog/state.h"
#include "flat_table.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"

namespace quelm::db {

struct LatestKey {
  uint32_t collection_id = 0;
  Bytes pk;  // canonical key bytes of the primary-key value
  bool operator==(const LatestKey&) const = default;
};

// The fields a row is stored with: its primary-key field and its other
// top-level fields, in the order their values are encoded (the order of
// record payloads, non_pk_defs_in_order).
struct RowShape {
  std::string pk_name;
  schema::Type pk_type;
  std::vector<std::pair<std::string, schema::Type>> fields;

  // The shape of rows written under the collection's current schema; none
  // without a primary field or its top-level definition.
  static std::optional<RowShape> of(const catalog::state::CollectionInfo& info);
  bool matches(const catalog::state::CollectionInfo& info) const;
  bool operator==(const RowShape&) const = default;
};

class StoredRow {
 public:
  uint64_t hash;  // the seeded hash of pk()

  ByteView key() const { return pk(); }
  ByteView pk() const { return ByteView(bytes_after(this), pk_len_); }
  ByteView values() const { return ByteView(bytes_after(this) + pk_len_, values_len_); }
  const RowShape& shape() const { return *shape_; }

  // The full row map, primary-key field included.
  record::row_value::Row row() const;
  record::scalar::ScalarValue pk_value() const;
  // What db::scalar_at_path gives for row(), without building it.
  std::optional<record::scalar::ScalarValue> scalar_at(std::span<const std::string> path) const;

  // `values` must be the encoding of a row under `shape`, as checked by the
  // record payload decoder or made by the encoder.
  static StoredRow* make(const RowShape* shape, ByteView pk, ByteView values);
  static StoredRow* copy(const StoredRow& row) { return make(row.shape_, row.pk(), row.values()); }
  static void destroy(StoredRow* row) { destroy_with_bytes(row); }

 private:
  StoredRow(uint64_t h, const RowShape* shape, uint32_t pk_len, uint32_t values_len)
      : hash(h), shape_(shape), pk_len_(pk_len), values_len_(values_len) {}
  const RowShape* shape_;
  uint32_t pk_len_;
  uint32_t values_len_;
};

struct StoredRowDelete {
  void operator()(StoredRow* row) const { StoredRow::destroy(row); }
};
using StoredRowPtr = std::unique_ptr<StoredRow, StoredRowDelete>;

class LatestRows {
  using Table = FlatTable<StoredRow>;
  using Tables = std::map<uint32_t, Table>;

 public:
  LatestRows() = default;
  LatestRows(const LatestRows& other);
  LatestRows& operator=(const LatestRows& other);
  LatestRows(LatestRows&&) noexcept = default;
  LatestRows& operator=(LatestRows&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const StoredRow* find(uint32_t collection_id, ByteView pk) const;
  bool contains(const LatestKey& key) const { return find(key.collection_id, key.pk) != nullptr; }

  // The shape rows written under `info`'s current schema are stored with.
  // `info` must have a primary field with a top-level definition. Shapes
  // live as long as the map, and copies share them.
  const RowShape* shape_for(const catalog::state::CollectionInfo& info);
  // Stores a row in place of what the key held, which is handed back.
  StoredRowPtr put(uint32_t collection_id, const RowShape* shape, ByteView pk, ByteView values);
  StoredRowPtr put(uint32_t collection_id, StoredRowPtr row);
  // Takes the row out (null when the key holds none).
  StoredRowPtr take(uint32_t collection_id, ByteView pk);

  // The rows of one collection. Valid while the map is not changed.
  class Walk {
   public:
    // The next row, or null at the end (and after it).
    const StoredRow* next();

   private:
    friend class LatestRows;
    const Table* table_ = nullptr;
    size_t slot_ = 0;
  };
  Walk walk(uint32_t collection_id) const;

  // Every row with its collection id: f(uint32_t, const StoredRow&).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, table] : tables_) table.for_each([&](const StoredRow& row) { f(id, row); });
  }

  // Every row as (key, row map), built as the iterator reaches it; for the
  // few readers that want whole maps (tests, compaction).
  class const_iterator {
   public:
    using value_type = std::pair<LatestKey, record::row_value::Row>;
    value_type operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return table_ == other.table_ && slot_ == other.slot_; }

   private:
    friend class LatestRows;
    void settle();
    const Tables* tables_ = nullptr;
    Tables::const_iterator table_;
    size_t slot_ = 0;
  };
  const_iterator begin() const;
  const_iterator end() const;

  // Same keys holding equal row maps.
  bool operator==(const LatestRows& other) const;

 private:
  Tables tables_;
  std::vector<std::shared_ptr<const RowShape>> shapes_;
  std::unordered_map<uint32_t, const RowShape*> current_;  // last shape given per collection
  size_t size_ = 0;
};

}  // namespace quelm::db
