// Several handles on one database file, in one process and in several: the
// write lock, what a handle with a stale view writes, and that every commit
// that returned is in the file and reopens.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "index.h"
#include "publish.h"
#include "query/external_sort.h"
#include "record/payload_v2.h"
#include "segments/writer.h"
#include "spill.h"
#include "storage.h"
#include "support/engine_fixtures.h"
#include "support/names.h"
#include "support/temp_file.h"
#include "txn.h"

namespace quelm {
namespace {

using storage::File;
using storage::FileLock;

constexpr uint32_t USERS = 1;

// The order in which the threads of a test reached their steps. A lock that
// does not exclude shows as a waiter's step landing before the holder let go.
class Events {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Long enough for a waiter that is not held back to get ahead; a lock that
// works passes however slow the machine is.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// users: id (pk), email (unique), age (optional, non-unique).
void register_users(Database& db) {
  auto reg = db.register_collection_with_indexes(
      "users", {field("id", I64), field("email", STR), field("age", Type::optional(I64))},
      {testing::unique("by_email", "email"), testing::non_unique("by_age", "age")}, "id");
  ASSERT_TRUE(reg) << reg.error().text();
  ASSERT_EQ(reg->first, USERS);
}

Row user(int64_t id, std::string email) { return Row{{"id", i64(id)}, {"email", text(std::move(email))}}; }

bool has_user(const Database& db, int64_t id) { return fetch(db, USERS, id).has_value(); }

// `count` users from id `first` on, in one frame.
void add_users(Database& db, int64_t first, int64_t count) {
  ASSERT_TRUE(db.begin_transaction());
  for (int64_t id = first; id < first + count; ++id) {
    Row row = user(id, concat("bulk", id));
    row.emplace("age", i64(id % 90));
    ASSERT_TRUE(db.insert(USERS, row));
  }
  ASSERT_TRUE(db.commit_txn_staging());
}

// Sorts every user of `db` by age through the spill area of the file at
// `path`; true when all came back in order. `while_spilled` runs once the
// runs are in the file, before the first row is read back.
bool sort_users_by_age(const Database& db, const std::string& path,
                       const std::function<void()>& while_spilled = {}) {
  Query q;
  q.collection_id = USERS;
  q.order_by = OrderBy{testing::path({"age"}), OrderDirection::Asc};
  Result<query::operators::QueryRowIter> it =
      query::planner::execute_query_iter_with_spill_path(db.catalog(), db.indexes(), db.latest(), q, path);
  if (!it) return false;
  if (while_spilled) while_spilled();
  size_t seen = 0;
  int64_t last_age = -1;
  while (true) {
    Result<std::optional<Row>> row = it->next();
    if (!row) return false;
    if (!*row) break;
    const int64_t age = (*row)->at("age").get<RowValue::Kind::Int64>();
    if (age < last_age) return false;
    last_age = age;
    ++seen;
  }
  return seen == db.latest().size();
}

std::optional<Bytes> owner_of(const Database& db, const std::string& email) {
  return db.indexes().unique_lookup(USERS, "by_email", key_of(email));
}

// ---- the lock ---------------------------------------------------------------

TEST(FileLock, SeparateOpensOfOneFileExcludeEachOther) {
  TempFile file;
  const File held = file.open();
  const File waiting = file.open();

  FileLock lock = FileLock::exclusive(held).value();
  {
    // Taken again through the same File, it only counts.
    FileLock again = FileLock::exclusive(held).value();
    EXPECT_EQ(held.lock_depth(), 2u);
  }
  EXPECT_EQ(held.lock_depth(), 1u);
  // Closing some other descriptor of the file does not drop it (a
  // per-process record lock would go here).
  { const File other = file.open(); }

  Events events;
  std::thread waiter([&] {
    FileLock mine = FileLock::exclusive(waiting).value();
    events.add("waiter holds the lock");
  });
  pause();
  events.add("holder lets go");
  lock.release();
  waiter.join();
  EXPECT_EQ(events.seen(), (std::vector<std::string>{"holder lets go", "waiter holds the lock"}));
  EXPECT_EQ(held.lock_depth(), 0u);
}

extern "C" void ignore_signal(int) {}

TEST(FileLock, AnInterruptedWaitIsRetried) {
  TempFile file;
  const File held = file.open();
  const File waiting = file.open();
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);

