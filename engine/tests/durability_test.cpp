// Crash and failure sweeps over a workload of autocommit writes and
// multi-write transactions.
//
// The workload runs once without faults to count its writes and syncs, then
// once per write and per sync with a fault aimed there:
//   crash      the process dies at that point (the write torn in one of
//              several ways); the image is reopened as the process left it
//              and as a power loss leaves it (unsynced bytes forgotten)
//   transient  that one call fails and the store carries on; the database
//              must stay as before the failed write and keep working
// Every reopened image must open, hold every commit that returned success,
// nothing of a commit never made, and the one in flight whole or not at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/codec.h"
#include "db/database.h"
#include "db/open.h"
#include "file_format.h"
#include "index.h"
#include "publish.h"
#include "record/payload_v2.h"
#include "segments/writer.h"
#include "support/fault_store.h"

namespace quelm {
namespace {

using db::Database;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using schema::FieldDef;
using schema::FieldPath;
using schema::IndexDef;
using schema::IndexKind;
using schema::Type;
using segments::header::SegmentType;
using testing::FaultPlan;
using testing::FaultStore;

// ---------------------------------------------------------------------------
// The model: what a reader of the database sees.

struct Model {
  std::vector<std::string> collections;
  std::map<int64_t, std::string> items;  // id -> name
  bool operator==(const Model&) const = default;
};

std::string describe(const Model& m) {
  std::string out = "collections {";
  for (const std::string& c : m.collections) out += " " + c;
  out += " } items {";
  for (const auto& [id, name] : m.items) out += concat(" ", id, ":", name);
  return out + " }";
}

// Every id and name the workload ever uses; a reader must find exactly the
// rows and index keys of the model among them and nothing else.
const std::vector<int64_t> kIds = {1, 2, 3, 4, 5, 6, 7, 8, 10, 100};
const std::vector<std::string> kNames = {"a", "b", "c", "d", "f", "g", "b2", "x", "z"};

FieldDef field(const char* name, Type::Kind kind) { return FieldDef{FieldPath::single(name), Type(kind), {}}; }

std::vector<FieldDef> item_fields() { return {field("id", Type::Kind::Int64), field("name", Type::Kind::String)}; }
std::vector<IndexDef> item_indexes() { return {IndexDef{"by_name", FieldPath::single("name"), IndexKind::Unique}}; }

Row item(int64_t id, const std::string& name) {
  Row row;
  row.emplace("id", RowValue::from_scalar(ScalarValue::of_i64(id)));
  row.emplace("name", RowValue::from_scalar(ScalarValue::of_string(name)));
  return row;
}

// The model of `db`, or a text saying how its state is inconsistent.
std::variant<Model, std::string> read_model(const Database& db) {
  Model m;
  m.collections = db.catalog().collection_names();
  const std::optional<catalog::CollectionId> items = db.catalog().lookup_name("items");
  if (!items) return std::string("no items collection");
  for (int64_t id : kIds) {
    Result<std::optional<Row>> row = db.get(*items, ScalarValue::of_i64(id));
    if (!row) return "get failed: " + row.error().text();
    if (*row) m.items[id] = std::get<std::string>((*row)->at("name").v);
  }
  if (db.latest().size() != m.items.size()) return concat("latest holds ", db.latest().size(), " rows");
  for (const std::string& name : kNames) {
    std::optional<Bytes> expected;
    for (const auto& [id, n] : m.items) {
      if (n == name) expected = ScalarValue::of_i64(id).canonical_key_bytes();
    }
    if (db.indexes().unique_lookup(*items, "by_name", ScalarValue::of_string(name).canonical_key_bytes()) != expected) {
      return "index entry of \"" + name + "\" does not match the rows";
    }
  }
  return m;
}

// ---------------------------------------------------------------------------
// The workload: each step is one commit (or, once, a discarded transaction).

struct Step {
  const char* name;
  std::function<Status(Database&)> run;
  std::function<void(Model&)> apply;
};

catalog::CollectionId items_id(const Database& db) { return db.catalog().lookup_name("items").value(); }

// Runs `ops` as one transaction; a failing op discards it, as the caller of
// the engine does.
Status in_transaction(Database& db, const std::function<Status(Database&)>& ops) {
  QUELM_TRY_VOID(db.begin_transaction());
  Status done = ops(db);
  if (!done) {
    db.rollback();
    return done;
  }
  return db.commit_txn_staging();
}

const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      {"insert 1", [](Database& db) { return db.insert(items_id(db), item(1, "a")); },
       [](Model& m) { m.items[1] = "a"; }},
      {"register tags",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.register_collection_with_indexes(
             "tags", {field("id", Type::Kind::Int64), field("label", Type::Kind::String)}, {}, "id"));
         return {};
       },
       [](Model& m) {
         m.collections.push_back("tags");
         std::sort(m.collections.begin(), m.collections.end());
       }},
      {"transaction: insert 2 and 3, delete 1",
       [](Database& db) {
         return in_transaction(db, [](Database& d) -> Status {
           const auto id = items_id(d);
           QUELM_TRY_VOID(d.insert(id, item(2, "b")));
           QUELM_TRY_VOID(d.insert(id, item(3, "c")));
           return d.delete_row(id, ScalarValue::of_i64(1));
         });
       },
       [](Model& m) {
         m.items[2] = "b";
         m.items[3] = "c";
         m.items.erase(1);
       }},
      {"replace 2", [](Database& db) { return db.insert(items_id(db), item(2, "b2")); },
       [](Model& m) { m.items[2] = "b2"; }},
      {"transaction: insert 4, insert 5 under the freed name",
       [](Database& db) {
         return in_transaction(db, [](Database& d) -> Status {
           QUELM_TRY_VOID(d.insert(items_id(d), item(4, "d")));
           return d.insert(items_id(d), item(5, "a"));
         });
       },
       [](Model& m) {
         m.items[4] = "d";
         m.items[5] = "a";
       }},
      {"transaction discarded",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.begin_transaction());
         Status r = db.insert(items_id(db), item(6, "f"));
         db.rollback();
         return r;
       },
       [](Model&) {}},
      {"delete 3", [](Database& db) { return db.delete_row(items_id(db), ScalarValue::of_i64(3)); },
       [](Model& m) { m.items.erase(3); }},
      {"transaction: insert 7, delete 2, insert 8 under its name",
       [](Database& db) {
         return in_transaction(db, [](Database& d) -> Status {
           const auto id = items_id(d);
           QUELM_TRY_VOID(d.insert(id, item(7, "g")));
           QUELM_TRY_VOID(d.delete_row(id, ScalarValue::of_i64(2)));
           return d.insert(id, item(8, "b2"));
         });
       },
       [](Model& m) {
         m.items[7] = "g";
         m.items.erase(2);
         m.items[8] = "b2";
       }},
  };
  return steps;
}

