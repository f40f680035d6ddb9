// The open sequence: lay out a new image, or check an existing one, pick the
// live superblock, cut an unfinished tail and rebuild the state by replay.
#include "db/open.h"

#include <array>
#include <span>
#include <utility>

#include "checksum.h"
#include "db/recover.h"
#include "file_format.h"
#include "manifest.h"
#include "publish.h"
#include "segments/header.h"
#include "segments/reader.h"

namespace quelm::db::open {

namespace {

using file_format::FileHeader;
using file_format::LOG_START;
using segments::header::SegmentHeader;
using segments::header::SegmentType;
using superblock::Superblock;

constexpr uint64_t SEGMENT_HEADER_LEN = segments::header::SEGMENT_HEADER_LEN;

Result<SegmentHeader> read_segment_header(const storage::Store& store, uint64_t offset) {
  std::array<uint8_t, SEGMENT_HEADER_LEN> raw{};
  QUELM_TRY_VOID(store.read_exact_at(offset, raw));
  return segments::header::decode_segment_header(raw);
}

// The segment reader never lets a damaged length size the buffer beyond what
// the store holds.
Result<Bytes> read_payload(const storage::Store& store, uint64_t offset, const SegmentHeader& header) {
  return segments::reader::read_segment_payload(
      store, segments::reader::SegmentMeta{offset, header.payload_len, header.payload_crc, header.segment_type});
}

// Writes a fresh header of `minor` and the rest of an empty image after it.
Status lay_out(storage::Store& store, uint16_t minor) {
  FileHeader header;
  header.format_minor = minor;
  QUELM_TRY_VOID(store.write_all_at(0, header.encode()));
  QUELM_TRY_VOID(init_superblocks(store));
  QUELM_TRY_VOID(publish::append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt));
  return store.sync();
}

// The log takes over from a checkpoint at its replay offset. The tail replay
// refuses most offsets that are no segment boundary by what it finds there;
// this refuses the rest: an offset below the log or past its end, which the
// replay passes over, and one inside a segment whose bytes happened to replay.
// Either would have every later open skip the commits appended after it (or
// misread them).
Status check_replay_from(const storage::Store& store, uint64_t replay_from, uint64_t end) {
  if (replay_from >= LOG_START && replay_from <= end) {
    const uint64_t stop = QUELM_TRY(segments::reader::walk_segment_headers(
        store, LOG_START, end, [&](const segments::reader::SegmentMeta& m) { return m.offset < replay_from; }));
    if (stop == replay_from) return {};
  }
  return fail(FormatError::checkpoint_replay_offset(replay_from, end));
}

}  // namespace

Result<Superblock> read_and_select_superblock(const storage::Store& store) {
  std::array<uint8_t, superblock::SUPERBLOCK_LEN> raw_a{};
  std::array<uint8_t, superblock::SUPERBLOCK_LEN> raw_b{};
  QUELM_TRY_VOID(store.read_exact_at(file_format::SUPERBLOCK_A_OFFSET, raw_a));
  QUELM_TRY_VOID(store.read_exact_at(file_format::SUPERBLOCK_B_OFFSET, raw_b));
  const Result<Superblock> a = superblock::decode_superblock(raw_a);
  const Result<Superblock> b = superblock::decode_superblock(raw_b);
  if (a && b) return a->generation < b->generation ? *b : *a;
  if (a) return *a;
  if (b) return *b;
  return fail(FormatError::simple(FormatError::Kind::SuperblockChecksumMismatch));
}

Status read_manifest(const storage::Store& store, uint64_t offset) {
  const SegmentHeader header = QUELM_TRY(read_segment_header(store, offset));
  if (header.segment_type != SegmentType::Manifest) return fail(FormatError::unsupported_version(0, 0));
  const Bytes payload = QUELM_TRY(read_payload(store, offset, header));
  QUELM_TRY_VOID(manifest::decode_manifest_v0(payload));
  return {};
}

Status init_superblocks(storage::Store& store) {
  // The zero byte just below the log makes the image at least LOG_START long
  // even before the first segment lands.
  const uint8_t zero = 0;
  QUELM_TRY_VOID(store.write_all_at(LOG_START - 1, ByteView(&zero, 1)));
  Superblock a;
  a.generation = 1;
  Superblock b;
  b.generation = 0;
  QUELM_TRY_VOID(store.write_all_at(file_format::SUPERBLOCK_A_OFFSET, a.encode()));
  QUELM_TRY_VOID(store.write_all_at(file_format::SUPERBLOCK_B_OFFSET, b.encode()));
  return {};
}