  FileLock lock = FileLock::exclusive(held).value();
  std::atomic<bool> granted = false;
  std::optional<std::string> failure;
  std::thread waiter([&] {
    Result<FileLock> mine = FileLock::exclusive(waiting);
    if (!mine) failure = mine.error().text();
    granted = true;
  });
  for (int i = 0; i < 5; ++i) {
    pause();
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  EXPECT_FALSE(granted);
  lock.release();
  waiter.join();
  EXPECT_EQ(failure, std::nullopt);
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(FileLock, FileStoreSeesOtherWritersOnceLockedAndRefusesAFileWithNoName) {
  TempFile file(Bytes(100, 1));
  storage::FileStore store = file.store();
  Bytes byte(1);
  ASSERT_TRUE(store.read_exact_at(0, byte));  // now cached
  file.put(0, Bytes{7});
  {
    const FileLock lock = store.lock_exclusive().value();
    ASSERT_TRUE(store.read_exact_at(0, byte));
    EXPECT_EQ(byte[0], 7);
  }

  // Replaced by a rename, as a compaction in place does.
  TempFile other(Bytes(10, 2));
  ASSERT_EQ(::rename(other.path().c_str(), file.path().c_str()), 0);
  Result<FileLock> refused = store.lock_exclusive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "i/o error: the database file was removed or replaced since it was opened; reopen it");

  // An in-memory image has no other handle and no lock.
  storage::VecStore memory;
  EXPECT_FALSE(memory.lock_exclusive().value().holds());
}

// ---- two handles in one process ---------------------------------------------------

class TwoHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    Database first = open_db(path_);
    register_users(first);
  }
  Database open() { return open_db(path_); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "shared.quelm";
};

// A handle that has not seen the other's commits appends after them, and
// first reads them: its checks are made against the file as it stands.
TEST_F(TwoHandles, AStaleHandleMeetsTheOtherCommitsBeforeItWrites) {
  Database a = open();
  Database b = open();
  ASSERT_TRUE(a.insert(USERS, user(1, "ann@x")));
  ASSERT_TRUE(a.insert(USERS, user(2, "bob@x")));
  EXPECT_FALSE(has_user(b, 1));  // reads stay as they were until b writes

  ASSERT_TRUE(b.insert(USERS, user(3, "cy@x")));
  EXPECT_TRUE(has_user(b, 1));
  EXPECT_EQ(b.known_end(), testing::store_len(b));

  // A unique key the other handle took is refused, not written twice.
  ASSERT_TRUE(a.insert(USERS, user(4, "dee@x")));
  Status taken = b.insert(USERS, user(5, "dee@x"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_schema(SchemaError::Kind::UniqueIndexViolation));
  // A replace deletes the index entries of the row as the other handle left it.
  ASSERT_TRUE(a.insert(USERS, user(2, "bob@y")));
  ASSERT_TRUE(b.insert(USERS, user(2, "bob@z")));
  ASSERT_TRUE(a.insert(USERS, user(6, "bob@x")));
  ASSERT_TRUE(a.delete_row(USERS, ScalarValue::of_i64(1)));
  ASSERT_TRUE(b.insert(USERS, user(7, "bob@y")));

  // Both registered a collection: the second one got the next id.
  auto logs = a.register_collection_with_indexes("logs", {field("n", I64)}, {}, "n");
  auto tags = b.register_collection_with_indexes("tags", {field("tag", STR)}, {}, "tag");
  ASSERT_TRUE(logs && tags);
  EXPECT_EQ(logs->first, 2u);
  EXPECT_EQ(tags->first, 3u);
  Result<std::pair<uint32_t, uint32_t>> twice = a.register_collection_with_indexes("tags", {field("t", STR)}, {}, "t");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_schema(SchemaError::Kind::DuplicateCollectionName));

  Database again = open();
  testing::expect_same_state(again, b);
  for (int64_t id : {2, 3, 4, 6, 7}) EXPECT_TRUE(has_user(again, id)) << id;
  EXPECT_FALSE(has_user(again, 1));
  EXPECT_FALSE(has_user(again, 5));
  EXPECT_EQ(fetch(again, USERS, 2)->at("email"), text("bob@z"));
  EXPECT_EQ(owner_of(again, "bob@y"), key_of(7));
  EXPECT_EQ(owner_of(again, "bob@x"), key_of(6));
  EXPECT_EQ(owner_of(again, "dee@x"), key_of(4));
}

// A schema the other handle changed is the one a write is checked against.
TEST_F(TwoHandles, SchemaVersionsOfTheOtherHandleAreMetBeforeWriting) {
  Database a = open();
  Database b = open();
  auto bumped = a.register_schema_version_with_indexes_force(
      USERS, {field("id", I64), field("email", STR), field("age", Type::optional(I64)), field("team", STR)}, {});
  ASSERT_TRUE(bumped) << bumped.error().text();

  Status missing = b.insert(USERS, user(1, "ann@x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "validation error at team: missing field");
  Row with_team = user(1, "ann@x");
  with_team.emplace("team", text("red"));
  ASSERT_TRUE(b.insert(USERS, with_team));
  EXPECT_EQ(b.catalog().get(USERS)->schema_version, 2u);

  Database again = open();
  EXPECT_EQ(fetch(again, USERS, 1)->at("team"), text("red"));
}

// A write resolves its collection only after taking in the other handles'
// commits: a collection registered elsewhere is found by name. A read, and a
// transaction begun before the registration, still see the state they had.
TEST_F(TwoHandles, ACollectionRegisteredElsewhereIsFoundByAWrite) {
  Database a = open();
  Database b = open();
  ASSERT_TRUE(a.begin_transaction());
  ASSERT_TRUE(b.register_collection_with_indexes("tags", {field("tag", STR)}, {}, "tag"));
  Result<uint32_t> in_txn = a.collection_id_for_write("tags");
  ASSERT_FALSE(in_txn);
  EXPECT_EQ(in_txn.error().text(), "schema error: unknown collection name \"tags\"");
  a.rollback();
  EXPECT_FALSE(a.collection_id_named("tags"));

  Result<uint32_t> found = a.collection_id_for_write(" tags ");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, 2u);
  EXPECT_EQ(a.known_end(), testing::store_len(a));
  Result<uint32_t> still_unknown = a.collection_id_for_write("nope");
  ASSERT_FALSE(still_unknown);
  EXPECT_EQ(still_unknown.error().text(), "schema error: unknown collection name \"nope\"");
}

// A transaction's state is taken at its begin: a commit of another handle
// in between refuses it, and the refused handle is then up to date.
TEST_F(TwoHandles, ATransactionOverrunByAnotherCommitIsRefused) {
  Database a = open();
  Database b = open();
  ASSERT_TRUE(a.insert(USERS, user(1, "ann@x")));

  ASSERT_TRUE(b.begin_transaction());
  EXPECT_TRUE(has_user(b, 1));  // begin starts from the file as it stands
  ASSERT_TRUE(b.insert(USERS, user(2, "same@x")));
  ASSERT_TRUE(a.insert(USERS, user(3, "same@x")));
  Status conflict = b.commit_txn_staging();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(),
            "transaction error: another handle wrote to the database file during the transaction; it was not "
            "committed");
  EXPECT_FALSE(b.in_transaction());
  EXPECT_TRUE(has_user(b, 3));
  EXPECT_FALSE(has_user(b, 2));

  // Retried, it meets the taken key as any write would.
  ASSERT_TRUE(b.begin_transaction());
  Status taken = b.insert(USERS, user(2, "same@x"));
  EXPECT_TRUE(taken.error().is_schema(SchemaError::Kind::UniqueIndexViolation));
  ASSERT_TRUE(b.insert(USERS, user(2, "other@x")));
  ASSERT_TRUE(b.commit_txn_staging());

  // Backfill and index rebuild run in transactions of their own, under the
  // lock from their first look at the rows.
  ASSERT_TRUE(a.insert(USERS, user(4, "dee@x")));
  ASSERT_TRUE(b.rebuild_indexes_for_collection(USERS));

  Database again = open();
  testing::expect_same_state(again, b);
  EXPECT_EQ(owner_of(again, "same@x"), key_of(3));
  EXPECT_EQ(owner_of(again, "dee@x"), key_of(4));
}

// A writer that died in the middle of its commit leaves an unfinished frame;
// the next writer cuts it before appending, as the next open would.
TEST_F(TwoHandles, TheUnfinishedFrameOfADeadWriterIsCutBeforeTheNextFrame) {
  Database a = open();
  Database b = open();
  ASSERT_TRUE(a.insert(USERS, user(1, "ann@x")));
  const uint64_t end = testing::store_len(a);
  {
    storage::FileStore dying(storage::open_file(path_.string(), storage::OpenMode::ReadWriteExisting).value());
    segments::writer::SegmentWriter writer(dying, end);
    ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::TxnBegin}, txn::encode_txn_payload_v0(9)));
    ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::Record}, Bytes(40, 0xAB)));
  }

  ASSERT_TRUE(b.insert(USERS, user(2, "bob@x")));
  Database again = open();
  EXPECT_TRUE(has_user(again, 1));
  EXPECT_TRUE(has_user(again, 2));
  EXPECT_EQ(again.latest().size(), 2u);
}

