// Pull-style row sources and the row iterator of the streaming executor.
//
// A RowSource gives the keys of a query's rows one at a time; a
// QueryRowIter turns each key into a copy of its row when it is pulled.
// Sources are always owned through a std::unique_ptr, so they chain
// (LimitOp over a base source) and other executors can reuse them.
//
// Iterator contract. A source that reads LatestRows, and a QueryRowIter
// streaming over it, holds a reference into that map and a position in it:
//   - it is valid only while the database mutex is held: build it, drain it
//     and drop it within one hold;
//   - it must not outlive the LatestRows it reads, nor see it change (no
//     insert, delete, commit or rollback in between), since a change may
//     move or free the entries it points at.
// The index state is read once, when an index source is built; the source
// owns copies of the keys it will give.
//
// LatestRows is reached only through find_row (a look-up by key, giving the
// row map), find_stored_row (the stored row, for readers of single values)
// and CollectionWalk (a walk of one collection's entries). Rows are stored
// compact and their row maps built when asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "bytes.h"
#include "db/latest_rows.h"
#include "error.h"
#include "query/ast.h"
#include "record/row_value.h"

namespace quelm::query::operators {

using ast::Predicate;
using record::row_value::Row;

// A row's identity: its collection and the canonical key bytes of its
// primary key.
struct RowKey {
  uint32_t collection_id = 0;
  Bytes pk;
  bool operator==(const RowKey&) const = default;
};

// ---- reading LatestRows -----------------------------------------------------

// The row stored under (collection id, pk), or nothing.
std::optional<Row> find_row(const db::LatestRows& latest, uint32_t collection_id, ByteView pk);
// The stored row under (collection id, pk), or null; valid under the
// iterator contract above.
const db::StoredRow* find_stored_row(const db::LatestRows& latest, uint32_t collection_id, ByteView pk);

// A walk of the entries of one collection, in the map's own (unspecified)
// order. An entry's pointers stay valid until the next call of next().
//
// The map's order is unrelated to where its rows lie in memory, so a walk
// that waited for each row in turn would wait on memory at nearly every
// step; the walk asks for the next few rows ahead of time instead.
class CollectionWalk {
 public:
  // The row map of the current entry, built the first time it is read.
  class LazyRow {
   public:
    const Row& operator*() const;
    const Row* operator->() const { return &**this; }
    explicit operator bool() const { return walk_ != nullptr; }

   private:
    friend class CollectionWalk;
    const CollectionWalk* walk_ = nullptr;
  };
  struct Entry {
    const Bytes* pk = nullptr;  // null at the end of the walk
    LazyRow row;
    const db::StoredRow* stored = nullptr;
    explicit operator bool() const { return pk != nullptr; }
  };

  CollectionWalk(const db::LatestRows& latest, uint32_t collection_id);
  CollectionWalk(const CollectionWalk&) = delete;
  CollectionWalk& operator=(const CollectionWalk&) = delete;
  Entry next();
  // The next stored row, or null at the end; for a reader that needs neither
  // the row map nor a copy of the key. Valid until the next call.
  const db::StoredRow* next_stored();

 private:
  // Rows the walk has reached but not yet given, oldest at ahead_pos_; null
  // once the walk has ended (it then keeps giving null).
  static constexpr size_t AHEAD = 8;
  db::LatestRows::Walk walk_;
  std::array<const db::StoredRow*, AHEAD> ahead_{};
  size_t ahead_pos_ = 0;
  const db::StoredRow* current_ = nullptr;
  Bytes pk_;
  mutable std::optional<Row> row_;
};

// ---- sources ----------------------------------------------------------------

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The next key, nothing at the end, or an error. Once a source has given
  // the end it keeps giving it. No source of this module gives an error.
  virtual Result<std::optional<RowKey>> next_key() = 0;

 protected:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
};

// The base sources of a plan, which find their rows in LatestRows before
// they give them: next_stored hands over the stored row itself (valid until
// the next call, under the iterator contract), so a reader of a value or of
// the key needs neither a copy of the key nor a second look-up. next_key
// gives the same rows' keys; the two may be mixed, each row is given once.
class StoredRowSource : public RowSource {
 public:
  // The next row, or null at the end. Never an error.
  virtual const db::StoredRow* next_stored() = 0;
  Result<std::optional<RowKey>> next_key() final;

