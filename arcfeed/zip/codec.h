// Streaming interfaces shared by the zip entry decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zip {

// Pulls compressed bytes; returns how many were stored, 0 at the end of input.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
};

// Receives decompressed bytes; returns false when they cannot be stored.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const std::uint8_t* buf, std::size_t n) = 0;
};

// Every decoder reads the compressed data of one entry from `in` and writes
// exactly `size` bytes (the entry's uncompressed size) to `out`. It returns
// an empty string on success, otherwise a short description of what is wrong
// ("damaged data", "output failed", ...). No decoder throws, reads or writes
// outside its own buffers, or loops without consuming input.

}  // namespace zip