// An open while another handle is in the middle of a commit waits for it,
// instead of taking the unfinished frame for a torn tail and cutting it.
TEST_F(TwoHandles, AnOpenWaitsForACommitInProgress) {
  Database a = open();
  ASSERT_TRUE(a.insert(USERS, user(1, "ann@x")));
  const std::vector<schema::FieldDef>& fields = a.catalog().get(USERS)->fields;
  const RowValue email = text("bob@x");
  const RowValue age = RowValue::none();
  const Bytes row = record::payload_v2::encode_record_payload_v2_op(USERS, 1, record::payload_v2::RecordOp::Insert, ScalarValue::of_i64(2), I64,
                                                                    {{&fields[1], &email}, {&fields[2], &age}})
                        .value();

  Events events;
  storage::Store& store = db::WriteAccess(a).store();
  FileLock lock = store.lock_exclusive().value();
  segments::writer::SegmentWriter writer(store, testing::store_len(a));
  const auto marker = txn::encode_txn_payload_v0(50);
  ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::TxnBegin}, marker));
  ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::Record}, row));

  std::optional<Database> opened;
  std::thread opener([&] {
    opened.emplace(open());
    events.add("opened");
  });
  pause();
  ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::TxnCommit}, marker));
  ASSERT_TRUE(publish::append_manifest_and_publish_with_checkpoint(store, a.log_start(), std::nullopt));
  events.add("committed");
  lock.release();
  opener.join();

  EXPECT_EQ(events.seen(), (std::vector<std::string>{"committed", "opened"}));
  EXPECT_TRUE(has_user(*opened, 2));
  EXPECT_TRUE(has_user(open(), 2));
}

