#include "arcfeed/zip/unshrink.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "arcfeed/zip/bitreader.h"
#include "arcfeed/zip/window.h"

namespace zip {
namespace {

constexpr int kMinBits = 9;
constexpr int kMaxBits = 13;
constexpr std::uint32_t kCodes = 1u << kMaxBits;
constexpr std::uint32_t kControl = 256;    // followed by 1 (wider codes) or 2 (partial clear)
constexpr std::uint32_t kFirstFree = 257;  // first code the table assigns
constexpr std::uint16_t kUnused = 0xffff;  // prefix of a free table slot
constexpr std::uint32_t kNone = kCodes;    // no previous code yet

// The code table. Codes 0..255 stand for themselves; every code above 256
// in use is an earlier code plus one byte. A partial clear frees all codes
// that no code in use builds on; a freed code may still be named as the
// prefix of others, and counts as their parent when its slot is refilled.
//
// The cost of clearing follows the codes added and freed, not the table
// size, so a stream of clears cannot stall the decoder: leaves are found
// among the codes that may have become leaves since the last clear, and
// free slots are looked up in a bitmap.
class Table {
 public:
  Table() {
    prefix_.fill(kUnused);
    children_.fill(0);
    queued_.fill(false);
    free_.fill(~std::uint64_t{0});
    std::fill(free_.begin(), free_.begin() + kControl / 64, 0);
    // Of 256..319, only 256 is taken.
    free_[kControl / 64] &= ~std::uint64_t{0} << (kFirstFree % 64);
    next_ = kFirstFree;
  }

  bool defined(std::uint32_t code) const { return code < kControl || prefix_[code] != kUnused; }

  // The slot the next new code goes to; kCodes when the table is full.
  std::uint32_t next() const { return next_; }

  void add(std::uint32_t prefix, std::uint8_t byte) {
    if (next_ >= kCodes) return;
    const std::uint32_t c = next_;
    prefix_[c] = static_cast<std::uint16_t>(prefix);
    last_[c] = byte;
    free_[c / 64] &= ~(std::uint64_t{1} << (c % 64));
    if (prefix >= kFirstFree) ++children_[prefix];
    maybe_leaf(c);
    next_ = lowest_free(c + 1);
  }

  // Frees the codes that were leaves when the clear began.
  void clear_leaves() {
    std::size_t leaves = 0;
    for (std::size_t i = 0; i < candidates_; ++i) {
      const std::uint16_t c = candidate_[i];
      queued_[c] = false;
      if (prefix_[c] != kUnused && children_[c] == 0) doomed_[leaves++] = c;
    }
    candidates_ = 0;
    for (std::size_t i = 0; i < leaves; ++i) {
      const std::uint16_t c = doomed_[i];
      const std::uint16_t p = prefix_[c];
      prefix_[c] = kUnused;
      free_[c / 64] |= std::uint64_t{1} << (c % 64);
      if (c < next_) next_ = c;
      if (p >= kFirstFree && --children_[p] == 0 && prefix_[p] != kUnused) maybe_leaf(p);
    }
  }

  // Writes the string of `code` to text() ending before `end` and returns
  // where it starts, or -1 when its chain meets a free slot or loops.
  int spell(std::uint32_t code, int end) {
    int at = end;
    while (code >= kFirstFree) {
      if (prefix_[code] == kUnused || at <= 1) return -1;
      text_[--at] = last_[code];
      code = prefix_[code];
    }
    if (code == kControl) return -1;
    text_[--at] = static_cast<std::uint8_t>(code);
    return at;
  }

  // Room for the longest string: one byte per slot, a literal, and the
  // repeated first byte of a code used while being defined.
  static constexpr int kTextSize = kCodes + 2;
  std::uint8_t* text() { return text_.data(); }

 private:
  void maybe_leaf(std::uint32_t c) {
    if (queued_[c]) return;
    queued_[c] = true;
    candidate_[candidates_++] = static_cast<std::uint16_t>(c);
  }

  std::uint32_t lowest_free(std::uint32_t from) const {
    for (std::uint32_t w = from / 64; w < free_.size(); ++w) {
      std::uint64_t bits = free_[w];
      if (w == from / 64) bits &= ~std::uint64_t{0} << (from % 64);
      if (bits != 0) return w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
    }
    return kCodes;
  }

  std::array<std::uint16_t, kCodes> prefix_;
  std::array<std::uint8_t, kCodes> last_;
  std::array<std::uint16_t, kCodes> children_;   // codes in use naming this slot as prefix
  std::array<std::uint64_t, kCodes / 64> free_;  // a set bit is a free slot
  std::array<std::uint16_t, kCodes> candidate_;  // may have become leaves
  std::array<bool, kCodes> queued_;
  std::array<std::uint16_t, kCodes> doomed_;  // leaves found by a clear
  std::size_t candidates_ = 0;
  std::uint32_t next_;
  std::array<std::uint8_t, kTextSize> text_;
};

}  // namespace

std::string unshrink(Source& in, std::uint64_t size, Sink& out) {
  if (size == 0) return "";
  auto table = std::make_unique<Table>();
  Table& t = *table;
  detail::BitReader bits(in);
  detail::Window win(out, size);

  int width = kMinBits;
  std::uint32_t prev = kNone;
  const int end = Table::kTextSize;

  while (!win.done()) {
    std::uint32_t code;
    if (!bits.bits(width, code)) return "unexpected end of data";
    if (code == kControl) {
      std::uint32_t what;
      if (!bits.bits(width, what)) return "unexpected end of data";
      if (what == 1 && width < kMaxBits) {
        ++width;
      } else if (what == 2) {
        t.clear_leaves();
      } else {
        return "damaged data";
      }
      continue;
    }

    int start;
    if (t.defined(code)) {
      start = t.spell(code, end);
    } else if (code == t.next() && prev != kNone) {
      // The code being defined by this very step: previous string plus its
      // own first byte.
      start = t.spell(prev, end - 1);
      if (start >= 0) t.text()[end - 1] = t.text()[start];
    } else {
      return "damaged data";
    }
    if (start < 0) return "damaged data";

    if (prev != kNone) t.add(prev, t.text()[start]);
    prev = code;

    for (int i = start; i < end && !win.done(); ++i) win.put(t.text()[i]);
    if (win.failed()) return "output failed";
  }
  return win.finish() ? "" : "output failed";
}

}  // namespace zip
