// Least-significant-bit-first bit reader over a Source, with a small input
// buffer; shared by the decoders of the old zip methods.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "arcfeed/zip/codec.h"

namespace zip::detail {

class BitReader {
 public:
  explicit BitReader(Source& in) : in_(in) {}

  // Stores the next `n` (0..16) bits in `v`; false once the input has ended.
  bool bits(int n, std::uint32_t& v) {
    while (count_ < n) {
      if (pos_ == len_ && !refill()) return false;
      held_ |= std::uint32_t{buf_[pos_++]} << count_;
      count_ += 8;
    }
    v = held_ & ((std::uint32_t{1} << n) - 1);
    held_ >>= n;
    count_ -= n;
    return true;
  }

  // Makes up to `n` (0..16) bits ready without taking them: stores them in
  // `v` (bits past the end of input read as zero) and returns how many
  // are real.
  int peek(int n, std::uint32_t& v) {
    while (count_ < n && (pos_ < len_ || refill())) {
      held_ |= std::uint32_t{buf_[pos_++]} << count_;
      count_ += 8;
    }
    v = held_ & ((std::uint32_t{1} << n) - 1);
    return count_ < n ? count_ : n;
  }

  // Takes `n` bits that peek() reported as real.
  void skip(int n) {
    held_ >>= n;
    count_ -= n;
  }

 private:
  bool refill() {
    if (ended_) return false;
    len_ = in_.read(buf_.data(), buf_.size());
    if (len_ > buf_.size()) len_ = buf_.size();  // never trust a count beyond the buffer
    pos_ = 0;
    if (len_ == 0) ended_ = true;
    return len_ > 0;
  }

  Source& in_;
  std::array<std::uint8_t, 4096> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint32_t held_ = 0;
  int count_ = 0;
  bool ended_ = false;
};

}  // namespace zip::detail