// A handle compacting in place first takes in what others committed; the
// others then find the file replaced and refuse to write into the old one.
TEST_F(TwoHandles, CompactionInPlaceKeepsTheOtherHandlesCommits) {
  Database a = open();
  Database b = open();
  ASSERT_TRUE(a.insert(USERS, user(1, "ann@x")));
  ASSERT_TRUE(b.insert(USERS, user(2, "bob@x")));
  ASSERT_TRUE(a.compact_in_place());
  EXPECT_TRUE(has_user(a, 2));

  Status refused = b.insert(USERS, user(3, "cy@x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "i/o error: the database file was removed or replaced since it was opened; reopen it");
  ASSERT_TRUE(a.insert(USERS, user(4, "dee@x")));

  // A transaction begun before the other handle's compaction is refused.
  Database c = open();
  ASSERT_TRUE(c.begin_transaction());
  ASSERT_TRUE(c.insert(USERS, user(5, "eve@x")));
  ASSERT_TRUE(a.insert(USERS, user(6, "fay@x")));
  Status late = c.compact_in_place();
  EXPECT_EQ(late.error().transaction(), TransactionError::WriteConflict);

  Database again = open();
  for (int64_t id : {1, 2, 4, 6}) EXPECT_TRUE(has_user(again, id)) << id;
  EXPECT_EQ(again.latest().size(), 4u);
}

// The spill area of a sort holds the write lock for its whole life: a commit
// waits until the runs are cut away, and lands where the log ended.
TEST_F(TwoHandles, ASpillAreaHoldsOffCommitsUntilItIsGone) {
  Database a = open();
  ASSERT_TRUE(a.insert(USERS, user(1, "ann@x")));
  const uint64_t log_end = testing::store_len(a);

  Events events;
  std::optional<spill::TempSpillFile> spill;
  spill.emplace(spill::TempSpillFile::open(path_.string()).value());
  EXPECT_EQ(spill->base_len(), log_end);
  ASSERT_TRUE(spill->append_temp_segment(Bytes(1000, 3)));

  std::thread writer([&] {
    Database b = open();
    events.add(b.insert(USERS, user(2, "bob@x")) ? "committed" : "failed");
  });
  pause();
  events.add("spill gone");
  spill.reset();
  writer.join();
  EXPECT_EQ(events.seen(), (std::vector<std::string>{"spill gone", "committed"}));

  Database again = open();
  EXPECT_TRUE(has_user(again, 2));
  const std::vector<SegmentType> after = testing::types_since(again, log_end);
  EXPECT_EQ(after.front(), SegmentType::TxnBegin);
}

// A handle that only reads and sorts, beside one that commits, in two
// threads: the sorts' runs are cut away without taking a commit with them.
TEST_F(TwoHandles, SortsBesideAWriterNeverCutAwayItsCommits) {
  Database reader = open();
  add_users(reader, 100000, 500);
  Database writer = open();
  constexpr int64_t COMMITS = 60;

  std::atomic<bool> done = false;
  std::optional<std::string> failure;
  std::thread writing([&] {
    for (int64_t id = 1; id <= COMMITS && !failure; ++id) {
      Status s = writer.insert(USERS, user(id, concat("w", id)));
      if (!s) failure = s.error().text();
    }
    done = true;
  });
  int sorts = 0;
  while (!done || sorts < 3) {
    if (!sort_users_by_age(reader, path_.string())) {
      ADD_FAILURE() << "sort " << sorts;
      break;
    }
    ++sorts;
  }
  writing.join();
  ASSERT_EQ(failure, std::nullopt);

  Database again = open();
  for (int64_t id = 1; id <= COMMITS; ++id) ASSERT_TRUE(has_user(again, id)) << id;
  EXPECT_EQ(again.latest().size(), static_cast<size_t>(500 + COMMITS));
  EXPECT_EQ(testing::store_len(again), again.known_end());
}

// ---- processes ----------------------------------------------------------------------

constexpr int ROWS_PER_WRITER = 120;

// One writer process: its own rows, some alone and some five to a
// transaction (retried when another process overran it), and one try at
// the email every writer wants. Exit status 0: every write returned as
// expected.
[[noreturn]] void writer_process(const std::string& path, int writer, int round, int go_fd) {
  char go = 0;
  if (::read(go_fd, &go, 1) != 1) ::_exit(3);
  Result<Database> opened = Database::open(path);
  if (!opened) {
    std::fprintf(stderr, "writer %d: open: %s\n", writer, opened.error().text().c_str());
    ::_exit(1);
  }
  Database db = std::move(*opened);
  const int64_t base = (int64_t{writer} * 100 + round) * 10000;
  auto fail = [&](const char* what, const DbError& e) {
    std::fprintf(stderr, "writer %d: %s: %s\n", writer, what, e.text().c_str());
    ::_exit(1);
  };
  for (int i = 0; i < ROWS_PER_WRITER;) {
    if (i % 20 == 10) {
      for (;;) {
        if (Status begun = db.begin_transaction(); !begun) fail("begin", begun.error());
        for (int k = 0; k < 5; ++k) {
          const int64_t id = base + i + k;
          if (Status s = db.insert(USERS, user(id, concat("u", id))); !s) fail("staged insert", s.error());
        }
        Status committed = db.commit_txn_staging();
        if (committed) break;
        if (committed.error().kind() != DbError::Kind::Transaction) fail("commit", committed.error());
      }
      i += 5;
      continue;
    }
    const int64_t id = base + i;
    if (Status s = db.insert(USERS, user(id, concat("u", id))); !s) fail("insert", s.error());
    if (i == ROWS_PER_WRITER / 2) {
      Status s = db.insert(USERS, user(base + 9999, "everyone@x"));
      if (!s && !s.error().is_schema(SchemaError::Kind::UniqueIndexViolation)) fail("shared email", s.error());
    }
    ++i;
  }
  ::_exit(0);
}

// Opens the file over and over while the writers run: every open succeeds
// and never loses a row it saw before.
[[noreturn]] void opener_process(const std::string& path, int go_fd) {
  char go = 0;
  if (::read(go_fd, &go, 1) != 1) ::_exit(3);
  size_t seen = 0;
  for (int i = 0; i < 60; ++i) {
    Result<Database> db = Database::open(path);
    if (!db) {
      std::fprintf(stderr, "opener: %s\n", db.error().text().c_str());
      ::_exit(1);
    }
    if (db->latest().size() < seen) ::_exit(2);
    seen = db->latest().size();
  }
  ::_exit(0);
}

TEST(Processes, TwoWritersAndAnOpenerAtOnceLoseNothing) {
  TempDir dir;
  const std::string path = (dir / "shared.quelm").string();
  {
    Database first = open_db(path);
    register_users(first);
  }
  constexpr int WRITERS = 2;
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int w = 0; w <= WRITERS; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        if (w == WRITERS) opener_process(path, go[0]);
        writer_process(path, w, round, go[0]);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    const std::string start(children.size(), 'g');
    ASSERT_EQ(::write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }

    Database again = open_db(path);
    for (int w = 0; w < WRITERS; ++w) {
      for (int r = 0; r <= round; ++r) {
        const int64_t base = (int64_t{w} * 100 + r) * 10000;
        for (int i = 0; i < ROWS_PER_WRITER; ++i) {
          ASSERT_TRUE(has_user(again, base + i)) << "writer " << w << " round " << r << " row " << i;
          EXPECT_EQ(owner_of(again, concat("u", base + i)), key_of(base + i));
        }
      }
    }
    // The email every writer tried for went to exactly one of them, once.
    std::optional<Bytes> owner = owner_of(again, "everyone@x");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(again.latest().size(), static_cast<size_t>((round + 1) * WRITERS * ROWS_PER_WRITER + 1));
  }
}

// Another process commits one row at a time while this one sorts through the
// same file: every commit that returned is in the file. For the first TURNS
// commits the two take turns, whichever of them is faster: each is asked
// for while a sort's runs are in the file, and the next sort starts only
// once it returned. A cut-back that did not hold off commits would take
// such a commit with it. The rest run freely.
TEST(Processes, ACommitterLosesNothingToTheSortsOfAnother) {
  TempDir dir;
  const std::string path = (dir / "shared.quelm").string();
  {
    Database first = open_db(path);
    register_users(first);
    add_users(first, 100000, 500);
  }
  constexpr int64_t COMMITS = 60;
  constexpr int64_t TURNS = 20;
  int go[2];         // a byte per commit the sorter asks for
  int committed[2];  // a byte per commit that returned
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(committed), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    ::close(committed[0]);
    Result<Database> db = Database::open(path);
    if (!db) ::_exit(1);
    for (int64_t id = 1; id <= COMMITS; ++id) {
      char byte = 0;
      if (id <= TURNS && ::read(go[0], &byte, 1) != 1) ::_exit(3);
      if (Status s = db->insert(USERS, user(id, concat("c", id))); !s) {
        std::fprintf(stderr, "committer: %s\n", s.error().text().c_str());
        ::_exit(2);
      }
      if (id <= TURNS && ::write(committed[1], "c", 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(committed[1]);
  Database reader = open_db(path);

  // Whether word of a returned commit came within `ms` milliseconds (-1:
  // however long it takes); false once the committer is gone.
  auto commit_returned = [&](int ms) {
    pollfd ready{committed[0], POLLIN, 0};
    int count;
    while ((count = ::poll(&ready, 1, ms)) < 0 && errno == EINTR) {
    }
    char byte = 0;
    return count == 1 && ::read(committed[0], &byte, 1) == 1;
  };
  for (int64_t turn = 1; turn <= TURNS; ++turn) {
    SCOPED_TRACE(concat("turn ", turn));
    bool returned = false;
    // The spill area holds the write lock, so the commit can land only after
    // the cut; the wait only gives a spill area that did not hold it the time
    // to let the commit in first.
    ASSERT_TRUE(sort_users_by_age(reader, path, [&] {
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      returned = commit_returned(50);
    }));
    if (!returned) {
      ASSERT_TRUE(commit_returned(-1));
    }
  }
  ::close(go[1]);

  int status = 0;
  for (;;) {
    EXPECT_TRUE(sort_users_by_age(reader, path));
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    ASSERT_GE(waited, 0);
    if (waited == pid) break;
  }
  ::close(committed[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  Database again = open_db(path);
  for (int64_t id = 1; id <= COMMITS; ++id) ASSERT_TRUE(has_user(again, id)) << id;
  EXPECT_EQ(again.latest().size(), static_cast<size_t>(500 + COMMITS));
}

}  // namespace
}  // namespace quelm
