// Crash and failure sweeps over a workload of autocommit writes, multi-write
// transactions, a schema version, a backfill and an index rebuild.
//
// The workload runs once without faults to learn every write and sync it
// makes (and which write completes the TxnCommit of each step's frame), then
// once per write and per sync with a fault aimed there:
//   crash      the process dies at that point (the write torn in one of
//              several ways); the image is reopened as the process left it
//              and as a power loss leaves it (unsynced bytes forgotten)
//   transient  that one call fails and the store carries on; the database
//              must stay as before the failed write and keep working
//   cut crash  a transient failure, then the process dies while the failed
//              commit is being cut back (at the truncate or at its sync)
// Every reopened image must open and hold every commit that returned
// success, nothing of a commit never made, and the step in flight exactly
// when its TxnCommit reached that image (for a power loss: when a sync
// after it succeeded).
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
#include "segments/header.h"
#include "segments/writer.h"
#include "support/fault_store.h"
#include "support/names.h"

namespace quelm {
namespace {


// ---------------------------------------------------------------------------
// The model: what a reader of the database sees.

struct Model {
  std::vector<std::string> collections;
  uint32_t items_version = 1;
  std::map<int64_t, std::string> items;  // id -> name
  std::map<int64_t, std::string> notes;  // id -> note ("null" for None), for rows holding the field
  bool operator==(const Model&) const = default;
};

std::string describe(const Model& m) {
  std::string out = "collections {";
  for (const std::string& c : m.collections) out += " " + c;
  out += concat(" } items v", m.items_version, " {");
  for (const auto& [id, name] : m.items) {
    out += concat(" ", id, ":", name);
    if (auto note = m.notes.find(id); note != m.notes.end()) out += "/" + note->second;
  }
  return out + " }";
}

// Every id and name the workload ever uses; a reader must find exactly the
// rows and index keys of the model among them and nothing else.
const std::vector<int64_t> kIds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100};
const std::vector<std::string> kNames = {"a", "b", "c", "d", "f", "g", "h", "b2", "x", "z"};

FieldDef field(const char* name, Type::Kind kind) { return FieldDef{FieldPath::single(name), Type(kind), {}}; }

std::vector<FieldDef> item_fields() { return {field("id", Type::Kind::Int64), field("name", Type::Kind::String)}; }
std::vector<IndexDef> item_indexes() { return {IndexDef{"by_name", FieldPath::single("name"), IndexKind::Unique}}; }

Row item(int64_t id, const std::string& name) {
  Row row;
  row.emplace("id", RowValue::from_scalar(ScalarValue::of_i64(id)));
  row.emplace("name", RowValue::from_scalar(ScalarValue::of_string(name)));
  return row;
}

Row noted_item(int64_t id, const std::string& name, const std::string& note) {
  Row row = item(id, name);
  row.emplace("note", RowValue::from_scalar(ScalarValue::of_string(note)));
  return row;
}

// The model of `db`, or a text saying how its state is inconsistent.
std::variant<Model, std::string> read_model(const Database& db) {
  Model m;
  m.collections = db.catalog().collection_names();
  const std::optional<catalog::CollectionId> items = db.catalog().lookup_name("items");
  if (!items) return std::string("no items collection");
  m.items_version = db.catalog().get(*items)->schema_version;
  for (int64_t id : kIds) {
    Result<std::optional<Row>> row = db.get(*items, ScalarValue::of_i64(id));
    if (!row) return "get failed: " + row.error().text();
    if (!*row) continue;
    m.items[id] = std::get<std::string>((*row)->at("name").v);
    if (auto note = (*row)->find("note"); note != (*row)->end()) {
      const auto* text = std::get_if<std::string>(&note->second.v);
      m.notes[id] = text ? *text : "null";
    }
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

// A row inserted under version 2 without a note stores the field as None.
void insert_into(Model& m, int64_t id, const std::string& name) {
  m.items[id] = name;
  if (m.items_version >= 2) {
    m.notes[id] = "null";
  } else {
    m.notes.erase(id);
  }
}

void remove_from(Model& m, int64_t id) {
  m.items.erase(id);
  m.notes.erase(id);
}

const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      {"insert 1", [](Database& db) { return db.insert(items_id(db), item(1, "a")); },
       [](Model& m) { insert_into(m, 1, "a"); }},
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
         insert_into(m, 2, "b");
         insert_into(m, 3, "c");
         remove_from(m, 1);
       }},
      {"replace 2", [](Database& db) { return db.insert(items_id(db), item(2, "b2")); },
       [](Model& m) { insert_into(m, 2, "b2"); }},
      {"transaction: insert 4, insert 5 under the freed name",
       [](Database& db) {
         return in_transaction(db, [](Database& d) -> Status {
           QUELM_TRY_VOID(d.insert(items_id(d), item(4, "d")));
           return d.insert(items_id(d), item(5, "a"));
         });
       },
       [](Model& m) {
         insert_into(m, 4, "d");
         insert_into(m, 5, "a");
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
       [](Model& m) { remove_from(m, 3); }},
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
         insert_into(m, 7, "g");
         remove_from(m, 2);
         insert_into(m, 8, "b2");
       }},
      // Rows written before the new version keep the old field list; replay
      // must decode each record against the list it was written with.
      {"schema version 2 adds an optional note",
       [](Database& db) -> Status {
         std::vector<FieldDef> fields = item_fields();
         fields.push_back(FieldDef{FieldPath::single("note"), Type::optional(Type(Type::Kind::String)), {}});
         QUELM_TRY_VOID(db.register_schema_version_with_indexes(items_id(db), std::move(fields), item_indexes()));
         return {};
       },
       [](Model& m) { m.items_version = 2; }},
      {"transaction: insert 9 with a note, 6 without",
       [](Database& db) {
         return in_transaction(db, [](Database& d) -> Status {
           QUELM_TRY_VOID(d.insert(items_id(d), noted_item(9, "h", "hello")));
           return d.insert(items_id(d), item(6, "f"));
         });
       },
       [](Model& m) {
         insert_into(m, 9, "h");
         m.notes[9] = "hello";
         insert_into(m, 6, "f");
       }},
      // One frame replacing every row that lacks the field.
      {"backfill the note",
       [](Database& db) {
         return db.backfill_top_level_field_with_value(items_id(db), "note",
                                                       RowValue::from_scalar(ScalarValue::of_string("n0")));
       },
       [](Model& m) {
         for (const auto& [id, name] : m.items) m.notes.try_emplace(id, "n0");
       }},
      // An index segment alone, inserting every key its row already holds.
      {"rebuild the indexes", [](Database& db) { return db.rebuild_indexes_for_collection(items_id(db)); },
       [](Model&) {}},
  };
  return steps;
}

