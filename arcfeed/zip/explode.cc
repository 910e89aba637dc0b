#include "arcfeed/zip/explode.h"

#include <array>

#include "arcfeed/zip/bitreader.h"
#include "arcfeed/zip/window.h"

namespace zip {
namespace {

constexpr int kMaxLen = 16;
constexpr int kFastBits = 8;

// A prefix code as sent in the archive: the codes of one length form one
// run of values, and within a run the higher symbols take the lower codes.
struct Tree {
  std::array<std::uint16_t, kMaxLen + 1> count{};
  std::array<std::uint32_t, kMaxLen + 1> first{};   // lowest code of each length
  std::array<std::uint16_t, kMaxLen + 1> offset{};  // where that length starts in `symbol`
  std::array<std::uint8_t, 256> symbol{};           // by length, then by value
  int longest = 0;                                  // no code is longer
  // By the next kFastBits bits of input: symbol and length of a code that
  // short, or length 0 for the bit-by-bit path.
  std::array<std::uint8_t, 1u << kFastBits> fast_symbol{};
  std::array<std::uint8_t, 1u << kFastBits> fast_len{};
};

enum class Status { kOk, kDamaged, kEnded };

// Reads the bit lengths of `n` symbols (a byte count, then bytes of
// 4-bit length-1 and 4-bit repeat-1) and builds the code they describe.
// Codes are handed out from the longest to the shortest, each one right
// after the previous; a length whose codes would not start on a boundary
// of that length, or codes running past 16 bits, cannot be a prefix code.
Status read_tree(detail::BitReader& bits, int n, Tree& t) {
  std::array<std::uint8_t, 256> len{};
  std::uint32_t bytes;
  if (!bits.bits(8, bytes)) return Status::kEnded;
  int filled = 0;
  for (std::uint32_t i = 0; i <= bytes; ++i) {
    std::uint32_t b;
    if (!bits.bits(8, b)) return Status::kEnded;
    const int repeat = static_cast<int>(b >> 4) + 1;
    if (filled + repeat > n) return Status::kDamaged;
    for (int k = 0; k < repeat; ++k) len[filled++] = static_cast<std::uint8_t>((b & 15) + 1);
  }
  if (filled != n) return Status::kDamaged;

  for (int s = 0; s < n; ++s) {
    ++t.count[len[s]];
    if (len[s] > t.longest) t.longest = len[s];
  }
  std::uint16_t at = 0;
  for (int l = 1; l <= kMaxLen; ++l) {
    t.offset[l] = at;
    at = static_cast<std::uint16_t>(at + t.count[l]);
  }
  std::array<std::uint16_t, kMaxLen + 1> next = t.offset;
  for (int s = 0; s < n; ++s) t.symbol[next[len[s]]++] = static_cast<std::uint8_t>(s);

  std::uint32_t code = 0;  // next free code, left-aligned in 16 bits
  for (int l = kMaxLen; l >= 1; --l) {
    if (t.count[l] == 0) continue;
    const std::uint32_t span = 1u << (kMaxLen - l);
    if (code & (span - 1)) return Status::kDamaged;
    t.first[l] = code >> (kMaxLen - l);
    code += t.count[l] * span;
    if (code > (1u << kMaxLen)) return Status::kDamaged;
  }

  // Input order is first bit first, so a code's table index is its bits
  // reversed, with every value of the bits after it.
  for (int l = 1; l <= kFastBits; ++l) {
    for (std::uint32_t k = 0; k < t.count[l]; ++k) {
      const std::uint32_t c = t.first[l] + k;
      std::uint32_t index = 0;
      for (int i = 0; i < l; ++i) index |= ((c >> i) & 1) << (l - 1 - i);
      for (; index < t.fast_len.size(); index += 1u << l) {
        t.fast_symbol[index] = t.symbol[t.offset[l] + t.count[l] - 1 - k];
        t.fast_len[index] = static_cast<std::uint8_t>(l);
      }
    }
  }
  return Status::kOk;
}

// Codes arrive first bit first. Short ones are looked up; the rest are
// read one bit at a time, at most 16 steps. Bits that match no code by the
// longest length are damage.
Status decode(detail::BitReader& bits, const Tree& t, std::uint32_t& sym) {
  std::uint32_t ahead;
  const int ready = bits.peek(kFastBits, ahead);
  const int len = t.fast_len[ahead];
  if (len != 0 && len <= ready) {
    bits.skip(len);
    sym = t.fast_symbol[ahead];
    return Status::kOk;
  }
  std::uint32_t v = 0;
  for (int l = 1; l <= t.longest; ++l) {
    std::uint32_t b;
    if (!bits.bits(1, b)) return Status::kEnded;
    v = (v << 1) | b;
    const std::uint32_t k = v - t.first[l];
    if (v >= t.first[l] && k < t.count[l]) {
      sym = t.symbol[t.offset[l] + t.count[l] - 1 - k];
      return Status::kOk;
    }
  }
  return Status::kDamaged;
}

std::string message(Status s) {
  return s == Status::kEnded ? "unexpected end of data" : "damaged data";
}

}  // namespace

std::string explode(Source& in, std::uint64_t size, std::uint16_t flags, Sink& out) {
  if (size == 0) return "";
  const bool big_window = (flags & 2) != 0;
  const bool coded_literals = (flags & 4) != 0;
  const int low_bits = big_window ? 7 : 6;
  const std::uint32_t min_match = coded_literals ? 3 : 2;

  detail::BitReader bits(in);
  Tree literals, lengths, distances;
  Status s = Status::kOk;
  if (coded_literals) s = read_tree(bits, 256, literals);
  if (s == Status::kOk) s = read_tree(bits, 64, lengths);
  if (s == Status::kOk) s = read_tree(bits, 64, distances);
  if (s != Status::kOk) return message(s);

  detail::Window win(out, size);
  while (!win.done()) {
    std::uint32_t is_literal;
    if (!bits.bits(1, is_literal)) return message(Status::kEnded);
    if (is_literal) {
      std::uint32_t c;
      if (coded_literals)
        s = decode(bits, literals, c);
      else if (!bits.bits(8, c))
        s = Status::kEnded;
      if (s != Status::kOk) return message(s);
      win.put(static_cast<std::uint8_t>(c));
    } else {
      std::uint32_t low, high, len;
      if (!bits.bits(low_bits, low)) return message(Status::kEnded);
      if ((s = decode(bits, distances, high)) != Status::kOk) return message(s);
      if ((s = decode(bits, lengths, len)) != Status::kOk) return message(s);
      if (len == 63) {
        std::uint32_t extra;
        if (!bits.bits(8, extra)) return message(Status::kEnded);
        len += extra;
      }
      // At most 64 << 7 = 8192 back, the size of the window.
      win.copy(((high << low_bits) | low) + 1, len + min_match);
    }
    if (win.failed()) return "output failed";
  }
  return win.finish() ? "" : "output failed";
}

}  // namespace zip
