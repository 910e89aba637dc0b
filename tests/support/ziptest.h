// The zip tests' one helper: bytes from memory as a Source, Sinks that keep
// or count what the decoders write, a bit writer for hand-made streams, and
// the compressed bytes of an entry that the real reader listed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "arcfeed/zip/codec.h"
#include "arcfeed/zip/crc32.h"
#include "arcfeed/zip/zipreader.h"

namespace ziptest {

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The compressed data of `e`, found through its local header in `zip`
// (the whole archive as read by read_bytes).
inline std::vector<std::uint8_t> packed_bytes(const std::vector<std::uint8_t>& zip,
                                              const zip::Entry& e) {
  const auto le16 = [&](std::uint64_t at) { return zip.at(at) | zip.at(at + 1) << 8; };
  const std::uint64_t data =
      e.local_offset + 30 + le16(e.local_offset + 26) + le16(e.local_offset + 28);
  return {zip.begin() + static_cast<long>(data),
          zip.begin() + static_cast<long>(data + e.compressed_size)};
}

// Hands out bytes from memory, at most `step` per call, and counts calls
// made after the end was reported.
class MemSource : public zip::Source {
 public:
  explicit MemSource(std::vector<std::uint8_t> data, std::size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  MemSource(std::string_view data, std::size_t step)
      : MemSource(std::vector<std::uint8_t>(data.begin(), data.end()), step) {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    const std::size_t k = std::min({n, step_, data_.size() - pos_});
    if (k == 0) ++reads_after_end;
    std::copy_n(data_.begin() + static_cast<long>(pos_), k, buf);
    pos_ += k;
    return k;
  }
  int reads_after_end = 0;

 private:
  std::vector<std::uint8_t> data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Keeps the CRC and count of everything written, and optionally the bytes;
// refuses writes once `limit` bytes would be exceeded.
class CrcSink : public zip::Sink {
 public:
  explicit CrcSink(std::uint64_t limit = UINT64_MAX, bool keep = false)
      : limit_(limit), keep_(keep) {}
  bool write(const std::uint8_t* buf, std::size_t n) override {
    if (n > limit_ - count) return false;
    crc = zip::crc32_update(crc, buf, n);
    count += n;
    if (keep_) bytes.insert(bytes.end(), buf, buf + n);
    return true;
  }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> bytes;

 private:
  std::uint64_t limit_;
  bool keep_;
};

// Builds a bit stream least significant bit first, as the old methods
// store their codes.
class BitWriter {
 public:
  void put(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (used_ == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(1u << used_);
      used_ = (used_ + 1) & 7;
    }
  }
  std::vector<std::uint8_t> bytes;

 private:
  int used_ = 0;
};

}  // namespace ziptest