// The commit made after a failure or a reopen, to show writing goes on.
Status follow_up(Database& db) { return db.insert(items_id(db), item(100, "z")); }
void apply_follow_up(Model& m) { insert_into(m, 100, "z"); }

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
  return {"new minor-6 file", db.snapshot_bytes(), Model{{"items"}, 1, {}, {}}};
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
                           1, 1, record::payload_v2::RecordOp::Insert, ScalarValue::of_i64(10),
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
  return {"minor-3 file with unframed data", store.take_bytes(), Model{{"items"}, 1, {{10, "x"}}, {}}};
}

std::vector<Start> starts() { return {fresh_start(), minor3_start()}; }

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
// Watching the store.

// What the store went through in the fault-free run, call by call. Write n
// is entry n - 1, and so on.
struct Timeline {
  struct Commit {
    uint64_t write = 0;         // the write that completes the TxnCommit segment
    uint64_t syncs_before = 0;  // syncs made before that segment was begun
  };
  std::vector<uint64_t> write_sizes;
  std::vector<size_t> write_step;
  std::vector<uint64_t> syncs_before_write;
  std::vector<size_t> sync_step;
  std::vector<uint64_t> writes_before_sync;
  std::map<size_t, Commit> commits;  // by step; a step without a frame has none

  // The model an image must hold when the steps before `step` committed and
  // `step` was in flight: the step whole once the write completing its
  // TxnCommit reached the image whole, else nothing of it. After a power
  // loss it counts only once a sync after that write succeeded.
  const Model& in_image(const std::vector<Model>& models, size_t step, uint64_t landed_writes) const {
    auto c = commits.find(step);
    return c != commits.end() && landed_writes >= c->second.write ? models[step + 1] : models[step];
  }
  const Model& after_power_loss(const std::vector<Model>& models, size_t step, uint64_t good_syncs) const {
    auto c = commits.find(step);
    return c != commits.end() && good_syncs > c->second.syncs_before ? models[step + 1] : models[step];
  }
};

struct Observer {
  Timeline* timeline = nullptr;  // filled when set
  size_t step = 0;
  // Once the armed fault has fired, a crash at the next call of this kind.
  std::optional<FaultPlan::Op> then_crash_at;
};

