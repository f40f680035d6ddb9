#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pager.h"
#include "support/temp_file.h"
#include "support/names.h"

// Allocation failure on demand, to break the page cache while it holds its
// lock. Counts down allocations once armed; the one reaching zero throws.
namespace {
std::atomic<long> g_alloc_countdown{-1};
}  // namespace

void* operator new(std::size_t n) {
  long c = g_alloc_countdown.load(std::memory_order_relaxed);
  if (c >= 0) {
    g_alloc_countdown.store(c - 1, std::memory_order_relaxed);
    if (c == 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Paired with the malloc above; kept out of line so that the compiler does not
// mistake the pairing for a mismatch once it inlines them into callers.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quelm {
namespace {

using pager::PagedStore;
using storage::FileStore;
using storage::OpenMode;
using storage::RawFileStore;
using storage::Store;
using storage::VecStore;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

const char* kind_name(IoError::Kind k) {
  switch (k) {
    case IoError::Kind::Os: return "os";
    case IoError::Kind::UnexpectedEof: return "eof";
    case IoError::Kind::WriteZero: return "write-zero";
    case IoError::Kind::InvalidInput: return "invalid";
    case IoError::Kind::Other: return "other";
  }
  return "?";
}

// "ok", or the i/o error's kind and text, so expectations read as one line.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "ok";
  const DbError& e = r.error();
  if (e.kind() != DbError::Kind::Io) return "not an i/o error: " + e.text();
  return concat(kind_name(e.io().kind), ": ", e.io().text());
}

Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

Bytes read(const Store& s, uint64_t offset, size_t n) {
  Bytes b(n, 0xEE);
  auto r = s.read_exact_at(offset, b);
  if (!r) ADD_FAILURE() << "read at " << offset << " of " << n << ": " << outcome(r);
  return b;
}

// ---------------------------------------------------------------------------
// The interface, run the same way over both stores: the in-memory image must
// be byte for byte what the file holds.

class StoreKinds : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Store> make() {
    if (GetParam()) return std::make_unique<FileStore>(file_.open());
    return std::make_unique<VecStore>();
  }
  Bytes image(const Store& s) {
    if (GetParam()) return file_.contents();
    return static_cast<const VecStore&>(s).bytes();
  }
  TempFile file_;
};

TEST_P(StoreKinds, GapsReadAsZeroAndOverwritesLand) {
  std::unique_ptr<Store> s = make();
  ASSERT_EQ(outcome(s->write_all_at(0, pattern(100, 1))), "ok");
  ASSERT_EQ(outcome(s->write_all_at(40000, pattern(30, 2))), "ok");
  ASSERT_EQ(outcome(s->write_all_at(90, pattern(20, 3))), "ok");
  ASSERT_EQ(outcome(s->len()), "ok");
  EXPECT_EQ(*s->len(), 40030u);

  Bytes expected(40030, 0);
  Bytes a = pattern(100, 1), b = pattern(30, 2), c = pattern(20, 3);
  std::copy(a.begin(), a.end(), expected.begin());
  std::copy(b.begin(), b.end(), expected.begin() + 40000);
  std::copy(c.begin(), c.end(), expected.begin() + 90);
  EXPECT_EQ(image(*s), expected);
  EXPECT_EQ(read(*s, 0, 40030), expected);
  EXPECT_EQ(read(*s, 16380, 10), Bytes(10, 0));

  ASSERT_EQ(outcome(s->sync()), "ok");
  ASSERT_EQ(outcome(s->truncate(95)), "ok");
  EXPECT_EQ(*s->len(), 95u);
  EXPECT_EQ(image(*s), slice(expected, 0, 95));
}

TEST_P(StoreKinds, ReadsAtTheEnd) {
  std::unique_ptr<Store> s = make();
  ASSERT_EQ(outcome(s->write_all_at(0, pattern(1000))), "ok");
  const std::string past_end =
      GetParam() ? "eof: read past end of store" : "eof: read past end of VecStore";

  struct Case {
    uint64_t offset;
    size_t n;
    bool ok;
  };
  const Case cases[] = {
      {1000, 0, true}, {1001, 0, false}, {990, 10, true}, {990, 11, false},
      {0, 1000, true}, {0, 1001, false}, {kMaxU64, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(concat("offset ", c.offset, " length ", c.n));
    Bytes buf(c.n, 0xEE);
    auto r = s->read_exact_at(c.offset, buf);
    if (c.ok) {
      EXPECT_EQ(outcome(r), "ok");
      EXPECT_EQ(buf, slice(pattern(1000), static_cast<size_t>(c.offset), c.n));
    } else {
      EXPECT_EQ(outcome(r), past_end);
      EXPECT_EQ(buf, Bytes(c.n, 0xEE)) << "a refused read copied bytes";
    }
  }
}

TEST_P(StoreKinds, OwnedThroughTheInterface) {
  std::vector<std::unique_ptr<Store>> stores;
  stores.push_back(make());
  Store& s = *stores.back();
  ASSERT_EQ(outcome(s.write_all_at(3, as_bytes("abc"))), "ok");
  EXPECT_EQ(read(s, 0, 6), (Bytes{0, 0, 0, 'a', 'b', 'c'}));
}

// Many pieces (more than one system call takes), empty ones among them,
// after a gap: the image is what one write per piece would leave.
TEST_P(StoreKinds, PiecesLandBackToBack) {
  std::unique_ptr<Store> s = make();
  ASSERT_EQ(outcome(s->write_all_at(0, pattern(10, 1))), "ok");
  std::vector<Bytes> owned;
  for (size_t i = 0; i < 2500; ++i) owned.push_back(pattern(i % 7 == 0 ? 0 : (i * 37) % 300, static_cast<uint8_t>(i)));
  owned.push_back(pattern(70000, 5));
  std::vector<ByteView> pieces(owned.begin(), owned.end());
  ASSERT_EQ(outcome(s->write_all_at_v(100, pieces)), "ok");

  Bytes expected(100, 0);
  std::copy_n(pattern(10, 1).begin(), 10, expected.begin());
  for (const Bytes& b : owned) expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(*s->len(), expected.size());
  EXPECT_EQ(image(*s), expected);
  EXPECT_EQ(read(*s, 0, expected.size()), expected);
  // Nothing at all is nothing written.
  ASSERT_EQ(outcome(s->write_all_at_v(expected.size(), {})), "ok");
  EXPECT_EQ(*s->len(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Vec"; });

// ---------------------------------------------------------------------------
// VecStore

TEST(VecStore, EmptyWritePastTheEndStillExtends) {
  VecStore s(Bytes{1, 2});
  ASSERT_EQ(outcome(s.write_all_at(5, {})), "ok");
  EXPECT_EQ(s.bytes(), (Bytes{1, 2, 0, 0, 0}));
}

TEST(VecStore, TruncateOnlyShrinks) {
  VecStore s(Bytes{1, 2, 3, 4});
  ASSERT_EQ(outcome(s.truncate(10)), "ok");
  EXPECT_EQ(s.bytes(), (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(outcome(s.truncate(4)), "ok");
  EXPECT_EQ(s.bytes().size(), 4u);
  ASSERT_EQ(outcome(s.truncate(1)), "ok");
  EXPECT_EQ(s.bytes(), (Bytes{1}));
}

TEST(VecStore, RefusesWritesPastAddressableEnd) {
  VecStore s(Bytes{9});
  const uint8_t two[2] = {1, 2};
  EXPECT_EQ(outcome(s.write_all_at(kMaxU64, ByteView(two, 2))), "invalid: overflow");
  EXPECT_EQ(outcome(s.write_all_at(kMaxU64 - 1, ByteView(two, 2))), "invalid: overflow");
  EXPECT_EQ(s.bytes(), (Bytes{9})) << "a refused write changed the image";
}

TEST(VecStore, ReadRangesThatWrapAroundAreRefused) {
  // The end of the range saturates instead of wrapping to a small number
  // that would pass the bounds check.
  const VecStore s(Bytes{1, 2, 3});
  for (uint64_t offset : {kMaxU64, kMaxU64 - 1}) {
    SCOPED_TRACE(offset);
    Bytes buf(3, 0xEE);
    EXPECT_EQ(outcome(s.read_exact_at(offset, buf)), "eof: read past end of VecStore");
    EXPECT_EQ(buf, Bytes(3, 0xEE));
  }
}

TEST(VecStore, TakeBytesEmptiesTheStore) {
  VecStore s(Bytes{1, 2, 3});
  EXPECT_EQ(s.take_bytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(*s.len(), 0u);
}

// ---------------------------------------------------------------------------
// Opening files and the bare file store

TEST(OpenFile, Modes) {
  TempFile f;
  f.put(0, Bytes{1, 2, 3});

  auto keep = storage::open_file(f.path(), OpenMode::CreateReadWrite);
  ASSERT_EQ(outcome(keep), "ok");
  EXPECT_EQ(*keep->len(), 3u) << "opening a database file must not truncate it";
  EXPECT_TRUE(::fcntl(keep->fd(), F_GETFD) & FD_CLOEXEC);

  auto existing = storage::open_file(f.path(), OpenMode::ReadWriteExisting);
  ASSERT_EQ(outcome(existing), "ok");
  EXPECT_TRUE(::fcntl(existing->fd(), F_GETFD) & FD_CLOEXEC);

  auto trunc = storage::open_file(f.path(), OpenMode::CreateTruncate);
  ASSERT_EQ(outcome(trunc), "ok");
  EXPECT_EQ(*trunc->len(), 0u);
}

TEST(OpenFile, CreatesWithMode0666UnderUmask) {
  const std::string path = ::testing::TempDir() + concat("quelm_storage_created_", ::getpid());
  ::unlink(path.c_str());
  const mode_t old = ::umask(022);
  auto f = storage::open_file(path, OpenMode::CreateReadWrite);
  ::umask(old);
  ASSERT_EQ(outcome(f), "ok");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::unlink(path.c_str());
}

TEST(OpenFile, Failures) {
  const std::string missing = ::testing::TempDir() + "quelm_no_such_dir/x.qdb";
  EXPECT_EQ(outcome(storage::open_file(missing, OpenMode::ReadWriteExisting)),
            "os: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(storage::open_file(missing, OpenMode::CreateReadWrite)),
            "os: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(storage::open_file(std::string("a\0b", 3), OpenMode::CreateReadWrite)),
            "invalid: file name contained an unexpected NUL byte");
}

TEST(RawFileStore, PositionedWritesAndReads) {
  TempFile f;
  RawFileStore raw(f.open());
  ASSERT_EQ(outcome(raw.write_all_at(10, pattern(50))), "ok");
  ASSERT_EQ(outcome(raw.write_all_at(0, as_bytes("hello"))), "ok");
  Bytes expected = Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0};
  put_bytes(expected, pattern(50));
  EXPECT_EQ(f.contents(), expected);

  Bytes buf(20);
  ASSERT_EQ(outcome(raw.read_exact_at(3, buf)), "ok");
  EXPECT_EQ(buf, slice(expected, 3, 20));
}

TEST(RawFileStore, Failures) {
  TempFile f;
  f.put(0, pattern(10));
  RawFileStore raw(f.open());
  Bytes buf(11);
  EXPECT_EQ(outcome(raw.read_exact_at(0, buf)), "eof: failed to fill whole buffer");
  Bytes one(1);
  EXPECT_EQ(outcome(raw.read_exact_at(10, one)), "eof: failed to fill whole buffer");
  EXPECT_EQ(outcome(raw.read_exact_at(uint64_t{1} << 63, one)), "os: Invalid argument (os error 22)");
  EXPECT_EQ(outcome(raw.write_all_at(uint64_t{1} << 63, as_bytes("x"))),
            "os: Invalid argument (os error 22)");

  RawFileStore read_only(f.open(O_RDONLY));
  EXPECT_EQ(outcome(read_only.write_all_at(0, as_bytes("x"))),
            "os: Bad file descriptor (os error 9)");
  EXPECT_EQ(f.contents(), pattern(10));
}

// ---------------------------------------------------------------------------
// The page cache

constexpr uint64_t kPage = 512;

class PagedStoreTest : public ::testing::Test {
 protected:
  // A file of `n` pattern bytes behind a cache of 512-byte pages.
  std::unique_ptr<PagedStore> store_over(size_t n, int flags = O_RDWR) {
    content_ = pattern(n);
    file_.put(0, content_);
    return std::make_unique<PagedStore>(RawFileStore(file_.open(flags)), kPage);
  }
  static std::vector<uint64_t> cached(const PagedStore& s, uint64_t upto = 16) {
    std::vector<uint64_t> pages;
    for (uint64_t p = 0; p < upto; ++p)
      if (s.is_cached(p)) pages.push_back(p);
    return pages;
  }
  using Pages = std::vector<uint64_t>;

  TempFile file_;
  Bytes content_;
};

TEST_F(PagedStoreTest, PageSizeHasAFloor) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 512}, {1, 512}, {511, 512}, {512, 512},
                                                 {513, 513}, {16384, 16384}};
  for (auto [asked, used] : cases) {
    PagedStore s(RawFileStore(file_.open()), asked);
    EXPECT_EQ(s.page_size(), used) << "asked " << asked;
  }
  FileStore fs(file_.open());
  EXPECT_EQ(fs.pager().page_size(), storage::FILE_PAGE_SIZE);
}

TEST_F(PagedStoreTest, ReadsFillTheCacheInWholePages) {
  auto s = store_over(5 * kPage);
  EXPECT_EQ(read(*s, 600, 10), slice(content_, 600, 10));
  EXPECT_EQ(cached(*s), (Pages{1}));

  // Across two boundaries: pages 0, 1 and 2 are served, 1 from the cache.
  EXPECT_EQ(read(*s, 500, 600), slice(content_, 500, 600));
  EXPECT_EQ(cached(*s), (Pages{0, 1, 2}));

  // A hit is served from the cache, not the file: change the file behind the
  // store's back and the cached page still shows the old bytes.
  file_.put(520, Bytes(4, 0xAB));
  EXPECT_EQ(read(*s, 520, 4), slice(content_, 520, 4));
  EXPECT_EQ(s->cached_page_count(), 3u);
}

TEST_F(PagedStoreTest, WritesGoToTheFileAndDropTouchedPages) {
  struct Case {
    uint64_t offset;
    size_t n;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {
      {512, 512, {0, 2, 3, 4}},   // ends exactly on a boundary: page 2 stays
      {1023, 1, {0, 2, 3, 4}},    // one byte, the last of page 1
      {1000, 100, {0, 3, 4}},     // straddles pages 1 and 2
      {0, 5 * kPage, {}},         // everything
      {300, 0, {0, 1, 2, 3, 4}},  // nothing
      {6 * kPage, 8, {0, 1, 2, 3, 4}},  // past the cached range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(concat("write at ", c.offset, " of ", c.n));
    auto s = store_over(5 * kPage);
    read(*s, 0, 5 * kPage);
    ASSERT_EQ(cached(*s), (Pages{0, 1, 2, 3, 4}));

    const Bytes data = pattern(c.n, 99);
    ASSERT_EQ(outcome(s->write_all_at(c.offset, data)), "ok");
    EXPECT_EQ(cached(*s), c.left);
    EXPECT_EQ(slice(file_.contents(), static_cast<size_t>(c.offset), c.n), data);
    EXPECT_EQ(read(*s, c.offset, c.n), data);
  }
}

TEST_F(PagedStoreTest, WritesInPiecesDropTheTouchedPagesToo) {
  auto s = store_over(5 * kPage);
  read(*s, 0, 5 * kPage);
  const Bytes a = pattern(600, 1), b = pattern(0), c = pattern(500, 2);
  const std::vector<ByteView> pieces = {a, b, c};
  ASSERT_EQ(outcome(s->write_all_at_v(kPage - 100, pieces)), "ok");
  // 1,100 bytes from 100 before the end of page 0: pages 0 to 2.
  EXPECT_EQ(cached(*s), (Pages{3, 4}));
  Bytes joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_EQ(read(*s, kPage - 100, joined.size()), joined);
}

TEST_F(PagedStoreTest, AppendIntoThePartialLastPage) {
  auto s = store_over(700);
  // The last page is cached with zeros past the end of the file.
  EXPECT_EQ(read(*s, 690, 10), slice(content_, 690, 10));
  ASSERT_EQ(cached(*s), (Pages{1}));

  ASSERT_EQ(outcome(s->write_all_at(700, as_bytes("tail"))), "ok");
  EXPECT_EQ(cached(*s), (Pages{}));
  Bytes expected = slice(content_, 696, 4);
  put_bytes(expected, as_bytes("tail"));
  EXPECT_EQ(read(*s, 696, 8), expected);
}

TEST_F(PagedStoreTest, ReadLimitsUseTheLiveFileSize) {
  auto s = store_over(700);
  Bytes buf(2, 0xEE);
  EXPECT_EQ(outcome(s->read_exact_at(kMaxU64, buf)), "invalid: overflow");
  EXPECT_EQ(outcome(s->read_exact_at(699, buf)), "eof: read past end of store");
  EXPECT_EQ(buf, Bytes(2, 0xEE));
  EXPECT_EQ(s->cached_page_count(), 0u) << "a refused read loaded a page";

  // The size is asked afresh: growth by another handle is seen at once.
  file_.put(700, Bytes{7, 8});
  EXPECT_EQ(read(*s, 699, 3), (Bytes{content_[699], 7, 8}));
}

TEST_F(PagedStoreTest, TruncateKeepsOnlyWholePagesBelowTheNewEnd) {
  struct Case {
    uint64_t len;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {
      {2 * kPage, {0, 1}},        // on a boundary: every page below stays
      {2 * kPage - 1, {0}},       // inside page 1: page 1 goes too
      {2 * kPage + 1, {0, 1}},
      {0, {}},
      {4 * kPage, {0, 1, 2, 3}},  // the current length
      {9 * kPage, {0, 1, 2, 3}},  // growth keeps everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(concat("truncate to ", c.len));
    auto s = store_over(4 * kPage);
    read(*s, 0, 4 * kPage);
    ASSERT_EQ(outcome(s->truncate(c.len)), "ok");
    EXPECT_EQ(cached(*s), c.left);
    EXPECT_EQ(*s->len(), c.len);
  }
}

TEST_F(PagedStoreTest, TruncateThenRegrowReadsZeros) {
  auto s = store_over(1000);
  read(*s, 0, 1000);
  ASSERT_EQ(outcome(s->truncate(700)), "ok");
  ASSERT_EQ(outcome(s->truncate(1000)), "ok");
  Bytes expected = slice(content_, 0, 700);
  expected.resize(1000, 0);
  EXPECT_EQ(read(*s, 0, 1000), expected);
  EXPECT_EQ(file_.contents(), expected);
}

TEST_F(PagedStoreTest, RefusedLengthLeavesTheFileAndCache) {
  auto s = store_over(1000);
  read(*s, 0, 1000);
  EXPECT_EQ(outcome(s->truncate(uint64_t{1} << 63)), "invalid: file length too large");
  EXPECT_EQ(*s->len(), 1000u);
  EXPECT_EQ(s->cached_page_count(), 2u);
}

TEST_F(PagedStoreTest, FailedWriteDropsTouchedPagesAnyway) {
  // A write that fails may have landed in part; no cached page may hide that.
  auto s = store_over(3 * kPage, O_RDONLY);
  read(*s, 0, 3 * kPage);
  EXPECT_EQ(outcome(s->write_all_at(600, Bytes(10, 1))), "os: Bad file descriptor (os error 9)");
  EXPECT_EQ(cached(*s), (Pages{0, 2}));

  // A refused set-length changed nothing, so nothing is dropped.
  EXPECT_EQ(outcome(s->truncate(10)).substr(0, 4), "os: ");
  EXPECT_EQ(cached(*s), (Pages{0, 2}));
}

TEST_F(PagedStoreTest, AFailureInsideTheLockPoisonsTheCacheForGood) {
  bool saw_poisoned = false;
  bool saw_clean_failure = false;
  for (long countdown = 0; countdown < 16; ++countdown) {
    SCOPED_TRACE(concat("allocation ", countdown, " fails"));
    auto s = store_over(3 * kPage);
    read(*s, kPage, 10);  // one page in the cache, so the map has buckets

    bool threw = false;
    Bytes buf(20);
    g_alloc_countdown.store(countdown);
    try {
      (void)s->read_exact_at(2 * kPage + 5, buf);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_alloc_countdown.store(-1);
    if (!threw) continue;

    Bytes probe(4);
    const std::string after = outcome(s->read_exact_at(0, probe));
    if (after == "ok") {
      // Thrown outside the lock: the store carries on as before.
      saw_clean_failure = true;
      EXPECT_EQ(probe, slice(content_, 0, 4));
      EXPECT_EQ(read(*s, 2 * kPage + 5, 20), slice(content_, 2 * kPage + 5, 20));
      continue;
    }
    saw_poisoned = true;
    EXPECT_EQ(after, "other: pager mutex poisoned");
    EXPECT_EQ(outcome(s->read_exact_at(kPage, probe)), "other: pager mutex poisoned");
    EXPECT_EQ(outcome(s->write_all_at(0, as_bytes("new!"))), "other: pager mutex poisoned");
    EXPECT_EQ(slice(file_.contents(), 0, 4), (Bytes{'n', 'e', 'w', '!'})) << "the write reached the file first";
    EXPECT_EQ(outcome(s->truncate(kPage)), "other: pager mutex poisoned");
    EXPECT_EQ(*s->len(), kPage) << "the set-length happened before the lock";
    EXPECT_EQ(outcome(s->len()), "ok");
    EXPECT_EQ(outcome(s->sync()), "ok");
  }
  EXPECT_TRUE(saw_poisoned);
  EXPECT_TRUE(saw_clean_failure);
}

TEST_F(PagedStoreTest, ConcurrentReadersSeeTheFile) {
  auto s = store_over(40 * kPage);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t offset = (i * 977 + static_cast<uint64_t>(t) * 131) % (40 * kPage - 700 + 1);
        Bytes buf(700);
        if (!s->read_exact_at(offset, buf) || buf != slice(content_, offset, 700)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(s->cached_page_count(), 40u);
}

// The cache holds at most its bound; a read of many pages (a walk of the
// log) goes around it, straight to the file.
TEST_F(PagedStoreTest, TheCacheIsBoundedAndLongReadsGoAroundIt) {
  content_ = pattern(200 * kPage);
  file_.put(0, content_);
  PagedStore small(RawFileStore(file_.open()), kPage, 8);
  for (uint64_t p = 0; p < 50; ++p) ASSERT_EQ(read(small, p * kPage + 3, 5), slice(content_, p * kPage + 3, 5));
  EXPECT_EQ(small.cached_page_count(), 8u);
  EXPECT_EQ(read(small, 0, 5), slice(content_, 0, 5)) << "an evicted page is loaded again";

  PagedStore s(RawFileStore(file_.open()), kPage);
  const size_t long_read = PagedStore::DIRECT_READ_PAGES * kPage + 9;
  EXPECT_EQ(read(s, 7, long_read), slice(content_, 7, long_read));
  EXPECT_EQ(s.cached_page_count(), 0u);
  Bytes past(long_read);
  EXPECT_EQ(outcome(s.read_exact_at(200 * kPage - long_read + 1, past)), "eof: read past end of store");
}

// ---------------------------------------------------------------------------
// FileStore

TEST(FileStore, LengthComesFromTheFileEveryTime) {
  TempFile f;
  FileStore s(f.open());
  EXPECT_EQ(*s.len(), 0u);
  f.put(0, pattern(123));
  EXPECT_EQ(*s.len(), 123u);
}

// While the store holds the file's write lock nobody else changes the file,
// so its length is asked once and then follows this store's own writes and
// truncates; without the lock, and in the next hold, it is asked afresh.
TEST(FileStore, LengthIsKeptWhileTheLockIsHeld) {
  TempFile f;
  f.put(0, pattern(100));
  FileStore s(f.open());
  {
    storage::FileLock lock = s.lock_exclusive().value();
    EXPECT_EQ(*s.len(), 100u);
    ASSERT_EQ(outcome(s.write_all_at(150, pattern(10))), "ok");
    EXPECT_EQ(*s.len(), 160u);
    ASSERT_EQ(outcome(s.write_all_at(0, pattern(10))), "ok");
    EXPECT_EQ(*s.len(), 160u);
    ASSERT_EQ(outcome(s.truncate(120)), "ok");
    EXPECT_EQ(*s.len(), 120u);
    storage::FileLock again = s.lock_exclusive().value();  // re-entered: nothing asked
    f.put(300, Bytes{1});  // behind its back, as no engine handle can while the lock is held
    EXPECT_EQ(*s.len(), 120u);
    Bytes byte(1);
    EXPECT_EQ(outcome(s.read_exact_at(300, byte)), "eof: read past end of store");
  }
  EXPECT_EQ(*s.len(), 301u);
  storage::FileLock lock = s.lock_exclusive().value();
  EXPECT_EQ(*s.len(), 301u);
  EXPECT_EQ(read(s, 300, 1), Bytes{1});
}

TEST(FileStore, TruncateGrowsWithZeros) {
  TempFile f;
  FileStore s(f.open());
  ASSERT_EQ(outcome(s.write_all_at(0, as_bytes("ab"))), "ok");
  ASSERT_EQ(outcome(s.truncate(5)), "ok");
  EXPECT_EQ(f.contents(), (Bytes{'a', 'b', 0, 0, 0}));
  ASSERT_EQ(outcome(s.sync()), "ok");
}

TEST(FileStore, EmptyWritePastTheEndWritesNothing) {
  TempFile f;
  FileStore s(f.open());
  ASSERT_EQ(outcome(s.write_all_at(100, {})), "ok");
  EXPECT_EQ(*s.len(), 0u);
}

TEST(FileStore, SecondStoreOnTheSamePathHasItsOwnCache) {
  TempFile f;
  f.put(0, pattern(100));
  FileStore a(f.open());
  FileStore b(f.open());
  EXPECT_EQ(read(a, 0, 4), slice(pattern(100), 0, 4));
  ASSERT_EQ(outcome(b.write_all_at(0, as_bytes("zzzz"))), "ok");
  EXPECT_EQ(read(b, 0, 4), Bytes(4, 'z'));
  EXPECT_EQ(read(a, 0, 4), slice(pattern(100), 0, 4)) << "a's cached page is its own";
}

TEST(FileStore, MoveKeepsTheFileOpen) {
  TempFile f;
  FileStore a(f.open());
  ASSERT_EQ(outcome(a.write_all_at(0, as_bytes("xy"))), "ok");
  FileStore b(std::move(a));
  EXPECT_EQ(read(b, 0, 2), (Bytes{'x', 'y'}));
}

}  // namespace
}  // namespace quelm