Result<std::optional<checkpoint::CheckpointState>> try_load_checkpoint_state(const storage::Store& store,
                                                                             uint64_t checkpoint_offset,
                                                                             uint32_t checkpoint_len) {
  using Loaded = std::optional<checkpoint::CheckpointState>;
  if (checkpoint_offset == 0 || checkpoint_len == 0) return Loaded{};
  const uint64_t length = QUELM_TRY(store.len());
  if (checkpoint_offset < LOG_START || checkpoint_offset >= length) return Loaded{};
  const SegmentHeader header = QUELM_TRY(read_segment_header(store, checkpoint_offset));
  if (header.segment_type != SegmentType::Checkpoint) return Loaded{};
  const Bytes payload = QUELM_TRY(read_payload(store, checkpoint_offset, header));
  if (checksum::crc32c(payload) != header.payload_crc) {
    return fail(FormatError::simple(FormatError::Kind::SegmentPayloadChecksumMismatch));
  }
  checkpoint::CheckpointState state = QUELM_TRY(checkpoint::state_from_checkpoint_payload(payload));
  return Loaded{std::move(state)};
}

Result<Database> open_with_store(std::string path, std::unique_ptr<storage::Store> store, bool strict) {
  storage::Store& s = *store;
  // Held to the end: another handle's commit in progress must not look like
  // a torn tail to cut, nor its half-written segments like a broken log to
  // replay; two openers of an empty file must not both lay it out.
  const storage::FileLock lock = QUELM_TRY(s.lock_exclusive());
  const uint64_t length = QUELM_TRY(s.len());
  uint16_t format_minor = file_format::CURRENT_FORMAT_MINOR;
  bool recover = true;
  // Where the log's payload checksums are known good: recovery tests every
  // one it keeps, so the replay below need not test them again.
  uint64_t checked_end = 0;

  if (length == 0) {
    QUELM_TRY_VOID(lay_out(s, file_format::CURRENT_FORMAT_MINOR));
    recover = false;
  } else if (length < file_format::FILE_HEADER_LEN) {
    return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, length, file_format::FILE_HEADER_LEN));
  } else {
    std::array<uint8_t, file_format::FILE_HEADER_LEN> raw{};
    QUELM_TRY_VOID(s.read_exact_at(0, raw));
    const FileHeader header = QUELM_TRY(file_format::decode_header(raw));
    if (header.format_minor == 2) {
      // Only a header-only 0.2 file has a known meaning: it holds nothing.
      if (length != file_format::FILE_HEADER_LEN) {
        return fail(FormatError::unsupported_version(header.format_major, 2));
      }
      QUELM_TRY_VOID(lay_out(s, 3));
      format_minor = 3;
      recover = false;
    } else {
      if (length < LOG_START) {
        return fail(FormatError::truncated(FormatError::Kind::TruncatedSuperblock, length, LOG_START));
      }
      format_minor = header.format_minor;
    }
  }

  if (recover) {
    const Superblock live = QUELM_TRY(read_and_select_superblock(s));
    if (live.manifest_offset != 0) {
      // The manifest is informational: a publish torn by a crash may name
      // one that never landed, and recovery below deals with the log itself.
      Status manifest = read_manifest(s, live.manifest_offset);
      if (!manifest && strict) return fail(std::move(manifest).error());
    }

    const recover::RecoveryEnd end = QUELM_TRY(recover::truncate_end_for_recovery(s, LOG_START, format_minor));
    const uint64_t now = QUELM_TRY(s.len());
    if (end.safe_end < now) {
      if (strict) {
        if (end.reason != nullptr) return fail(FormatError::unclean_tail(end.reason, end.safe_end));
      } else {
        QUELM_TRY_VOID(s.truncate(end.safe_end));
        QUELM_TRY_VOID(s.sync());
      }
    }
    checked_end = end.safe_end;
  }

  const Superblock live = QUELM_TRY(read_and_select_superblock(s));
  replay::ReplayState state;
  uint64_t replay_from = 0;
  Result<std::optional<checkpoint::CheckpointState>> checkpoint =
      try_load_checkpoint_state(s, live.checkpoint_offset, live.checkpoint_len);
  if (!checkpoint && strict) return fail(std::move(checkpoint).error());
  if (checkpoint && checkpoint->has_value()) {
    checkpoint::CheckpointState& loaded = **checkpoint;
    state.catalog = std::move(loaded.catalog);
    state.latest = std::move(loaded.latest);
    state.indexes = std::move(loaded.indexes);
    replay_from = loaded.replay_from;
  } else {
    state = QUELM_TRY(replay::load_catalog_latest_and_indexes(s, LOG_START, format_minor, checked_end));
    replay_from = QUELM_TRY(s.len());
  }

  const uint64_t end = QUELM_TRY(s.len());
  if (LOG_START <= replay_from && replay_from < end) {
    QUELM_TRY_VOID(replay::replay_tail_into(s, replay_from, format_minor, state.catalog, state.latest, state.indexes));
  }
  if (checkpoint && checkpoint->has_value()) QUELM_TRY_VOID(check_replay_from(s, replay_from, end));

  return DatabaseBuilder::build(std::move(path), std::move(store), std::move(state.catalog), std::move(state.latest),
                                std::move(state.indexes), format_minor, end);
}

}  // namespace quelm::db::open

namespace quelm::db {

Result<Database> Database::open(const std::string& path) {
  storage::File file = QUELM_TRY(storage::open_file(path, storage::OpenMode::CreateReadWrite));
  return open::open_with_store(path, std::make_unique<storage::FileStore>(std::move(file)), false);
}

}  // namespace quelm::db