bool is_txn_commit_header(ByteView data) {
  if (data.size() != segments::header::SEGMENT_HEADER_LEN) return false;
  auto h = segments::header::decode_segment_header(data);
  return h && h->segment_type == SegmentType::TxnCommit;
}

// Hands every call on to a FaultStore, noting the fault-free run's calls and
// arming the second fault of a cut-crash run.
class ObservedStore final : public storage::Store {
 public:
  ObservedStore(std::unique_ptr<FaultStore> inner, std::shared_ptr<Observer> obs)
      : inner_(std::move(inner)), obs_(std::move(obs)) {}

  Status write_all_at(uint64_t offset, ByteView data) override {
    if (Timeline* t = obs_->timeline) {
      const testing::FaultCounters c = inner_->counters();
      t->write_sizes.push_back(data.size());
      t->write_step.push_back(obs_->step);
      t->syncs_before_write.push_back(c.syncs);
      // The segment writer puts the payload right after its header.
      if (is_txn_commit_header(data)) t->commits[obs_->step] = {c.writes + 2, c.syncs};
    }
    return after(inner_->write_all_at(offset, data));
  }
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override {
    return inner_->read_exact_at(offset, out);
  }
  Result<uint64_t> len() const override { return inner_->len(); }
  Status sync() override {
    if (Timeline* t = obs_->timeline) {
      t->sync_step.push_back(obs_->step);
      t->writes_before_sync.push_back(inner_->counters().writes);
    }
    return after(inner_->sync());
  }
  Status truncate(uint64_t new_len) override { return after(inner_->truncate(new_len)); }

 private:
  Status after(Status result) {
    if (obs_->then_crash_at && inner_->fault_fired()) {
      const testing::FaultCounters c = inner_->counters();
      inner_->arm(*obs_->then_crash_at == FaultPlan::Op::Truncate ? FaultPlan::crash_at_truncate(c.truncates + 1)
                                                                    : FaultPlan::crash_at_sync(c.syncs + 1));
      obs_->then_crash_at.reset();
    }
    return result;
  }

  std::unique_ptr<FaultStore> inner_;
  std::shared_ptr<Observer> obs_;
};

// ---------------------------------------------------------------------------
// Running and checking.

Result<Database> open_image(const Bytes& image) {
  return db::open::open_with_store(":memory:", std::make_unique<storage::VecStore>(image), false);
}

struct WorkloadRun {
  size_t committed = 0;  // steps that returned success before the first failure
  bool failed = false;
  std::optional<Database> db;  // still open after the run
  std::unique_ptr<FaultStore> view;
};

// Opens `image` on a FaultStore armed with `plan` (armed after the open, so
// the open itself is never the target) and runs the workload up to its first
// failing step.
WorkloadRun run_workload(const Bytes& image, const FaultPlan& plan, Timeline* timeline = nullptr,
                         std::optional<FaultPlan::Op> then_crash_at = std::nullopt) {
  WorkloadRun run;
  auto store = std::make_unique<FaultStore>(image);
  run.view = store->share();
  auto obs = std::make_shared<Observer>();
  Result<Database> db = db::open::open_with_store(
      "crash.qdb", std::make_unique<ObservedStore>(std::move(store), obs), false);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return run;
  run.view->reset_counters();
  if (plan.op != FaultPlan::Op::None) run.view->arm(plan);
  obs->timeline = timeline;
  obs->then_crash_at = then_crash_at;
  for (const Step& s : workload()) {
    obs->step = run.committed;
    if (!s.run(*db)) {
      run.failed = true;
      break;
    }
    ++run.committed;
  }
  run.db.emplace(std::move(*db));
  return run;
}

// Checks an image left behind: it opens, holds exactly `expected`, and takes
// a further commit that reopens cleanly.
void check_reopened(const Bytes& image, const Model& expected, const std::string& where) {
  SCOPED_TRACE(where);
  Result<Database> db = open_image(image);
  ASSERT_TRUE(db) << db.error().text();
  auto seen = read_model(*db);
  ASSERT_TRUE(std::holds_alternative<Model>(seen)) << std::get<std::string>(seen);
  ASSERT_EQ(std::get<Model>(seen), expected)
      << "reopened as " << describe(std::get<Model>(seen)) << "; expected " << describe(expected);

  ASSERT_TRUE(follow_up(*db));
  Model next = expected;
  apply_follow_up(next);
  Result<Database> again = open_image(db->snapshot_bytes());
  ASSERT_TRUE(again) << again.error().text();
  auto seen_again = read_model(*again);
  ASSERT_TRUE(std::holds_alternative<Model>(seen_again)) << std::get<std::string>(seen_again);
  EXPECT_EQ(std::get<Model>(seen_again), next) << describe(std::get<Model>(seen_again));
}

