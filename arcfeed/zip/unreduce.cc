#include "arcfeed/zip/unreduce.h"

#include <array>

#include "arcfeed/zip/bitreader.h"
#include "arcfeed/zip/window.h"

namespace zip {
namespace {

constexpr std::uint32_t kMaxFollowers = 32;
constexpr std::uint8_t kEscape = 144;  // starts a copy; 144 then 0 is the byte itself

// Bits of a follower index: enough for N-1, but at least one.
int index_bits(std::uint32_t n) {
  int b = 1;
  while ((1u << b) < n) ++b;
  return b;
}

struct Followers {
  std::array<std::array<std::uint8_t, kMaxFollowers>, 256> set;
  std::array<std::uint8_t, 256> count;
};

}  // namespace

std::string unreduce(Source& in, std::uint64_t size, int factor, Sink& out) {
  if (factor < 1 || factor > 4) return "damaged data";
  if (size == 0) return "";
  detail::BitReader bits(in);
  detail::Window win(out, size);

  Followers f;
  for (int c = 255; c >= 0; --c) {
    std::uint32_t n;
    if (!bits.bits(6, n)) return "unexpected end of data";
    if (n > kMaxFollowers) return "damaged data";
    f.count[c] = static_cast<std::uint8_t>(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t v;
      if (!bits.bits(8, v)) return "unexpected end of data";
      f.set[c][i] = static_cast<std::uint8_t>(v);
    }
  }

  // The escape's first byte splits into a length (low bits) and the high
  // part of the distance; a length of all ones continues in the next byte.
  const std::uint32_t len_mask = 0xffu >> factor;
  enum { kPlain, kAfterEscape, kMoreLength, kDistance } state = kPlain;
  std::uint32_t v = 0;
  std::uint32_t len = 0;
  std::uint8_t last = 0;

  while (!win.done()) {
    std::uint32_t c;
    const std::uint32_t n = f.count[last];
    if (n == 0) {
      if (!bits.bits(8, c)) return "unexpected end of data";
    } else {
      std::uint32_t literal;
      if (!bits.bits(1, literal)) return "unexpected end of data";
      if (literal) {
        if (!bits.bits(8, c)) return "unexpected end of data";
      } else {
        std::uint32_t i;
        if (!bits.bits(index_bits(n), i)) return "unexpected end of data";
        if (i >= n) return "damaged data";
        c = f.set[last][i];
      }
    }
    last = static_cast<std::uint8_t>(c);

    switch (state) {
      case kPlain:
        if (c == kEscape)
          state = kAfterEscape;
        else
          win.put(last);
        break;
      case kAfterEscape:
        if (c == 0) {
          win.put(kEscape);
          state = kPlain;
        } else {
          v = c;
          len = v & len_mask;
          state = len == len_mask ? kMoreLength : kDistance;
        }
        break;
      case kMoreLength:
        len += c;
        state = kDistance;
        break;
      case kDistance:
        // At most 15 * 256 + 256 = 4096 for factor 4, within the window.
        win.copy(((v >> (8 - factor)) << 8) + c + 1, len + 3);
        state = kPlain;
        break;
    }
    if (win.failed()) return "output failed";
  }
  return win.finish() ? "" : "output failed";
}

}  // namespace zip
