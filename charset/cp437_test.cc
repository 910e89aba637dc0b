/*
 * Holds the code page 437 table and its approximations against an independent source, the C
 * library's iconv, and against hand-written cases. Text goes from UTF-8 to the code page through
 * the cp437 helper, and back through cp437_byte_as_utf8 for single bytes or cp437_to_utf8 for
 * stored text. Byte 227 runs through the tests as the special case: it is π in the table but the
 * line end in stored text, so no character may be written as it.
 */
#include "charset/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "charset/article.h"

namespace {

// Uses the lenient conversion, so broken input shows up as '?' in the result.
std::string cp437(std::string_view utf8) {
  std::string out;
  charset::append_utf8_as_cp437(utf8, out);
  return out;
}

// The C library's own code page 437, to hold the table against.
std::string libc_cp437_to_utf8(unsigned char byte) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  // iconv_open reports failure as -1, not as null. The words returned match no character, so the
  // comparison fails with a readable reason.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "no converter";
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* ip = in;
  char* op = out;
  std::size_t il = 1, ol = sizeof out;
  // iconv moves op past what it wrote, so the text from out to op is the result.
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return r == static_cast<std::size_t>(-1) ? "unconvertible" : std::string(out, op);
}

TEST(Cp437, EveryHighByteIsTheCodePagesCharacterBothWays) {
  // Counts in an int: an unsigned char would wrap from 255 to 0 and the loop would not end.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const std::string utf8(charset::cp437_byte_as_utf8(byte));
    EXPECT_EQ(utf8, libc_cp437_to_utf8(byte)) << "byte " << b;
    // Back again, except pi (the line end) and the no-break space, which
    // are written "pi" and a blank.
    const std::string back = cp437(utf8);
    if (b == 0xE3) {
      EXPECT_EQ(back, "pi");
    } else if (b == 0xFF) {
      EXPECT_EQ(back, " ");
    } else {
      EXPECT_EQ(back, std::string(1, static_cast<char>(byte))) << "byte " << b;
    }
  }
}

TEST(Cp437, ApproximationsAndWhatHasNone) {
  struct Case {
    const char* utf8;
    std::string cp437;
  };
  const Case cases[] = {
      {"plain ASCII\tand a tab", "plain ASCII\tand a tab"},
      {"Gr\u00FC\u00DFe aus K\u00F6ln",
       "Gr\x81\xE1"
       "e aus K\x94ln"},
      {"\u2019\u2018\u201A\u2032\u00B4", "'''''"},
      {"\u201C\u201D\u201E\u2033", "\"\"\"\""},
      {"\u2010\u2011\u2012\u2013\u2014\u2015\u2212\u00AD", "--------"},
      {"wait\u2026", "wait..."},
      {"20 \u20AC", "20 EUR"},
      {"\u2022 \u2122 \u00A9 \u00AE", "* (TM) (c) (R)"},
      {"3\u00D74 \u2039a\u203A 5\u2030", "3x4 <a> 5%o"},
      {"\u0152uvre \u0153il", "OEuvre oeil"},
      {"a\u00A0b\u2003c\u2009d\u202Fe\u3000f", "a b c d e f"},
      {"\uFEFFzero\u200Bwidth\u200C\u200D\u2060", "zerowidth"},
      {"\u03C0r\u00B2", "pir\xFD"},                // pi is never byte 227
      {"S\u00E3o Jo\u00E3o", "Sao Joao"},          // decomposed, accent dropped
      {"a\u0303 (decomposed)", "a (decomposed)"},  // a lone combining accent goes
      {"\u0141\u00F3d\u017A, \u00D8re",
       "L\xA2"
       "dz, Ore"},                                // stroke letters from the table
      {"\uFB01ne \u2460 \u2126", "fine 1 \xEA"},  // compatibility forms
      {"\u00BE", "3/4"},                          // via the fraction slash
      {"\u4E2D\u6587 \U0001F600", "?? ?"},        // nothing like it
      {"\u00C7\u00E9\u00E2\u00B1\u2248\u00B0\u2588", "\x80\x82\x83\xF1\xF7\xF8\xDB"},
  };
  for (const Case& c : cases) EXPECT_EQ(cp437(c.utf8), c.cp437) << c.utf8;
}

// The number of question marks follows how far U8_NEXT steps: a sequence cut short gives one,
// while the overlong form and the surrogate give one for each byte.
TEST(Cp437, BrokenUtf8BecomesQuestionMarks) {
  EXPECT_EQ(cp437("caf\xE9!"), "caf?!");         // a Latin-1 byte
  EXPECT_EQ(cp437("x\xE2\x82"), "x?");           // cut short at the end
  EXPECT_EQ(cp437("\xC0\xAF."), "??.");          // an overlong form
  EXPECT_EQ(cp437("\xED\xA0\x80z"), "???z");     // a surrogate
  EXPECT_EQ(cp437("\xF4\x90\x80\x80"), "????");  // past U+10FFFF
}

TEST(Cp437, NoCharacterIsWrittenAsTheLineEnd) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string out;
    charset::append_cp437(c, out);
    // ASSERT rather than EXPECT: one fault could otherwise repeat over more than a million code
    // points.
    ASSERT_EQ(out.find(static_cast<char>(charset::kStoredLineEnd)), std::string::npos)
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

// Here 0xE3 reads as a line feed, whereas cp437_byte_as_utf8 gives π for the same byte.
TEST(Cp437, StoredTextAsUtf8) {
  EXPECT_EQ(charset::cp437_to_utf8("Gr\x81\xE1"
                                   "e\xE3"
                                   "\tK\x94ln \xC9\xCD\xBB\xE3"),
            "Gr\u00FC\u00DFe\n\tK\u00F6ln \u2554\u2550\u2557\n");
  EXPECT_EQ(charset::cp437_to_utf8(""), "");
  // The length is given because a plain literal would end at the NUL.
  EXPECT_EQ(charset::cp437_to_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