Timeline dry_run(const Start& start, const std::vector<Model>& models) {
  Timeline t;
  WorkloadRun run = run_workload(start.image, FaultPlan{}, &t);
  EXPECT_FALSE(run.failed);
  EXPECT_EQ(run.committed, workload().size());
  auto seen = read_model(*run.db);
  EXPECT_TRUE(std::holds_alternative<Model>(seen));
  if (std::holds_alternative<Model>(seen)) {
    EXPECT_EQ(std::get<Model>(seen), models.back()) << describe(std::get<Model>(seen));
  }
  check_reopened(run.view->bytes(), models.back(), "fault-free run");
  // Every step but the discarded transaction writes one frame.
  EXPECT_EQ(t.commits.size(), workload().size() - 1);
  EXPECT_EQ(t.write_sizes.size(), run.view->counters().writes);
  EXPECT_EQ(t.writes_before_sync.size(), run.view->counters().syncs);
  return t;
}

// A point in the fault-free run at which a fault is aimed, with what had
// reached the store by then.
struct Point {
  FaultPlan plan;
  std::string label;
  size_t step = 0;            // the step it falls in
  uint64_t landed = 0;        // writes whole in the image the process leaves
  uint64_t good_syncs = 0;    // syncs that succeeded
};

// Stands for the length of the struck write less one byte.
constexpr uint64_t kAllButOne = UINT64_MAX - 1;

// Crashes or failures at every write (the write kept to each of `keeps`
// bytes) and at every sync.
std::vector<Point> points(const Timeline& t, const std::vector<uint64_t>& keeps, bool crash) {
  std::vector<Point> out;
  for (uint64_t n = 1; n <= t.write_sizes.size(); ++n) {
    const uint64_t size = t.write_sizes[n - 1];
    for (uint64_t keep : keeps) {
      if (keep == kAllButOne) {
        if (size < 2) continue;
        keep = size - 1;
      }
      const FaultPlan plan = crash ? FaultPlan::crash_at_write(n, keep)
                                   : keep == 0 ? FaultPlan::fail_write(n) : FaultPlan::tear_write(n, keep);
      const bool whole = keep >= size;
      out.push_back({plan, concat("write ", n, " keep ", keep), t.write_step[n - 1], n - 1 + (whole ? 1 : 0),
                     t.syncs_before_write[n - 1]});
    }
  }
  for (uint64_t n = 1; n <= t.writes_before_sync.size(); ++n) {
    out.push_back({crash ? FaultPlan::crash_at_sync(n) : FaultPlan::fail_sync(n), concat("sync ", n),
                   t.sync_step[n - 1], t.writes_before_sync[n - 1], n - 1});
  }
  return out;
}

// How many bytes of the struck write land before the crash: none, part of
// a segment header or marker payload, all but the last byte, or all of it
// (the write landed but was never reported).
const std::vector<uint64_t> kTears = {0, 13, kAllButOne, UINT64_MAX};

// One starting image with the states its steps lead to and the calls its
// fault-free run made.
struct Sweep {
  const Start& start;
  std::vector<Model> models;
  Timeline timeline;
};