// The commit made after a failure or a reopen, to show writing goes on.
Status follow_up(Database& db) { return db.insert(items_id(db), item(100, "z")); }
void apply_follow_up(Model& m) { m.items[100] = "z"; }

// ---------------------------------------------------------------------------
// Starting images.

struct Start {
  const char* name;
  Bytes image;
  Model model;
};

// A new file with the items collection, written through the engine.
Start fresh_start() {
  Database db = Database::open_in_memory().value();
  EXPECT_TRUE(db.register_collection_with_indexes("items", item_fields(), item_indexes(), "id"));
  return {"new minor-6 file", db.snapshot_bytes(), Model{{"items"}, {}}};
}

// A minor-3 file as an older writer left it: data segments outside any
// frame. The workload raises it to 5 (first insert) and 6 (first commit).
Start minor3_start() {
  storage::VecStore store;
  file_format::FileHeader header;
  header.format_minor = 3;
  EXPECT_TRUE(store.write_all_at(0, header.encode()));
  EXPECT_TRUE(db::open::init_superblocks(store));

  catalog::codec::CatalogRecordWire::CreateCollection create;
  create.collection_id = 1;
  create.name = "items";
  create.schema_version = 1;
  create.fields = item_fields();
  create.indexes = item_indexes();
  create.primary_field = "id";
  const RowValue name = RowValue::from_scalar(ScalarValue::of_string("x"));
  const FieldDef name_def = item_fields()[1];
  const Bytes record = record::payload_v2::encode_record_payload_v2_op(
                           1, 1, static_cast<uint8_t>(record::payload_v2::RecordOp::Insert), ScalarValue::of_i64(10),
                           Type(Type::Kind::Int64), {{&name_def, &name}})
                           .value();
  const Bytes index = index::encode_index_payload({index::IndexEntry{
      1, "by_name", IndexKind::Unique, index::IndexOp::Insert, ScalarValue::of_string("x").canonical_key_bytes(),
      ScalarValue::of_i64(10).canonical_key_bytes()}});

  segments::writer::SegmentWriter writer(store, file_format::LOG_START);
  EXPECT_TRUE(writer.append({SegmentType::Catalog, 0, 0},
                            catalog::codec::encode_catalog_payload(catalog::codec::CatalogRecordWire(create))));
  EXPECT_TRUE(writer.append({SegmentType::Record, 0, 0}, record));
  EXPECT_TRUE(writer.append({SegmentType::Index, 0, 0}, index));
  EXPECT_TRUE(publish::append_manifest_and_publish_with_checkpoint(store, file_format::LOG_START, std::nullopt));
  return {"minor-3 file with unframed data", store.take_bytes(), Model{{"items"}, {{10, "x"}}}};
}