 protected:
  explicit StoredRowSource(uint32_t collection_id) : collection_id_(collection_id) {}
  uint32_t collection_id_;
};

// The entries of one collection whose row passes the predicate (every entry
// without one).
class ScanSource final : public StoredRowSource {
 public:
  ScanSource(const db::LatestRows& latest, uint32_t collection_id, std::optional<Predicate> predicate);
  const db::StoredRow* next_stored() override;

 private:
  std::optional<Predicate> predicate_;
  CollectionWalk walk_;
};

// What every row fetched through an index must pass: the chosen equality
// itself (index keys do not tell value kinds apart), then the residual.
struct IndexRowFilter {
  Predicate key_eq;
  std::optional<Predicate> residual;
  bool passes(const Row& row) const;
};

// Primary keys taken from an index, given in order when their row exists and
// passes the filter; the others are dropped.
class IndexKeysSource : public StoredRowSource {
 public:
  const db::StoredRow* next_stored() override;

 protected:
  IndexKeysSource(const db::LatestRows& latest, uint32_t collection_id, std::vector<Bytes> pks,
                  IndexRowFilter filter);

 private:
  IndexRowFilter filter_;
  std::vector<Bytes> pks_;
  size_t next_ = 0;
  const db::LatestRows& latest_;
};

// The key found by a unique lookup, if any; two (ascending) only when the
// lookup was on a Float64 zero and both zeros are stored.
class IndexUniqueSource final : public IndexKeysSource {
 public:
  IndexUniqueSource(const db::LatestRows& latest, uint32_t collection_id, std::vector<Bytes> pks,
                    IndexRowFilter filter)
      : IndexKeysSource(latest, collection_id, std::move(pks), std::move(filter)) {}
};

// The keys of a non-unique lookup, in ascending byte order.
class IndexNonUniqueSource final : public IndexKeysSource {
 public:
  IndexNonUniqueSource(const db::LatestRows& latest, uint32_t collection_id, std::vector<Bytes> pks,
                       IndexRowFilter filter)
      : IndexKeysSource(latest, collection_id, std::move(pks), std::move(filter)) {}
};

// At most `limit` keys of the inner source. At 0 it gives the end without
// calling the inner source; errors pass through without counting.
class LimitOp final : public RowSource {
 public:
  LimitOp(std::unique_ptr<RowSource> inner, uint64_t limit);
  Result<std::optional<RowKey>> next_key() override;

 private:
  std::unique_ptr<RowSource> inner_;
  uint64_t remaining_;
};

// ---- the row iterator -------------------------------------------------------

class QueryRowIter {
 public:
  // An owned list of rows, handed out as copies from a position.
  struct Materialized {
    std::vector<Row> rows;
    size_t position = 0;
  };
  // Rows looked up in `latest` as the source gives their keys; a key
  // without a row is skipped.
  struct Streaming {
    const db::LatestRows* latest;
    std::unique_ptr<RowSource> source;
  };

  static QueryRowIter materialized(std::vector<Row> rows);
  static QueryRowIter streaming(const db::LatestRows& latest, std::unique_ptr<RowSource> source);

  // The next row (a copy), nothing at the end (and on every later call), or
  // an error of the source.
  Result<std::optional<Row>> next();
  // The streaming form only: the next key of its source, its row not looked
  // up, for a caller that keeps keys and finds their rows later (under the
  // same contract). The materialised form holds rows without keys; asking
  // it is a broken invariant.
  Result<std::optional<RowKey>> next_key();

  bool is_streaming() const { return std::holds_alternative<Streaming>(state_); }
  const std::variant<Materialized, Streaming>& state() const { return state_; }

 private:
  explicit QueryRowIter(std::variant<Materialized, Streaming> state) : state_(std::move(state)) {}
  std::variant<Materialized, Streaming> state_;
};

}  // namespace quelm::query::operators