// Runs `body` on every starting image, after its fault-free run; `body`
// counts the points it swept, and the total is reported as `property`.
void sweep_every_start(const char* property, const std::function<void(const Sweep&, uint64_t& swept)>& body) {
  uint64_t swept = 0;
  for (const Start& start : starts()) {
    SCOPED_TRACE(start.name);
    std::vector<Model> models = expected_models(start.model);
    Timeline timeline = dry_run(start, models);
    body(Sweep{start, std::move(models), std::move(timeline)}, swept);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("%s: %llu\n", property, static_cast<unsigned long long>(swept));
  ::testing::Test::RecordProperty(property, static_cast<int>(swept));
}

// The images a dead process leaves: as it left the store, and as a power
// loss leaves it.
void check_after_crash(WorkloadRun& run, const Model& in_process, const Model& after_power_loss) {
  ASSERT_TRUE(run.view->crashed());
  run.db.reset();  // the process is gone; nothing it holds may help
  check_reopened(run.view->bytes(), in_process, "process crash");
  check_reopened(run.view->durable_bytes(), after_power_loss, "power loss");
}

TEST(Durability, CrashAtEveryWriteAndSync) {
  sweep_every_start("crash_points", [](const Sweep& s, uint64_t& swept) {
    ASSERT_GT(s.timeline.write_sizes.size(), 50u);
    ASSERT_GT(s.timeline.writes_before_sync.size(), 10u);
    for (const Point& p : points(s.timeline, kTears, true)) {
      SCOPED_TRACE(p.label);
      WorkloadRun run = run_workload(s.start.image, p.plan);
      ASSERT_TRUE(run.failed);
      // The step the crash fell in is the one that failed: none before it
      // was told it failed, and it was not told it succeeded.
      ASSERT_EQ(run.committed, p.step);
      check_after_crash(run, s.timeline.in_image(s.models, p.step, p.landed),
                        s.timeline.after_power_loss(s.models, p.step, p.good_syncs));
      if (::testing::Test::HasFatalFailure()) return;
      ++swept;
    }
  });
}

TEST(Durability, TransientFailureAtEveryWriteAndSync) {
  sweep_every_start("transient_points", [](const Sweep& s, uint64_t& swept) {
    for (const Point& p : points(s.timeline, {0, 13}, false)) {
      SCOPED_TRACE(p.label);
      WorkloadRun run = run_workload(s.start.image, p.plan);
      ASSERT_TRUE(run.view->fault_fired());
      ASSERT_TRUE(run.failed);
      ASSERT_EQ(run.committed, p.step);
      Database& db = *run.db;

      // The failed write changed nothing a reader sees, and left no
      // transaction open.
      EXPECT_FALSE(db.in_transaction());
      EXPECT_FALSE(db.write_block()) << *db.write_block();
      auto live = read_model(db);
      ASSERT_TRUE(std::holds_alternative<Model>(live)) << std::get<std::string>(live);
      ASSERT_EQ(std::get<Model>(live), s.models[p.step]) << describe(std::get<Model>(live));

      // The next commit on the same database works, and both the image and
      // its durable part reopen with it.
      ASSERT_TRUE(follow_up(db));
      Model next = s.models[p.step];
      apply_follow_up(next);
      live = read_model(db);
      ASSERT_TRUE(std::holds_alternative<Model>(live));
      EXPECT_EQ(std::get<Model>(live), next);
      for (const Bytes& image : {run.view->bytes(), run.view->durable_bytes()}) {
        Result<Database> again = open_image(image);
        ASSERT_TRUE(again) << again.error().text();
        auto seen = read_model(*again);
        ASSERT_TRUE(std::holds_alternative<Model>(seen)) << std::get<std::string>(seen);
        EXPECT_EQ(std::get<Model>(seen), next) << describe(std::get<Model>(seen));
      }
      if (::testing::Test::HasFatalFailure()) return;
      ++swept;
    }
  });
}

// A commit fails, and the process dies while the store is being cut back:
// at the truncate (the failed frame's bytes all stay) or at the sync after it
// (the cut is made but not durable). Either image must still open to the
// state before the step, or to the step whole where its TxnCommit had landed.
TEST(Durability, CrashWhileAFailedCommitIsCutBack) {
  sweep_every_start("cut_crash_points", [](const Sweep& s, uint64_t& swept) {
    const uint64_t before = swept;
    for (const Point& p : points(s.timeline, {0, 13}, false)) {
      for (FaultPlan::Op at : {FaultPlan::Op::Truncate, FaultPlan::Op::Sync}) {
        const bool at_truncate = at == FaultPlan::Op::Truncate;
        SCOPED_TRACE(concat(p.label, at_truncate ? ", then crash at the cut" : ", then crash at the cut's sync"));
        WorkloadRun run = run_workload(s.start.image, p.plan, nullptr, at);
        ASSERT_TRUE(run.failed);
        ASSERT_EQ(run.committed, p.step);
        if (!run.view->crashed()) {
          // A header step that failed before any frame byte: nothing to cut.
          ASSERT_EQ(run.view->counters().truncates, 0u);
          continue;
        }
        check_after_crash(run, at_truncate ? s.timeline.in_image(s.models, p.step, p.landed) : s.models[p.step],
                          s.timeline.after_power_loss(s.models, p.step, p.good_syncs));
        if (::testing::Test::HasFatalFailure()) return;
        ++swept;
      }
    }
    EXPECT_GT(swept - before, 100u);
  });
}

}  // namespace
}  // namespace quelm
