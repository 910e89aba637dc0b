// Test-only helpers: find entries in a zip file through its central
// directory, feed bytes from memory, and collect output with its CRC.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arcfeed/zip/codec.h"
#include "arcfeed/zip/crc32.h"

namespace ziptest {

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed = 0;
  std::uint32_t size = 0;
  std::uint64_t data = 0;  // offset of the compressed data in the file
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::uint32_t le(const std::vector<std::uint8_t>& d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | d.at(at + static_cast<std::size_t>(i));
  return v;
}

// Entries in central directory order; empty if the file is not a zip.
inline std::vector<Entry> list_entries(const std::vector<std::uint8_t>& d) {
  std::vector<Entry> out;
  if (d.size() < 22) return out;
  std::size_t eocd = d.size() - 22;
  while (le(d, eocd, 4) != 0x06054b50) {
    if (eocd == 0) return out;
    --eocd;
  }
  const std::uint32_t count = le(d, eocd + 10, 2);
  std::size_t p = le(d, eocd + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (le(d, p, 4) != 0x02014b50) return {};
    Entry e;
    e.flags = static_cast<std::uint16_t>(le(d, p + 8, 2));
    e.method = static_cast<std::uint16_t>(le(d, p + 10, 2));
    e.crc = le(d, p + 16, 4);
    e.packed = le(d, p + 20, 4);
    e.size = le(d, p + 24, 4);
    const std::size_t name_len = le(d, p + 28, 2);
    const std::size_t local = le(d, p + 42, 4);
    e.name.assign(d.begin() + static_cast<long>(p + 46),
                  d.begin() + static_cast<long>(p + 46 + name_len));
    e.data = local + 30 + le(d, local + 26, 2) + le(d, local + 28, 2);
    p += 46 + name_len + le(d, p + 30, 2) + le(d, p + 32, 2);
    out.push_back(e);
  }
  return out;
}

inline std::vector<std::uint8_t> packed_bytes(const std::vector<std::uint8_t>& zip,
                                              const Entry& e) {
  return {zip.begin() + static_cast<long>(e.data),
          zip.begin() + static_cast<long>(e.data + e.packed)};
}

// Hands out bytes from memory, at most `step` per call, and counts calls
// made after the end was reported.
class MemSource : public zip::Source {
 public:
  explicit MemSource(std::vector<std::uint8_t> data, std::size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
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
    if (count + n > limit_) return false;
    crc = zip::crc32_update(crc, buf, n);
    count += n;
    if (keep_) bytes.insert(bytes.end(), buf, buf + n);
    return true;
  }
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
