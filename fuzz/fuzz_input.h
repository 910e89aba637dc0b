// Shared by the zip decoder fuzz targets: the input as a Source, and a
// Sink that checks no decoder writes past the size it was given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "arcfeed/zip/codec.h"

namespace fuzzing {

class BytesSource : public zip::Source {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    const std::size_t k = std::min(n, size_ - pos_);
    std::copy_n(data_ + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class CountingSink : public zip::Sink {
 public:
  explicit CountingSink(std::uint64_t limit) : limit_(limit) {}
  bool write(const std::uint8_t*, std::size_t n) override {
    count_ += n;
    if (count_ > limit_) std::abort();
    return true;
  }
  // A decoder that reports success must have written exactly the size.
  void check(const std::string& error) const {
    if (error.empty() && count_ != limit_) std::abort();
  }

 private:
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

// Output size from three input bytes, below 1 MB.
inline std::uint64_t take_size(const std::uint8_t* p) {
  return p[0] | (std::uint64_t{p[1]} << 8) | (static_cast<std::uint64_t>(p[2] & 0x0f) << 16);
}

}  // namespace fuzzing
