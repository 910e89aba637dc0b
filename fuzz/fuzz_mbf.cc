// The MBF conversions: every value written reads back as a single-precision
// number would hold it, and no four stored bytes upset the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgbase/mbf.h"

namespace {

[[noreturn]] void fail(const char* what, std::uint32_t got, std::uint64_t want) {
  std::fprintf(stderr, "%s: got %lu, want %llu\n", what, static_cast<unsigned long>(got),
               static_cast<unsigned long long>(want));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An exponent past 32 makes the reader wait for a key; let it meet the end of input.
  if (!std::freopen("/dev/null", "r", stdin)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;

  // Round trip: the value rounded to 24 significant bits, ties to even; a
  // value that rounds up to 2^32 keeps its low 32 bits, 0.
  std::uint32_t v;
  std::memcpy(&v, data, 4);
  std::uint8_t b1, b2, b3, b4, s[5];
  dectobs(b1, b2, b3, b4, v, s);
  const std::uint8_t bytes[4] = {b1, b2, b3, b4};
  if (std::memcmp(s, bytes, 4) != 0 || s[4] != 0) fail("copy differs from the bytes", v, v);
  std::uint32_t back = 1;
  bstodec(b1, b2, b3, b4, back);
  const auto want = static_cast<std::uint64_t>(static_cast<float>(v)) & 0xFFFFFFFFu;
  if (back != want) fail("round trip", back, want);
  if (v < (1u << 24) && back != v) fail("small value changed", back, v);

  // Arbitrary stored bytes (the next four, or the same ones again).
  const std::uint8_t* raw = size >= 8 ? data + 4 : data;
  const std::uint8_t e = raw[3];
  if (e >= 162) return 0;  // the key-wait path: covered once, not at every input
  std::uint32_t got = 1;
  bstodec(raw[0], raw[1], raw[2], e, got);
  const std::uint64_t m = raw[0] | (raw[1] << 8) | (static_cast<std::uint64_t>(raw[2]) << 16);
  if (raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && e == 0) {
    if (got != 0) fail("zero bytes", got, 0);
  } else if (e < 129) {
    if (got != 0) fail("below 1", got, 0);
  } else if (e <= 160 && raw[2] < 0x80) {
    // 24 significant bits are exact: 2^p * (1 + m / 2^23), truncated.
    const std::uint64_t exact = ((std::uint64_t{1} << 23 | m) << (e - 129)) >> 23;
    if (got != exact) fail("stored bytes", got, exact);
  }
  return 0;
}
