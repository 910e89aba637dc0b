#include "arcfeed/zip/unshrink.h"

#include <array>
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

// Codes 0..255 stand for themselves; every code above 256 in use is a
// previous code plus one byte. A string is at most one byte per slot plus a
// literal plus the repeated byte of the code-equals-next-free case.
struct Table {
  std::array<std::uint16_t, kCodes> prefix;
  std::array<std::uint8_t, kCodes> last;
  std::array<bool, kCodes> parent;
  std::array<std::uint8_t, kCodes + 2> text;  // a decoded string, filled from the end
};

std::uint32_t next_unused(const Table& t, std::uint32_t from) {
  while (from < kCodes && t.prefix[from] != kUnused) ++from;
  return from;
}

// Frees every code that no other code builds on.
void clear_leaves(Table& t) {
  t.parent.fill(false);
  for (std::uint32_t c = kFirstFree; c < kCodes; ++c)
    if (t.prefix[c] != kUnused && t.prefix[c] >= kFirstFree) t.parent[t.prefix[c]] = true;
  for (std::uint32_t c = kFirstFree; c < kCodes; ++c)
    if (!t.parent[c]) t.prefix[c] = kUnused;
}

// Writes the string of `code` to the end of t.text and returns where it
// starts, or -1 when its chain meets a free slot or does not end (a loop).
int spell(Table& t, std::uint32_t code, int end) {
  int at = end;
  while (code >= kFirstFree) {
    if (t.prefix[code] == kUnused || at <= 1) return -1;
    t.text[--at] = t.last[code];
    code = t.prefix[code];
  }
  if (code == kControl) return -1;
  t.text[--at] = static_cast<std::uint8_t>(code);
  return at;
}

}  // namespace

std::string unshrink(Source& in, std::uint64_t size, Sink& out) {
  if (size == 0) return "";
  auto table = std::make_unique<Table>();
  Table& t = *table;
  t.prefix.fill(kUnused);
  detail::BitReader bits(in);
  detail::Window win(out, size);

  int width = kMinBits;
  std::uint32_t prev = kNone;
  std::uint32_t free_code = kFirstFree;
  const int end = static_cast<int>(t.text.size());

  while (!win.done()) {
    std::uint32_t code;
    if (!bits.bits(width, code)) return "unexpected end of data";
    if (code == kControl) {
      std::uint32_t what;
      if (!bits.bits(width, what)) return "unexpected end of data";
      if (what == 1 && width < kMaxBits) {
        ++width;
      } else if (what == 2) {
        clear_leaves(t);
        free_code = next_unused(t, kFirstFree);
      } else {
        return "damaged data";
      }
      continue;
    }

    int start;
    if (code < kControl || t.prefix[code] != kUnused) {
      start = spell(t, code, end);
    } else if (code == free_code && prev != kNone) {
      // The code being defined by this very step: previous string plus its
      // own first byte.
      start = spell(t, prev, end - 1);
      if (start >= 0) t.text[end - 1] = t.text[start];
    } else {
      return "damaged data";
    }
    if (start < 0) return "damaged data";

    if (prev != kNone && free_code < kCodes) {
      t.prefix[free_code] = static_cast<std::uint16_t>(prev);
      t.last[free_code] = t.text[start];
      free_code = next_unused(t, free_code + 1);
    }
    prev = code;

    for (int i = start; i < end && !win.done(); ++i) win.put(t.text[i]);
    if (win.failed()) return "output failed";
  }
  return win.finish() ? "" : "output failed";
}

}  // namespace zip
