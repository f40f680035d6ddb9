#include "support/sample_images.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "checksum.h"
#include "db/database.h"
#include "file_format.h"
#include "index.h"
#include "record/payload_v2.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "superblock.h"
#include "support/log_builder.h"

namespace quelm::testing {

namespace {

using db::Database;
using record::payload_v2::RecordOp;
using record::row_value::List;
using record::row_value::Object;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using schema::FieldDef;
using schema::IndexDef;
using schema::IndexKind;
using schema::Type;
using K = schema::Type::Kind;
using SegmentType = segments::header::SegmentType;

// A step that must succeed: the images are fixtures, so a failure is a
// fault of this file or of the engine, and nothing useful can follow.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::logic_error(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) throw std::logic_error(std::string(what) + ": " + s.error().text());
}

RowValue scalar(ScalarValue s) { return RowValue::from_scalar(std::move(s)); }
RowValue i64(int64_t v) { return scalar(ScalarValue::of_i64(v)); }
RowValue str(std::string s) { return scalar(ScalarValue::of_string(std::move(s))); }

IndexDef index_on(std::string name, std::string field, IndexKind kind) {
  return IndexDef{std::move(name), schema::FieldPath::single(std::move(field)), kind};
}

Database new_db() { return must(Database::open_in_memory(), "open in memory"); }
Bytes image_of(Database db) { return std::move(db).into_snapshot_bytes(); }

// ---- written through the engine -----------------------------------------------

// Users keyed by id with a unique and a non-unique index; rows inserted,
// replaced and deleted, one transaction committed and one rolled back.
Database users_db() {
  Database db = new_db();
  const std::vector<FieldDef> fields = {field("id", K::Int64), field("name", K::String), field("team", K::String)};
  const auto id = must(db.register_collection_with_indexes(
                           "users", fields,
                           {index_on("by_name", "name", IndexKind::Unique), index_on("by_team", "team", IndexKind::NonUnique)},
                           "id"),
                       "register users")
                      .first;
  auto user = [](int64_t n, std::string name, std::string team) {
    return Row{{"id", i64(n)}, {"name", str(std::move(name))}, {"team", str(std::move(team))}};
  };
  must(db.insert(id, user(1, "ann", "red")), "insert ann");
  must(db.insert(id, user(2, "bob", "red")), "insert bob");
  must(db.insert(id, user(3, "cy", "blue")), "insert cy");
  must(db.insert(id, user(2, "bobby", "blue")), "replace bob");
  must(db.delete_row(id, ScalarValue::of_i64(3)), "delete cy");
  must(db.begin_transaction(), "begin");
  must(db.insert(id, user(4, "dee", "green")), "insert dee");
  must(db.insert(id, user(5, "eve", "green")), "insert eve");
  must(db.delete_row(id, ScalarValue::of_i64(1)), "delete ann");
  must(db.commit_txn_staging(), "commit");
  must(db.begin_transaction(), "begin");
  must(db.insert(id, user(6, "fay", "red")), "insert fay");
  db.rollback();
  return db;
}

Type optional(Type t) { return Type::optional(std::move(t)); }
Type list(Type t) { return Type::list(std::move(t)); }

// One field of every type, nested ones included, and a list of objects
// without fields, whose elements take no bytes at all.
std::vector<FieldDef> every_type_fields() {
  return {
      field("key", K::String),
      field("flag", K::Bool),
      field("count", K::Int64),
      field("size", K::Uint64),
      field("ratio", K::Float64),
      field("blob", K::Bytes),
      field("ident", K::Uuid),
      field("at", K::Timestamp),
      field("maybe", optional(Type(K::Int64))),
      field("deep", optional(optional(Type(K::String)))),
      field("tags", list(Type(K::String))),
      field("empties", list(Type::object({}))),
      field("point", Type::object({field("x", K::Float64), field("labels", list(Type(K::String)))})),
      field("colour", Type::enumeration({"red", "green"})),
  };
}

Row every_type_row(std::string key, int64_t n, bool with_optionals) {
  record::scalar::Uuid uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(n * 16 + static_cast<int64_t>(i));
  List tags;
  for (int64_t i = 0; i < n; ++i) tags.push_back(str(concat("t", i)));
  List empties(static_cast<size_t>(n), RowValue::object({}));
  const double ratio = n == 0 ? -0.0 : n == 1 ? std::numeric_limits<double>::quiet_NaN() : 1.0 / static_cast<double>(n);
  return Row{
      {"key", str(std::move(key))},
      {"flag", scalar(ScalarValue::of_bool(n % 2 == 1))},
      {"count", i64(-n)},
      {"size", scalar(ScalarValue::of_u64(std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(n)))},
      {"ratio", scalar(ScalarValue::of_f64(ratio))},
      {"blob", scalar(ScalarValue::of_bytes(Bytes{0, 0xFF, static_cast<uint8_t>(n)}))},
      {"ident", scalar(ScalarValue::of_uuid(uuid))},
      {"at", scalar(ScalarValue::of_timestamp(1'700'000'000 + n))},
      {"maybe", with_optionals ? i64(n) : RowValue::none()},
      {"deep", with_optionals ? str("inner") : RowValue::none()},
      {"tags", RowValue::list(std::move(tags))},
      {"empties", RowValue::list(std::move(empties))},
      {"point", RowValue::object(Object{{"x", scalar(ScalarValue::of_f64(1.5 * static_cast<double>(n)))},
                                        {"labels", RowValue::list({str("a"), str("b")})}})},
      {"colour", str(n % 2 == 0 ? "red" : "green")},
  };
}

// Collections keyed by each primitive type but Float64, with every field
// type among the values.
Database every_type_db() {
  Database db = new_db();
  const auto things = must(db.register_collection_with_indexes(
                               "things", every_type_fields(),
                               {index_on("by_count", "count", IndexKind::Unique),
                                index_on("by_colour", "colour", IndexKind::NonUnique),
                                index_on("by_maybe", "maybe", IndexKind::NonUnique)},
                               "key"),
                           "register things")
                          .first;
  for (int64_t n = 0; n < 4; ++n) must(db.insert(things, every_type_row(concat("k", n), n, n % 2 == 0)), "insert thing");

  const std::vector<std::pair<K, ScalarValue>> keys = {
      {K::Bool, ScalarValue::of_bool(true)},
      {K::Uint64, ScalarValue::of_u64(7)},
      {K::Bytes, ScalarValue::of_bytes(Bytes{1, 2, 3})},
      {K::Uuid, ScalarValue::of_uuid(record::scalar::Uuid{9})},
      {K::Timestamp, ScalarValue::of_timestamp(-5)},
  };
  for (const auto& [kind, pk] : keys) {
    const std::string name = concat("keyed_", static_cast<int>(kind));
    const auto id = must(db.register_collection_with_indexes(name, {field("pk", kind), field("note", optional(Type(K::String)))},
                                                             {index_on("by_note", "note", IndexKind::NonUnique)}, "pk"),
                         "register keyed")
                        .first;
    must(db.insert(id, Row{{"pk", scalar(pk)}, {"note", str(name)}}), "insert keyed");
  }
  return db;
}

// A collection taken to version 3: an added optional field (classified), a
// forced bump that adds an index, a backfill and an index rebuild.
Database versions_db() {
  Database db = new_db();
  std::vector<FieldDef> fields = {field("sku", K::String), field("qty", K::Int64)};
  const auto id = must(db.register_collection_with_indexes("stock", fields, {}, "sku"), "register stock").first;
  must(db.insert(id, Row{{"sku", str("a1")}, {"qty", i64(3)}}), "insert a1");
  fields.push_back(field("bin", optional(Type(K::String))));
  must(db.register_schema_version_with_indexes(id, fields, {}), "version 2");
  must(db.insert(id, Row{{"sku", str("b2")}, {"qty", i64(4)}, {"bin", str("x")}}), "insert b2");
  must(db.register_schema_version_with_indexes_force(id, fields, {index_on("by_qty", "qty", IndexKind::NonUnique)}),
       "version 3");
  must(db.backfill_top_level_field_with_value(id, "bin", str("y")), "backfill");
  must(db.rebuild_indexes_for_collection(id), "rebuild");
  return db;
}

// ---- assembled byte by byte ---------------------------------------------------

const std::vector<FieldDef>& legacy_fields() {
  static const std::vector<FieldDef> fields = {field("id", K::Int64), field("name", K::String)};
  return fields;
}

Bytes legacy_record(uint32_t collection, int64_t id, const std::string& name, RecordOp op = RecordOp::Insert) {
  return record_payload(collection, 1, op, ScalarValue::of_i64(id), Type(K::Int64),
                        {{legacy_fields()[1], str(name)}});
}

// The same payload as version 1: for primitive fields only the version
// differs.
Bytes as_record_v1(Bytes payload) {
  payload[0] = 1;
  return payload;
}

// A log of an older minor as older versions wrote it: data segments outside
// frames, catalog payloads of versions 1 to 3, record and index payloads of
// version 1, and transaction markers, which mean nothing below minor 6.
Bytes legacy_image(uint16_t minor) {
  LogBuilder log(minor);
  log.segment(SegmentType::Catalog, catalog_payload_of_version(create_collection(1, "plain", legacy_fields(), {}, std::nullopt), 1));
  log.segment(SegmentType::Catalog, catalog_payload_of_version(create_collection(2, "keyed", legacy_fields(), {}, "id"), 2));
  std::vector<FieldDef> checked = legacy_fields();
  checked[1].constraints = {schema::Constraint::min_length(1), schema::Constraint::regex("^[a-z]+$")};
  log.segment(SegmentType::Catalog,
              catalog_payload_of_version(create_collection(3, "checked", checked, {}, "id"), 3));
  log.record(legacy_record(1, 1, "skipped"));
  log.record(as_record_v1(legacy_record(2, 1, "one")));
  log.segment(SegmentType::Index, index_payload_v1({index_entry(2, "by_name", IndexKind::Unique, index::IndexOp::Insert,
                                                                ScalarValue::of_string("one").canonical_key_bytes(),
                                                                ScalarValue::of_i64(1).canonical_key_bytes())}));
  log.publish();
  log.begin(1);
  log.record(legacy_record(3, 7, "seven"));
  log.commit(1);
  log.abort(2);
  log.record(as_record_v1(legacy_record(2, 2, "two")));
  log.record(legacy_record(2, 1, "", RecordOp::Delete));
  log.begin(3);
  log.segment(SegmentType::Catalog, catalog_payload_of_version(new_schema_version(2, 2, legacy_fields()), 3));
  log.publish();
  return log.bytes();
}

// Minor 6 with what the engine never writes but reads: an aborted frame, a
// Temp segment left by an interrupted sort, a manifest between frames.
Bytes framed_extras_image() {
  LogBuilder log(6);
  log.frame(1, {{SegmentType::Catalog, create_items_payload({index_on("by_name", "name", IndexKind::Unique)})}});
  log.frame(2, {{SegmentType::Index, index::encode_index_payload({index_entry(
                                         1, "by_name", IndexKind::Unique, index::IndexOp::Insert,
                                         ScalarValue::of_string("n1").canonical_key_bytes(),
                                         ScalarValue::of_i64(1).canonical_key_bytes())})},
                {SegmentType::Record, insert_item_payload(1, "n1")}});
  log.begin(3);
  log.record(insert_item_payload(2, "n2"));
  log.abort(3);
  log.segment(SegmentType::Temp, Bytes{1, 2, 3, 4});
  log.frame(4, {{SegmentType::Record, insert_item_payload(3, "n3")}});
  return log.bytes();
}

// A checkpoint that holds the items collection and row 7, which no frame
// holds, and replays the log from the frame of row 8 after it.
Bytes checkpoint_image() {
  LogBuilder log(6);
  const Bytes index = index::encode_index_payload(
      {index_entry(1, "by_name", IndexKind::Unique, index::IndexOp::Insert, ScalarValue::of_string("n7").canonical_key_bytes(),
                   ScalarValue::of_i64(7).canonical_key_bytes())});
  const Bytes items = create_items_payload({index_on("by_name", "name", IndexKind::Unique)});
  log.frame(1, {{SegmentType::Catalog, items}});
  // replay_from is the end of the checkpoint segment, whose length does not
  // depend on replay_from.
  const Bytes probe = checkpoint_payload(0, {items}, {insert_item_payload(7, "n7")}, index);
  const Bytes payload = checkpoint_payload(log.size() + 32 + probe.size(), {items}, {insert_item_payload(7, "n7")}, index);
  const uint64_t at = log.segment(SegmentType::Checkpoint, payload);
  log.frame(2, {{SegmentType::Record, insert_item_payload(8, "n8")}});
  log.publish_with_checkpoint(at, static_cast<uint32_t>(payload.size()));
  return log.bytes();
}

// Both superblock slots rewritten as version 0 (no checkpoint fields, the
// checksum over bytes 0 to 31), as the oldest files hold them.
Bytes with_v0_superblocks(Bytes image) {
  for (uint64_t at : {file_format::SUPERBLOCK_A_OFFSET, file_format::SUPERBLOCK_B_OFFSET}) {
    uint8_t* slot = image.data() + at;
    set_u16(slot + 4, 0);
    std::fill(slot + 32, slot + superblock::SUPERBLOCK_LEN, uint8_t{0});
    set_u32(slot + 32, checksum::crc32c(ByteView(slot, 32)));
  }
  return image;
}

// A crash in the middle of a commit: the frame's TxnBegin and its first data
// segment reached the file, the second only in part.
Bytes torn_tail_image(Bytes image) {
  LogBuilder log;
  const uint64_t from = log.size();
  log.begin(99);
  log.record(insert_item_payload(9, "n9"));
  log.record(insert_item_payload(10, "n10"));
  Bytes tail(log.bytes().begin() + static_cast<std::ptrdiff_t>(from), log.bytes().end() - 5);
  put_bytes(image, tail);
  return image;
}

Bytes header_only_v0_2() {
  file_format::FileHeader header;
  header.format_minor = 2;
  const auto bytes = header.encode();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

std::vector<SampleImage> sample_images() {
  std::vector<SampleImage> out;
  out.push_back({"new", image_of(new_db())});
  out.push_back({"users", image_of(users_db())});
  out.push_back({"every_type", image_of(every_type_db())});
  Database versions = versions_db();
  out.push_back({"compacted", must(versions.compacted_image(), "compact")});
  out.push_back({"versions", image_of(std::move(versions))});
  for (uint16_t minor : {3, 4, 5}) out.push_back({concat("legacy_minor_", minor), legacy_image(minor)});
  out.push_back({"legacy_v0_superblocks", with_v0_superblocks(legacy_image(3))});
  out.push_back({"header_only_0_2", header_only_v0_2()});
  out.push_back({"framed_extras", framed_extras_image()});
  out.push_back({"checkpoint", checkpoint_image()});
  out.push_back({"torn_tail", torn_tail_image(framed_extras_image())});
  return out;
}

}  // namespace quelm::testing
