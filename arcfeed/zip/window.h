// Output of the old zip decoders: an 8 KB ring that holds the history for
// back references and doubles as the output buffer, flushed to the Sink
// whenever it wraps. It never emits more than the entry's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "arcfeed/zip/codec.h"

namespace zip::detail {

class Window {
 public:
  static constexpr std::size_t kSize = 8192;  // largest distance of any of these methods

  Window(Sink& out, std::uint64_t size) : out_(out), left_(size) {}

  bool done() const { return left_ == 0; }
  bool failed() const { return failed_; }

  void put(std::uint8_t b) {
    if (left_ == 0) return;
    buf_[pos_++] = b;
    --left_;
    if (pos_ == kSize) flush();
  }

  // Repeats `len` bytes from `dist` (1..kSize) bytes back. The ring starts
  // zeroed, so a distance reaching before the start of output yields zeros,
  // as the old programs that wrote these archives assumed.
  void copy(std::uint32_t dist, std::uint32_t len) {
    std::size_t from = (pos_ + kSize - dist) & (kSize - 1);
    while (len > 0 && left_ > 0) {
      put(buf_[from]);
      from = (from + 1) & (kSize - 1);
      --len;
    }
  }

  // Writes what is still buffered; false if the Sink refused any output.
  bool finish() {
    flush();
    return !failed_;
  }

 private:
  void flush() {
    if (pos_ > 0 && !failed_ && !out_.write(buf_.data(), pos_)) failed_ = true;
    pos_ = 0;
  }

  Sink& out_;
  std::array<std::uint8_t, kSize> buf_{};
  std::size_t pos_ = 0;
  std::uint64_t left_;
  bool failed_ = false;
};

}  // namespace zip::detail
