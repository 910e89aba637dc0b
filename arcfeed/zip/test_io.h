// In-memory Source and Sinks for the zip tests and fuzz targets.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "arcfeed/zip/codec.h"

namespace zip {

// Serves a byte string, at most `chunk` bytes per read.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data, std::size_t chunk = 4096)
      : data_(data), chunk_(chunk) {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    n = std::min({n, chunk_, data_.size() - pos_});
    if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Collects everything written; refuses writes once `limit` bytes are held.
class StringSink : public Sink {
 public:
  explicit StringSink(std::size_t limit = std::string::npos) : limit_(limit) {}
  bool write(const std::uint8_t* buf, std::size_t n) override {
    if (n > limit_ - data.size()) return false;
    data.append(reinterpret_cast<const char*>(buf), n);
    return true;
  }
  std::string data;

 private:
  std::size_t limit_;
};

class DiscardSink : public Sink {
 public:
  bool write(const std::uint8_t*, std::size_t) override { return true; }
};

}  // namespace zip