// The model before the workload and after each of its steps.
std::vector<Model> expected_models(const Model& start) {
  std::vector<Model> out = {start};
  for (const Step& s : workload()) {
    Model next = out.back();
    s.apply(next);
    out.push_back(next);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Running and checking.

Result<Database> open_image(const Bytes& image) {
  return db::open::open_with_store(":memory:", std::make_unique<storage::VecStore>(image), false);
}

struct WorkloadRun {
  size_t committed = 0;  // steps that returned success before the first failure
  bool failed = false;
  std::optional<Database> db;  // still open after the run
};

// Opens `start` on a FaultStore armed with `plan` (armed after the open, so
// the open itself is never the target) and runs the workload up to its first
// failing step.
WorkloadRun run_workload(FaultStore& view, std::unique_ptr<FaultStore> store, const FaultPlan& plan) {
  WorkloadRun run;
  Result<Database> db = db::open::open_with_store("crash.qdb", std::move(store), false);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return run;
  view.reset_counters();
  if (plan.op != FaultPlan::Op::None) view.arm(plan);
  for (const Step& s : workload()) {
    if (!s.run(*db)) {
      run.failed = true;
      break;
    }
    ++run.committed;
  }
  run.db.emplace(std::move(*db));
  return run;
}

// Checks an image left behind: it opens, holds `models[committed]` or (the
// step in flight, whole) `models[committed + 1]`, and takes a further commit
// that reopens cleanly.
void check_reopened(const Bytes& image, const std::vector<Model>& models, size_t committed, bool in_flight,
                    const std::string& where) {
  SCOPED_TRACE(where);
  Result<Database> db = open_image(image);
  ASSERT_TRUE(db) << db.error().text();
  auto seen = read_model(*db);
  ASSERT_TRUE(std::holds_alternative<Model>(seen)) << std::get<std::string>(seen);
  const Model& model = std::get<Model>(seen);
  const bool before = model == models[committed];
  const bool after = in_flight && committed + 1 < models.size() && model == models[committed + 1];
  ASSERT_TRUE(before || after) << "reopened as " << describe(model) << "; committed " << describe(models[committed]);

  ASSERT_TRUE(follow_up(*db));
  Model next = model;
  apply_follow_up(next);
  Result<Database> again = open_image(dynamic_cast<const storage::VecStore&>(db->store()).bytes());
  ASSERT_TRUE(again) << again.error().text();
  auto seen_again = read_model(*again);
  ASSERT_TRUE(std::holds_alternative<Model>(seen_again)) << std::get<std::string>(seen_again);
  EXPECT_EQ(std::get<Model>(seen_again), next) << describe(std::get<Model>(seen_again));
}

struct Counts {
  uint64_t writes = 0;
  uint64_t syncs = 0;
};

Counts dry_run(const Start& start, const std::vector<Model>& models) {
  auto store = std::make_unique<FaultStore>(start.image);
  std::unique_ptr<FaultStore> view = store->share();
  WorkloadRun run = run_workload(*view, std::move(store), FaultPlan{});
  EXPECT_FALSE(run.failed);
  EXPECT_EQ(run.committed, workload().size());
  auto seen = read_model(*run.db);
  EXPECT_TRUE(std::holds_alternative<Model>(seen));
  if (std::holds_alternative<Model>(seen)) {
    EXPECT_EQ(std::get<Model>(seen), models.back());
  }
  check_reopened(view->bytes(), models, models.size() - 1, false, "fault-free run");
  return {view->counters().writes, view->counters().syncs};
}

std::vector<Start> starts() { return {fresh_start(), minor3_start()}; }

// How many bytes of the struck write land before the crash: none, part of
// a segment header, or all of it (the write landed but was never reported).
const std::vector<uint64_t> kTears = {0, 13, UINT64_MAX};

TEST(Durability, CrashAtEveryWriteAndSync) {
  uint64_t points = 0;
  for (const Start& start : starts()) {
    SCOPED_TRACE(start.name);
    const std::vector<Model> models = expected_models(start.model);
    const Counts counts = dry_run(start, models);
    ASSERT_GT(counts.writes, 50u);
    ASSERT_GT(counts.syncs, 10u);

    std::vector<std::pair<FaultPlan, std::string>> plans;
    for (uint64_t n = 1; n <= counts.writes; ++n) {
      for (uint64_t keep : kTears) {
        plans.emplace_back(FaultPlan::crash_at_write(n, keep), concat("write ", n, " keep ", keep));
      }
    }
    for (uint64_t n = 1; n <= counts.syncs; ++n) plans.emplace_back(FaultPlan::crash_at_sync(n), concat("sync ", n));

    for (const auto& [plan, label] : plans) {
      SCOPED_TRACE(label);
      auto store = std::make_unique<FaultStore>(start.image);
      std::unique_ptr<FaultStore> view = store->share();
      WorkloadRun run = run_workload(*view, std::move(store), plan);
      ASSERT_TRUE(view->crashed());
      ASSERT_TRUE(run.failed);
      run.db.reset();  // the process is gone; nothing it holds may help

      check_reopened(view->bytes(), models, run.committed, true, "process crash");
      check_reopened(view->durable_bytes(), models, run.committed, true, "power loss");
      if (::testing::Test::HasFatalFailure()) return;
      ++points;
    }
  }
  std::printf("crash points swept: %llu\n", static_cast<unsigned long long>(points));
  ::testing::Test::RecordProperty("crash_points", static_cast<int>(points));
}

TEST(Durability, TransientFailureAtEveryWriteAndSync) {
  uint64_t points = 0;
  for (const Start& start : starts()) {
    SCOPED_TRACE(start.name);
    const std::vector<Model> models = expected_models(start.model);
    const Counts counts = dry_run(start, models);

    std::vector<std::pair<FaultPlan, std::string>> plans;
    for (uint64_t n = 1; n <= counts.writes; ++n) {
      plans.emplace_back(FaultPlan::fail_write(n), concat("write ", n, " fails"));
      plans.emplace_back(FaultPlan::tear_write(n, 13), concat("write ", n, " torn"));
    }
    for (uint64_t n = 1; n <= counts.syncs; ++n) {
      plans.emplace_back(FaultPlan::fail_sync(n), concat("sync ", n, " fails"));
    }

    for (const auto& [plan, label] : plans) {
      SCOPED_TRACE(label);
      auto store = std::make_unique<FaultStore>(start.image);
      std::unique_ptr<FaultStore> view = store->share();
      WorkloadRun run = run_workload(*view, std::move(store), plan);
      ASSERT_TRUE(view->fault_fired());
      ASSERT_TRUE(run.failed);
      Database& db = *run.db;

      // The failed write changed nothing a reader sees, and left no
      // transaction open.
      EXPECT_FALSE(db.in_transaction());
      EXPECT_FALSE(db.write_block()) << *db.write_block();
      auto live = read_model(db);
      ASSERT_TRUE(std::holds_alternative<Model>(live)) << std::get<std::string>(live);
      ASSERT_EQ(std::get<Model>(live), models[run.committed]) << describe(std::get<Model>(live));

      // The next commit on the same database works, and both the image and
      // its durable part reopen with it.
      ASSERT_TRUE(follow_up(db));
      Model next = models[run.committed];
      apply_follow_up(next);
      live = read_model(db);
      ASSERT_TRUE(std::holds_alternative<Model>(live));
      EXPECT_EQ(std::get<Model>(live), next);
      for (const Bytes& image : {view->bytes(), view->durable_bytes()}) {
        Result<Database> again = open_image(image);
        ASSERT_TRUE(again) << again.error().text();
        auto seen = read_model(*again);
        ASSERT_TRUE(std::holds_alternative<Model>(seen)) << std::get<std::string>(seen);
        EXPECT_EQ(std::get<Model>(seen), next) << describe(std::get<Model>(seen));
      }
      if (::testing::Test::HasFatalFailure()) return;
      ++points;
    }
  }
  std::printf("transient failure points swept: %llu\n", static_cast<unsigned long long>(points));
  ::testing::Test::RecordProperty("transient_points", static_cast<int>(points));
}

}  // namespace
}  // namespace quelm
