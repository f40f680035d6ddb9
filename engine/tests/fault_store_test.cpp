#include "support/fault_store.h"
#include "support/names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelm {
namespace {


template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "ok";
  return r.error().kind() == DbError::Kind::Io ? r.error().io().text() : "not i/o: " + r.error().text();
}

using namespace std::string_literals;

const std::string kEio = "Input/output error (os error 5)";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A small fixed workload touching every kind of operation; returns the
// outcome of each step, space-separated ("ok" or "EIO").
std::string run_workload(FaultStore& s) {
  std::string log;
  auto note = [&](const Status& st) {
    if (!log.empty()) log += ' ';
    log += st ? "ok" : (outcome(st) == kEio ? "EIO" : outcome(st));
  };
  note(s.write_all_at(0, text("aaaa")));  // write 1
  note(s.sync());                         // sync 1
  note(s.write_all_at(4, text("bbbb")));  // write 2
  note(s.truncate(6));                    // truncate 1
  note(s.write_all_at(6, text("cc")));    // write 3
  note(s.sync());                         // sync 2
  return log;
}

TEST(FaultStore, WithoutAFaultItIsAPlainImage) {
  FaultStore s(text("xyz"));
  EXPECT_EQ(run_workload(s), "ok ok ok ok ok ok");
  EXPECT_EQ(s.bytes(), text("aaaabbcc"));
  EXPECT_EQ(s.durable_bytes(), text("aaaabbcc"));
  EXPECT_EQ(s.counters(), (FaultCounters{3, 2, 1, 0}));

  Bytes buf(3);
  ASSERT_EQ(outcome(s.read_exact_at(3, buf)), "ok");
  EXPECT_EQ(buf, text("abb"));
  EXPECT_EQ(outcome(s.read_exact_at(7, buf)), "read past end of VecStore");
  EXPECT_EQ(s.counters().reads, 2u);
  EXPECT_EQ(*s.len(), 8u);

  s.reset_counters();
  EXPECT_EQ(s.counters(), FaultCounters{});
  EXPECT_FALSE(s.fault_fired());
}

TEST(FaultStore, PowerLossForgetsEverythingSinceTheLastSync) {
  FaultStore s(text("initial"));
  EXPECT_EQ(s.durable_bytes(), text("initial")) << "the starting image counts as durable";

  ASSERT_TRUE(s.write_all_at(0, text("INIT")));
  ASSERT_TRUE(s.sync());
  ASSERT_TRUE(s.write_all_at(7, text("+more")));
  ASSERT_TRUE(s.truncate(2));  // not synced: may be forgotten
  EXPECT_EQ(s.bytes(), text("IN"));
  EXPECT_EQ(s.durable_bytes(), text("INITial"));

  s.power_loss();
  EXPECT_EQ(s.bytes(), text("INITial"));
  EXPECT_EQ(*s.len(), 7u);
}

