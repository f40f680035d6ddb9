// Many small records that each carry a few byte strings, kept in two
// allocations: the fixed part of every record in one vector, and the byte
// strings of all of them back to back in one buffer. Once both have grown,
// adding a record allocates nothing, and reordering the records moves only
// their fixed parts: the bytes stay where they were written.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "bytes.h"

namespace quelm {

// `Head` is the fixed part of a record; each record has `N` byte strings,
// its pieces.
template <class Head, size_t N>
class PackedRecords {
 public:
  struct Record {
    Head head;
    size_t at = 0;                // the first byte of its pieces in the buffer
    std::array<size_t, N> len{};  // each piece's length, the pieces back to back from `at`
  };

  void push_back(const Head& head, const std::array<ByteView, N>& pieces) {
    Record record{head, bytes_.size(), {}};
    for (size_t i = 0; i < N; ++i) {
      record.len[i] = pieces[i].size();
      bytes_.insert(bytes_.end(), pieces[i].begin(), pieces[i].end());
    }
    records_.push_back(record);
  }

  // Piece `i` of `record`, valid until the next push_back or clear.
  ByteView piece(const Record& record, size_t i) const {
    size_t at = record.at;
    for (size_t j = 0; j < i; ++j) at += record.len[j];
    return ByteView(bytes_).subspan(at, record.len[i]);
  }
  std::array<ByteView, N> pieces(const Record& record) const {
    std::array<ByteView, N> out;
    size_t at = record.at;
    for (size_t i = 0; i < N; ++i) {
      out[i] = ByteView(bytes_).subspan(at, record.len[i]);
      at += record.len[i];
    }
    return out;
  }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const Record& back() const { return records_.back(); }
  // The records in order of addition, or as last rearranged; rearranging
  // them in place leaves every piece readable.
  std::span<Record> records() { return records_; }
  std::span<const Record> records() const { return records_; }

  void reserve(size_t records) { records_.reserve(records); }
  // Empties both, keeping what they have allocated.
  void clear() {
    records_.clear();
    bytes_.clear();
  }

 private:
  std::vector<Record> records_;
  Bytes bytes_;
};

}  // namespace quelm
