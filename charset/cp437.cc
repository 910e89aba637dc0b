// The code page 437 table and the approximations, in one place.
#include "charset/cp437.h"

#include <unicode/utf8.h>  // U8_NEXT, a macro: nothing of ICU is linked

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace charset {
namespace {

// Bytes 128..255 of code page 437 as Unicode code points.
constexpr std::array<char16_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0 (E3: pi, the line end)
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

struct Approximation {
  char32_t code_point;
  const char* text;  // "" drops the character
};

// What stands for a character the code page lacks (or, for π and the
// non-breaking space, must not use). Looked up before the code page itself.
// Sorted by code point.
constexpr Approximation kApproximations[] = {
    {0x00A0, " "},                    // no-break space
    {0x00A9, "(c)"},                  //
    {0x00AD, "-"},                    // soft hyphen
    {0x00AE, "(R)"},                  //
    {0x00B4, "'"},                    // acute accent
    {0x00D7, "x"},                    // multiplication sign
    {0x00D8, "O"},                    // letters with a stroke: no decomposition takes it off
    {0x00F8, "o"},                    //
    {0x0110, "D"},                    //
    {0x0111, "d"},                    //
    {0x0141, "L"},                    //
    {0x0142, "l"},                    //
    {0x0152, "OE"},                   //
    {0x0153, "oe"},                   //
    {0x03C0, "pi"},                   // byte 227 is the line end
    {0x1680, " "},                    // ogham space mark
    {0x2000, " "},                    // en quad .. hair space
    {0x2001, " "},                    //
    {0x2002, " "},                    //
    {0x2003, " "},                    //
    {0x2004, " "},                    //
    {0x2005, " "},                    //
    {0x2006, " "},                    //
    {0x2007, " "},                    //
    {0x2008, " "},                    //
    {0x2009, " "},                    //
    {0x200A, " "},                    //
    {0x200B, ""},                     // zero width space, non-joiner, joiner, direction marks
    {0x200C, ""},                     //
    {0x200D, ""},                     //
    {0x200E, ""},                     //
    {0x200F, ""},                     //
    {0x2010, "-"},                    // hyphen, non-breaking hyphen, figure dash, en and em dash,
    {0x2011, "-"},                    // horizontal bar
    {0x2012, "-"},                    //
    {0x2013, "-"},                    //
    {0x2014, "-"},                    //
    {0x2015, "-"},                    //
    {0x2018, "'"},                    // single quotation marks
    {0x2019, "'"},                    //
    {0x201A, "'"},                    //
    {0x201B, "'"},                    //
    {0x201C, "\""},                   // double quotation marks
    {0x201D, "\""},                   //
    {0x201E, "\""},                   //
    {0x201F, "\""},                   //
    {0x2022, "*"},                    // bullet
    {0x2026, "..."},                  // ellipsis
    {0x202F, " "},                    // narrow no-break space
    {0x2030, "%o"},                   // per mille
    {0x2032, "'"},                    // prime
    {0x2033, "\""},                   // double prime
    {0x2039, "<"},                    // single angle quotation marks
    {0x203A, ">"},                    //
    {0x2044, "/"},                    // fraction slash
    {0x205F, " "},                    // medium mathematical space
    {0x2060, ""},                     // word joiner
    {0x20AC, "EUR"},                  //
    {0x2122, "(TM)"}, {0x2212, "-"},  // minus sign
    {0x3000, " "},                    // ideographic space
    {0xFEFF, ""},                     // byte order mark, zero width no-break space
};

constexpr bool approximations_sorted() {
  return std::is_sorted(
      std::begin(kApproximations), std::end(kApproximations),
      [](const Approximation& a, const Approximation& b) { return a.code_point < b.code_point; });
}
static_assert(approximations_sorted(), "kApproximations must be sorted for the binary search");

struct Entry {
  char16_t code_point;
  std::uint8_t byte;
};

// kHigh turned round, sorted by code point, made when compiling.
constexpr std::array<Entry, 128> by_code_point() {
  std::array<Entry, 128> e{};
  for (std::size_t i = 0; i < 128; ++i) e[i] = {kHigh[i], static_cast<std::uint8_t>(128 + i)};
  std::sort(e.begin(), e.end(),
            [](const Entry& a, const Entry& b) { return a.code_point < b.code_point; });
  return e;
}
constexpr std::array<Entry, 128> kByCodePoint = by_code_point();

// The UTF-8 of bytes 128..255, made when compiling (at most 3 bytes each).
struct Utf8 {
  char bytes[4];
  std::uint8_t size;
};
constexpr std::array<Utf8, 128> utf8_of_high() {
  std::array<Utf8, 128> u{};
  for (std::size_t i = 0; i < 128; ++i) {
    const char32_t c = kHigh[i];
    if (c < 0x800) {
      u[i] = {{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))}, 2};
    } else {
      u[i] = {{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))},
              3};
    }
  }
  return u;
}
constexpr std::array<Utf8, 128> kHighUtf8 = utf8_of_high();