TEST(FaultStore, EachFaultAtItsPoint) {
  struct Case {
    const char* name;
    FaultPlan plan;
    std::string steps;
    std::string current;
    std::string durable;
    bool crashed;
  };
  const Case cases[] = {
      {"fail write 2", FaultPlan::fail_write(2), "ok ok EIO ok ok ok", "aaaa\0\0cc"s, "aaaa\0\0cc"s, false},
      {"tear write 2", FaultPlan::tear_write(2, 3), "ok ok EIO ok ok ok", "aaaabbcc", "aaaabbcc", false},
      {"tear write 2, nothing lands", FaultPlan::tear_write(2, 0), "ok ok EIO ok ok ok", "aaaa\0\0cc"s,
       "aaaa\0\0cc"s, false},
      {"tear keeps at most the whole write", FaultPlan::tear_write(3, 99), "ok ok ok ok EIO ok",
       "aaaabbcc", "aaaabbcc", false},
      {"crash at write 2", FaultPlan::crash_at_write(2, 1), "ok ok EIO EIO EIO EIO", "aaaab", "aaaa",
       true},
      {"crash at write 1", FaultPlan::crash_at_write(1), "EIO EIO EIO EIO EIO EIO", "", "", true},
      {"fail sync 1", FaultPlan::fail_sync(1), "ok EIO ok ok ok ok", "aaaabbcc", "aaaabbcc", false},
      {"fail sync 2", FaultPlan::fail_sync(2), "ok ok ok ok ok EIO", "aaaabbcc", "aaaa", false},
      {"crash at sync 2", FaultPlan::crash_at_sync(2), "ok ok ok ok ok EIO", "aaaabbcc", "aaaa", true},
      {"crash at sync 1", FaultPlan::crash_at_sync(1), "ok EIO EIO EIO EIO EIO", "aaaa", "", true},
      {"fail truncate 1", FaultPlan::fail_truncate(1), "ok ok ok EIO ok ok", "aaaabbcc", "aaaabbcc",
       false},
      {"crash at truncate 1", FaultPlan::crash_at_truncate(1), "ok ok ok EIO EIO EIO", "aaaabbbb", "aaaa",
       true},
      {"aimed past the workload", FaultPlan::fail_write(4), "ok ok ok ok ok ok", "aaaabbcc", "aaaabbcc",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultStore s;
    s.arm(c.plan);
    EXPECT_EQ(run_workload(s), c.steps);
    EXPECT_EQ(s.bytes(), text(c.current));
    EXPECT_EQ(s.durable_bytes(), text(c.durable));
    EXPECT_EQ(s.crashed(), c.crashed);
    EXPECT_EQ(s.fault_fired(), std::string(c.name) != "aimed past the workload");
  }
}

TEST(FaultStore, ADeadStoreRefusesEverythingUntilRestarted) {
  FaultStore s(text("abc"));
  s.arm(FaultPlan::crash_at_sync(1));
  ASSERT_TRUE(s.write_all_at(3, text("d")));
  EXPECT_EQ(outcome(s.sync()), kEio);

  Bytes buf(1);
  EXPECT_EQ(outcome(s.read_exact_at(0, buf)), kEio);
  EXPECT_EQ(outcome(s.len()), kEio);
  EXPECT_EQ(outcome(s.truncate(0)), kEio);
  EXPECT_EQ(outcome(s.write_all_at(0, text("z"))), kEio);
  EXPECT_EQ(s.bytes(), text("abcd"));

  s.restart();
  EXPECT_FALSE(s.crashed());
  EXPECT_EQ(*s.len(), 4u) << "a process crash keeps what the OS already has";
  ASSERT_TRUE(s.sync()) << "restart disarms the fault";
  EXPECT_EQ(s.durable_bytes(), text("abcd"));
}

TEST(FaultStore, SharedHandlesSeeOneImage) {
  auto keep = std::make_unique<FaultStore>();
  std::unique_ptr<storage::Store> given = keep->share();
  ASSERT_TRUE(given->write_all_at(0, text("via engine")));
  ASSERT_TRUE(given->sync());
  keep->arm(FaultPlan::fail_write(2));
  EXPECT_EQ(outcome(given->write_all_at(0, text("x"))), kEio);
  given.reset();
  EXPECT_EQ(keep->bytes(), text("via engine"));
  EXPECT_EQ(keep->counters().writes, 2u);
}

// The way crash sweeps are meant to go: count the I/O points of a workload,
// then crash at each and look at both images. Here the workload appends
// three records, syncing after each, so a power loss must always leave a
// whole number of records and a process crash may leave a torn one.
TEST(FaultStore, CrashSweepOverEveryWriteAndSync) {
  auto workload = [](storage::Store& s) -> Status {
    for (int i = 0; i < 3; ++i) {
      const uint64_t end = QUELM_TRY(s.len());
      QUELM_TRY_VOID(s.write_all_at(end, Bytes(4, static_cast<uint8_t>('1' + i))));
      QUELM_TRY_VOID(s.sync());
    }
    return {};
  };
  const std::vector<Bytes> committed = {text(""), text("1111"), text("11112222"),
                                        text("111122223333")};

  FaultStore dry;
  ASSERT_TRUE(workload(dry));
  const FaultCounters points = dry.counters();
  ASSERT_EQ(points.writes, 3u);
  ASSERT_EQ(points.syncs, 3u);

  std::vector<FaultPlan> plans;
  for (uint64_t w = 1; w <= points.writes; ++w) {
    for (uint64_t keep = 0; keep <= 4; keep += 2) plans.push_back(FaultPlan::crash_at_write(w, keep));
  }
  for (uint64_t n = 1; n <= points.syncs; ++n) plans.push_back(FaultPlan::crash_at_sync(n));

  for (const FaultPlan& plan : plans) {
    SCOPED_TRACE(concat(plan.op == FaultPlan::Op::Write ? "write " : "sync ", plan.at, " keep ",
                        plan.keep_bytes));
    FaultStore s;
    s.arm(plan);
    EXPECT_FALSE(workload(s));
    EXPECT_TRUE(s.crashed());

    const uint64_t whole = plan.at - 1;  // records synced before the crash point
    EXPECT_EQ(s.durable_bytes(), committed[whole]);
    Bytes after_crash = committed[whole];
    if (plan.op == FaultPlan::Op::Write) {
      after_crash.insert(after_crash.end(), plan.keep_bytes, static_cast<uint8_t>('1' + whole));
    } else {
      after_crash = committed[whole + 1];
    }
    EXPECT_EQ(s.bytes(), after_crash);

    s.power_loss();
    EXPECT_EQ(s.bytes(), committed[whole]);
    EXPECT_TRUE(workload(s)) << "the store works again after the power comes back";
  }
}

}  // namespace
}  // namespace quelm
