// The bounds-checked reader every payload decoder reads through.
//
// Payloads come from disk and are treated as hostile: each take checks that
// enough bytes remain before it reads or allocates anything, and a short take
// fails, leaving the position where it was. Decoders differ only in how they
// report a short read, so that report is a parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace quelm {

// `Fault::error()` builds the DbError a short take returns.
template <class Fault>
class ByteReader {
 public:
  explicit ByteReader(ByteView data, size_t position = 0) : data_(data), position_(position) {}

  size_t position() const { return position_; }
  void set_position(size_t p) { position_ = p; }
  // Never negative: a position past the end leaves nothing to read.
  size_t remaining() const { return position_ >= data_.size() ? 0 : data_.size() - position_; }
  bool at_end() const { return remaining() == 0; }
  ByteView data() const { return data_; }

  // The next n bytes, borrowed from the payload.
  Result<ByteView> take_view(size_t n) {
    if (remaining() < n) return fail(Fault::error());
    // An empty take may stand past the end, where no offset into the
    // payload is valid to form.
    if (n == 0) return ByteView{};
    ByteView v = data_.subspan(position_, n);
    position_ += n;
    return v;
  }

  Result<uint8_t> take_u8() { return QUELM_TRY(take_view(1))[0]; }
  Result<uint16_t> take_u16() { return get_u16(QUELM_TRY(take_view(2)).data()); }
  Result<uint32_t> take_u32() { return get_u32(QUELM_TRY(take_view(4)).data()); }
  Result<uint64_t> take_u64() { return get_u64(QUELM_TRY(take_view(8)).data()); }
  Result<int64_t> take_i64() { return get_i64(QUELM_TRY(take_view(8)).data()); }

  // An owned copy, allocated only once all n bytes are known to be present,
  // so a stored length never sizes a buffer the payload cannot fill.
  Result<Bytes> take_bytes(size_t n) {
    ByteView v = QUELM_TRY(take_view(n));
    return Bytes(v.begin(), v.end());
  }

  // Items that encode in no bytes at all (the elements of a list of objects
  // without fields) are bounded by no take, so a stored count alone could
  // make a small payload decode into billions of values. A decoder charges
  // them here at one byte of the payload each, whatever it has read: a
  // payload never yields more of them than it has bytes. An over-charge
  // fails like a short take and charges nothing.
  Status charge_free_items(uint64_t n) {
    if (trusted_) return {};
    if (n > data_.size() - free_items_) return fail(Fault::error());
    free_items_ += static_cast<size_t>(n);
    return {};
  }
  // For bytes checked before, as part of a larger payload whose budget they
  // were charged against: nothing is charged again.
  void trust_free_items() { trusted_ = true; }

 private:
  ByteView data_;
  size_t position_;
  size_t free_items_ = 0;  // never above data_.size()
  bool trusted_ = false;
};

}  // namespace quelm