const Approximation* find_approximation(char32_t c) {
  const auto* end = std::end(kApproximations);
  const auto* it =
      std::lower_bound(std::begin(kApproximations), end, c,
                       [](const Approximation& a, char32_t v) { return a.code_point < v; });
  return it != end && it->code_point == c ? it : nullptr;
}

// The byte of `c` in the code page, or 0 when it has none.
std::uint8_t find_byte(char32_t c) {
  if (c > 0xFFFF) return 0;
  const auto it = std::lower_bound(kByCodePoint.begin(), kByCodePoint.end(), c,
                                   [](const Entry& e, char32_t v) { return e.code_point < v; });
  return it != kByCodePoint.end() && it->code_point == c ? it->byte : 0;
}

struct CodeRange {
  char32_t first, last;
};

struct Decomposition {
  char32_t code_point;
  const char* utf8;
};

// kInvisible and kDecompositions, made from ICU's tables.
#include "charset/decompositions.inc"

constexpr bool tables_sorted() {
  return std::is_sorted(std::begin(kInvisible), std::end(kInvisible),
                        [](const CodeRange& a, const CodeRange& b) { return a.last < b.first; }) &&
         std::is_sorted(std::begin(kDecompositions), std::end(kDecompositions),
                        [](const Decomposition& a, const Decomposition& b) {
                          return a.code_point < b.code_point;
                        });
}
static_assert(tables_sorted(), "the generated tables must be sorted for the binary search");

// Combining and enclosing marks and format characters: they show nothing.
bool is_invisible(char32_t c) {
  const auto* end = std::end(kInvisible);
  const auto* it = std::lower_bound(std::begin(kInvisible), end, c,
                                    [](const CodeRange& r, char32_t v) { return r.last < v; });
  return it != end && it->first <= c;
}

// One character in the code page without decomposing it; false when it has
// no form there.
bool append_direct(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  if (const Approximation* a = find_approximation(c)) {
    out += a->text;
    return true;
  }
  if (const std::uint8_t b = find_byte(c)) {
    out += static_cast<char>(b);
    return true;
  }
  return false;
}

// The compatibility decomposition of `c` without its combining marks:
// "ã" is "a", "ﬁ" is "fi", "①" is "1". False when there is none or a piece
// of it has no form in the code page either.
bool append_decomposed(char32_t c, std::string& out) {
  const auto* end = std::end(kDecompositions);
  const auto* it =
      std::lower_bound(std::begin(kDecompositions), end, c,
                       [](const Decomposition& d, char32_t v) { return d.code_point < v; });
  if (it == end || it->code_point != c) return false;
  const std::string_view utf8(it->utf8);
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::string piece;
  for (std::int32_t i = 0; i < length;) {
    UChar32 d;
    U8_NEXT(s, i, length, d);
    if (d < 0 || !append_direct(static_cast<char32_t>(d), piece)) return false;
  }
  out += piece;
  return true;
}

}  // namespace

void append_cp437(char32_t c, std::string& out) {
  if (append_direct(c, out)) return;
  if (is_invisible(c)) return;  // combining accents, direction marks and the like
  if (append_decomposed(c, out)) return;
  out += '?';
}

namespace {

// The length of the run of 7-bit bytes at the start of `s`, eight at a time.
std::size_t ascii_run(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080u) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Appends `utf8` in the code page. A broken sequence becomes '?', or with
// `strict` ends the work: false, `out` as it was.
bool append_utf8(std::string_view utf8, std::string& out, bool strict) {
  const std::size_t old_size = out.size();
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int64_t>(utf8.size());
  for (std::int64_t i = 0; i < length;) {
    const std::size_t run = ascii_run(s + i, static_cast<std::size_t>(length - i));
    out.append(utf8.data() + i, run);
    i += static_cast<std::int64_t>(run);
    if (i == length) break;
    UChar32 c;
    U8_NEXT(s, i, length, c);  // a broken sequence gives c < 0 and is stepped over
    if (c >= 0) {
      append_cp437(static_cast<char32_t>(c), out);
    } else if (strict) {
      out.resize(old_size);
      return false;
    } else {
      out += '?';
    }
  }
  return true;
}

}  // namespace

void append_utf8_as_cp437(std::string_view utf8, std::string& out) {
  append_utf8(utf8, out, false);
}

bool append_valid_utf8_as_cp437(std::string_view utf8, std::string& out) {
  return append_utf8(utf8, out, true);
}

std::string_view cp437_byte_as_utf8(unsigned char byte) {
  static constexpr std::array<char, 128> kLow = [] {
    std::array<char, 128> a{};
    for (std::size_t i = 0; i < 128; ++i) a[i] = static_cast<char>(i);
    return a;
  }();
  if (byte < 0x80) return std::string_view(&kLow[byte], 1);
  const Utf8& u = kHighUtf8[byte - 0x80];
  return std::string_view(u.bytes, u.size);
}

}  // namespace charset
