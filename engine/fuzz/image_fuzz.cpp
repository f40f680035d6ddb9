// A whole database image, opened from bytes after the checksums of whatever
// parses as segments are made to match, so that mutations reach the payload
// decoders, recovery and replay. What opens is read, written in transactions
// and on its own, and opened again from its new bytes: the reopened database
// must hold exactly the state the first one ended with, and a compacted
// image of it the same collections and rows.
//
// Write errors are expected (a crafted schema may refuse every row); what
// counts is that nothing crashes and that what was committed reads back.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/database.h"
#include "db/open.h"
#include "fuzz_support.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "storage.h"

namespace {

using namespace quelm;
using db::Database;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using schema::FieldDef;
using schema::Type;
using K = schema::Type::Kind;

struct Keyed {
  catalog::CollectionId collection = 0;
  Bytes key;
  ScalarValue pk;
  Row row;
  // The key is of the primary field's declared type. That of a row written
  // before a forced bump changed the type is not: get refuses it as a key
  // of the wrong kind, and an index rebuild passes the row over.
  bool of_declared_type = false;
};

// The rows whose collection has a primary field, in key order, so that the
// same image is always written the same way.
std::vector<Keyed> keyed_rows(const Database& db) {
  std::vector<Keyed> out;
  for (const auto& [key, row] : db.latest()) {
    const auto* info = db.catalog().get(key.collection_id);
    if (!info || !info->primary_field) continue;
    auto pk = row.find(*info->primary_field);
    if (pk == row.end() || !pk->second.as_scalar()) continue;
    const FieldDef* pk_def = schema::find_top_level_field(info->fields, *info->primary_field);
    const ScalarValue value = *pk->second.as_scalar();
    out.push_back(Keyed{key.collection_id, key.pk, value, row, pk_def && value.tag() == pk_def->type.tag()});
  }
  std::sort(out.begin(), out.end(),
            [](const Keyed& a, const Keyed& b) { return std::tie(a.collection, a.key) < std::tie(b.collection, b.key); });
  return out;
}

void expect_rows_readable(const Database& db) {
  for (const Keyed& k : keyed_rows(db)) {
    const auto got = db.get(k.collection, k.pk);
    if (!k.of_declared_type) {
      fuzz::require(!got, "a key of a former primary-key type is refused");
      continue;
    }
    fuzz::require_ok(got, "a stored row can be read");
    std::string want_bytes, got_bytes;
    fuzz::put_row_value(want_bytes, RowValue::object(k.row));
    if (*got) fuzz::put_row_value(got_bytes, RowValue::object(**got));
    fuzz::require(got->has_value() && got_bytes == want_bytes, "get returns the stored row");
  }
}

// After a rebuild, every index of the collection answers a lookup of each
// row's indexed value with that row's key; rows whose key is not of the
// primary field's declared type are passed over by the rebuild.
void expect_indexes_answer(const Database& db, catalog::CollectionId collection) {
  const auto* info = db.catalog().get(collection);
  for (const Keyed& k : keyed_rows(db)) {
    if (k.collection != collection || !k.of_declared_type) continue;
    for (const schema::IndexDef& def : info->indexes) {
      const std::optional<ScalarValue> value = db::scalar_at_path(k.row, def.path.segments());
      if (!value) continue;
      const Bytes key = value->canonical_key_bytes();
      bool found = false;
      if (def.kind == schema::IndexKind::Unique) {
        found = db.indexes().unique_lookup(collection, def.name, key) == k.key;
      } else if (const auto pks = db.indexes().non_unique_lookup(collection, def.name, key)) {
        found = std::find(pks->begin(), pks->end(), k.key) != pks->end();
      }
      fuzz::require(found, "a rebuilt index answers for every row", def.name);
    }
  }
}

FieldDef top(std::string name, Type type) { return FieldDef{schema::FieldPath::single(std::move(name)), std::move(type), {}}; }

// A transaction of deletes and inserts rolled back; rows of the image
// deleted and written again, inside a transaction and on their own; a collection of the test's own with a zero-width list, rows
// and a rolled-back transaction; a schema version with an added field, a
// backfill and an index rebuild on the image's first keyed collection.
void write_some(Database& db) {
  const std::vector<Keyed> rows = keyed_rows(db);
  const size_t n = std::min<size_t>(rows.size(), 3);

  const fuzz::StatePicture before = fuzz::picture_of(db);
  if (db.begin_transaction()) {
    for (size_t i = 0; i < n; ++i) (void)db.delete_row(rows[i].collection, rows[i].pk);
    if (n > 0) (void)db.insert(rows[0].collection, rows[0].row);
    db.rollback();
  }
  fuzz::require_same(fuzz::picture_of(db), before, "a rolled-back transaction changes nothing");

  if (db.begin_transaction()) {
    for (size_t i = 0; i < n; ++i) {
      (void)db.delete_row(rows[i].collection, rows[i].pk);
      (void)db.insert(rows[i].collection, rows[i].row);
    }
    (void)db.commit_txn_staging();
  }
  for (size_t i = 0; i < n; ++i) (void)db.insert(rows[i].collection, rows[i].row);
  if (n > 0) (void)db.delete_row(rows[0].collection, rows[0].pk);

  const auto probe = db.register_collection_with_indexes(
      "fuzz probe",
      {top("id", Type(K::Int64)), top("tag", Type(K::String)), top("empties", Type::list(Type::object({}))),
       top("note", Type::optional(Type(K::String)))},
      {schema::IndexDef{"by_tag", schema::FieldPath::single("tag"), schema::IndexKind::Unique}}, "id");
  if (probe) {
    auto row = [](int64_t id, std::string tag, size_t empties, RowValue note) {
      return Row{{"id", RowValue::from_scalar(ScalarValue::of_i64(id))},
                 {"tag", RowValue::from_scalar(ScalarValue::of_string(std::move(tag)))},
                 {"empties", RowValue::list(record::row_value::List(empties, RowValue::object({})))},
                 {"note", std::move(note)}};
    };
    const auto id = probe->first;
    (void)db.insert(id, row(1, "a", 2, RowValue::none()));
    (void)db.insert(id, row(2, "b", 0, RowValue::from_scalar(ScalarValue::of_string("x"))));
    (void)db.insert(id, row(3, "a", 0, RowValue::none()));  // unique violation
    (void)db.delete_row(id, ScalarValue::of_i64(1));
    if (db.begin_transaction()) {
      (void)db.insert(id, row(4, "d", 1, RowValue::none()));
      db.rollback();
    }
  }

  if (n > 0) {
    const auto* info = db.catalog().get(rows[0].collection);
    std::vector<FieldDef> fields = info->fields;
    const std::vector<schema::IndexDef> indexes = info->indexes;
    fields.push_back(top("fuzz extra", Type::optional(Type(K::String))));
    if (db.register_schema_version_with_indexes(rows[0].collection, fields, indexes)) {
      (void)db.backfill_top_level_field_with_value(rows[0].collection, "fuzz extra",
                                                   RowValue::from_scalar(ScalarValue::of_string("v")));
    }
    if (db.rebuild_indexes_for_collection(rows[0].collection)) expect_indexes_answer(db, rows[0].collection);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes image(data, data + size);
  fuzz::fix_checksums(image);
  auto opened = Database::from_snapshot_bytes(image);
  if (!opened) return 0;
  Database db = std::move(*opened);

  // A strict open refuses to repair, but what it opens is what the ordinary
  // open rebuilds.
  auto strict = db::open::open_with_store(std::string(db::MEMORY_PATH),
                                          std::make_unique<storage::VecStore>(std::move(image)), true);
  if (strict) fuzz::require_same(fuzz::picture_of(*strict), fuzz::picture_of(db), "a strict open agrees");

  expect_rows_readable(db);
  write_some(db);
  expect_rows_readable(db);

  const fuzz::StatePicture state = fuzz::picture_of(db);
  auto reopened = Database::from_snapshot_bytes(db.snapshot_bytes());
  fuzz::require_ok(reopened, "a database reopens after its writes");
  fuzz::require_same(fuzz::picture_of(*reopened), state, "a reopened database holds what was committed");

  // Compaction may refuse a state (a collection without primary field, a row
  // that no longer meets its schema); what it writes must open and hold the
  // same collections and rows. Index entries are derived afresh there, rows
  // are written afresh, with None in optional fields they lacked, and
  // collections registered afresh, under their names trimmed.
  if (auto compacted = db.compacted_image()) {
    auto from_compacted = Database::from_snapshot_bytes(std::move(*compacted));
    fuzz::require_ok(from_compacted, "a compacted image opens");
    fuzz::require_same(fuzz::picture_of(*from_compacted, true), fuzz::picture_of(db, true),
                       "a compacted image holds the same state", false);
  }
  return 0;
}
