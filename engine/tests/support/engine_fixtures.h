// Databases, rows and log readers for tests that drive the engine database.
//
// Values and definitions are spelled short (i64(5), unique("u", "name")), a
// database that fails to open ends the test binary at once (nothing useful
// can follow), and the log readers decode what a call appended so a test can
// state the frame it expects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "db/database.h"
#include "error.h"
#include "index.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "segments/header.h"
#include "support/log_builder.h"  // field(), create_collection() and the raw log builder

namespace quelm::testing {

// ---- values -----------------------------------------------------------------

record::row_value::RowValue i64(int64_t v);
record::row_value::RowValue text(std::string s);
record::row_value::RowValue obj(record::row_value::Object o);
// Canonical key bytes, as index entries and the latest-rows map hold them.
Bytes key_of(int64_t v);
Bytes key_of(const std::string& s);
// Unsigned byte order, a string before its extensions, compared byte by byte:
// the order of the models' key maps and sorted keys, without the engine's own
// compare.
struct ByteLess {
  bool operator()(const Bytes& a, const Bytes& b) const;
};

// ---- definitions ----------------------------------------------------------------

inline const schema::Type I64{schema::Type::Kind::Int64};
inline const schema::Type STR{schema::Type::Kind::String};

schema::FieldPath path(std::vector<std::string> segments);
schema::IndexDef index_def(std::string name, std::vector<std::string> segments, schema::IndexKind kind);
schema::IndexDef unique(std::string name, std::string field);
schema::IndexDef non_unique(std::string name, std::string field);

// ---- databases ------------------------------------------------------------------

// The database, or the test binary ends with the error.
db::Database must(Result<db::Database> db);
db::Database memory_db();
// The state a later open rebuilds from this in-memory database's image.
db::Database reopen(const db::Database& db);
// Collection 1, "old", with no primary field: only an old catalog record can
// make one, so it is written as a raw frame and picked up by replay.
db::Database keyless_collection_db();

uint64_t store_len(const db::Database& db);
// The row stored under an Int64 primary key; a failed get fails the test.
std::optional<record::row_value::Row> fetch(const db::Database& db, uint32_t collection, int64_t id);

// Notes the store length and transaction id, to show that a refused call
// wrote nothing and took no id.
struct Untouched {
  const db::Database& db;
  uint64_t len = store_len(db);
  uint64_t txn = db.next_txn_id();
  void check() const;
};

// ---- the log --------------------------------------------------------------------

struct Seg {
  segments::header::SegmentType type;
  Bytes payload;
};
// The segments from `from` to the end of the store, with their payloads.
std::vector<Seg> segments_since(const db::Database& db, uint64_t from);
std::vector<segments::header::SegmentType> types(const std::vector<Seg>& segs);
std::vector<segments::header::SegmentType> types_since(const db::Database& db, uint64_t from);
std::vector<Bytes> payloads_since(const db::Database& db, uint64_t from, segments::header::SegmentType type);
// The types queued in the open transaction.
std::vector<segments::header::SegmentType> pending_types(const db::Database& db);

// ---- whole states ---------------------------------------------------------------

// Every entry of every index the catalog defines, in a fixed order.
std::vector<index::IndexEntry> all_index_entries(const db::Database& db);
// Same collections, ids, latest rows and index entries.
void expect_same_state(const db::Database& got, const db::Database& want);

// ---- files ----------------------------------------------------------------------

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& path() const { return dir_; }
  // The names in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path dir_;
};

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
db::Database open_db(const std::filesystem::path& path);

}  // namespace quelm::testing
