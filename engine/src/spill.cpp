#include "spill.h"

#include <array>

#include "checksum.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "segments/writer.h"

namespace quelm::spill {

TempSpillFile::TempSpillFile(storage::FileStore store, uint64_t base_len)
    : store_(std::make_unique<storage::FileStore>(std::move(store))), base_len_(base_len) {}

TempSpillFile::TempSpillFile(std::unique_ptr<storage::Store> store, uint64_t base_len)
    : store_(std::move(store)), base_len_(base_len) {}

Result<TempSpillFile> TempSpillFile::open(std::string_view path) {
  storage::File file = QUELM_TRY(storage::open_file(path, storage::OpenMode::ReadWriteExisting));
  auto store = std::make_unique<storage::FileStore>(std::move(file));
  storage::FileLock lock = QUELM_TRY(store->lock_exclusive());
  // Under the lock: a commit in progress elsewhere has finished by now.
  const uint64_t base_len = QUELM_TRY(store->len());
  TempSpillFile spill(std::move(store), base_len);
  spill.lock_ = std::move(lock);
  return spill;
}

TempSpillFile& TempSpillFile::operator=(TempSpillFile&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::move(other.store_);
    base_len_ = other.base_len_;
    lock_ = std::move(other.lock_);
  }
  return *this;
}

TempSpillFile::~TempSpillFile() { release(); }

void TempSpillFile::release() noexcept {
  if (!store_) return;
  // The sync runs even when the cut failed: whatever the file now holds
  // should reach the disk before the handle goes.
  (void)store_->truncate(base_len_);
  (void)store_->sync();
  lock_.release();
  store_.reset();
}

Status TempSpillFile::cut_base_to(uint64_t new_base) {
  QUELM_INVARIANT(store_ != nullptr, "spill store already taken");
  QUELM_INVARIANT(new_base <= base_len_, "spill base moved past the file's end");
  QUELM_TRY_VOID(store_->truncate(new_base));
  QUELM_TRY_VOID(store_->sync());
  base_len_ = new_base;
  return {};
}

Result<uint64_t> TempSpillFile::append_temp_segment(ByteView payload) {
  QUELM_INVARIANT(store_ != nullptr, "spill store already taken");
  const uint64_t pos = QUELM_TRY(store_->len());
  segments::writer::SegmentWriter writer(*store_, pos);
  QUELM_TRY(writer.append(segments::header::SegmentHeader{segments::header::SegmentType::Temp},
                          payload));
  return pos;
}

Result<Bytes> TempSpillFile::read_temp_payload(uint64_t offset, uint64_t length) const {
  QUELM_INVARIANT(store_ != nullptr, "spill store already taken");
  return segments::reader::read_segment_payload(
      *store_, segments::reader::SegmentMeta{offset, length, 0, segments::header::SegmentType::Temp});
}

Result<Bytes> TempSpillFile::read_checked_temp_payload(uint64_t offset, uint64_t length) const {
  using segments::header::SegmentType;
  QUELM_INVARIANT(store_ != nullptr, "spill store already taken");
  std::array<uint8_t, segments::header::SEGMENT_HEADER_LEN> head{};
  QUELM_TRY_VOID(store_->read_exact_at(offset, head));
  Bytes payload = QUELM_TRY(read_temp_payload(offset, length));
  // Scratch bytes that fail their checks are a failure of the scratch area,
  // not a fault of the database's format.
  const Result<segments::header::SegmentHeader> header = segments::header::decode_segment_header(head);
  if (!header || header->segment_type != SegmentType::Temp || header->payload_len != length ||
      header->payload_crc != checksum::crc32c(payload)) {
    return fail(IoError::other("spill run read back damaged"));
  }
  return payload;
}

}  // namespace quelm::spill
