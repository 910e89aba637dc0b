// Hand-built method 6 streams: the coded trees, the two window sizes, the
// literal tree, and bit-length lists that do not make a usable code.
#include "arcfeed/zip/explode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ziptest.h"

namespace {

constexpr std::uint16_t kBigWindow = 2;
constexpr std::uint16_t kLiteralTree = 4;

// Stream builder. Trees here give every symbol the same length, so symbol s
// of n has code n-1-s (higher symbols take lower codes); codes go first
// bit first.
struct Imploded {
  ziptest::BitWriter w;

  // A tree as (length, repeat) pairs, sent as its byte list.
  void tree(const std::vector<std::pair<int, int>>& runs) {
    w.put(static_cast<std::uint32_t>(runs.size() - 1), 8);
    for (auto [len, repeat] : runs)
      w.put(static_cast<std::uint32_t>((repeat - 1) << 4 | (len - 1)), 8);
  }
  void flat_tree(int n, int len) {
    std::vector<std::pair<int, int>> runs(static_cast<std::size_t>(n / 16), {len, 16});
    tree(runs);
  }
  void code(int sym, int n, int len) {
    const int c = n - 1 - sym;
    for (int i = len - 1; i >= 0; --i) w.put(static_cast<std::uint32_t>((c >> i) & 1), 1);
  }
  void raw_literal(int byte) {
    w.put(1, 1);
    w.put(static_cast<std::uint32_t>(byte), 8);
  }
  // Length and distance trees flat with 6 bits.
  void match(int low, int low_bits, int high, int len_sym) {
    w.put(0, 1);
    w.put(static_cast<std::uint32_t>(low), low_bits);
    code(high, 64, 6);
    code(len_sym, 64, 6);
  }
};

std::string explode_to(const std::vector<std::uint8_t>& data, std::uint64_t size,
                       std::uint16_t flags, std::string* text) {
  ziptest::MemSource in(data);
  ziptest::CrcSink out(UINT64_MAX, true);
  const std::string err = zip::explode(in, size, flags, out);
  text->assign(out.bytes.begin(), out.bytes.end());
  return err;
}

TEST(Explode, SmallWindowTwoTrees) {
  Imploded s;
  s.flat_tree(64, 6);  // lengths
  s.flat_tree(64, 6);  // distances
  s.raw_literal('a');
  s.match(0, 6, 0, 5);  // distance 1, length 5 + 2
  s.raw_literal('b');
  s.match(0, 6, 0, 63);  // length 63 + 10 + 2
  s.w.put(10, 8);
  s.match(63, 6, 63, 0);  // distance 4096: before the start, zeros
  std::string text;
  ASSERT_EQ(explode_to(s.w.bytes, 1 + 7 + 1 + 75 + 2, 0, &text), "");
  EXPECT_EQ(text, std::string(8, 'a') + std::string(76, 'b') + std::string(2, '\0'));
}

TEST(Explode, BigWindowTakesSevenLowBits) {
  Imploded s;
  s.flat_tree(64, 6);
  s.flat_tree(64, 6);
  s.raw_literal('a');
  s.raw_literal('b');
  s.match(1, 7, 0, 2);     // distance 2, length 2 + 2
  s.match(127, 7, 63, 0);  // distance 8192
  std::string text;
  ASSERT_EQ(explode_to(s.w.bytes, 8, kBigWindow, &text), "");
  EXPECT_EQ(text, std::string("ababab") + std::string(2, '\0'));
}

TEST(Explode, LiteralTreeAndLongerMinimumMatch) {
  Imploded s;
  s.flat_tree(256, 8);
  s.flat_tree(64, 6);
  s.flat_tree(64, 6);
  s.w.put(1, 1);
  s.code('x', 256, 8);
  s.match(0, 6, 0, 0);  // distance 1, length 0 + 3
  std::string text;
  ASSERT_EQ(explode_to(s.w.bytes, 4, kLiteralTree, &text), "");
  EXPECT_EQ(text, "xxxx");
}

TEST(Explode, BadTreesAndCodesFail) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> lengths;  // the length tree; distances stay flat
    std::string error;
  };
  const Case cases[] = {
      {"too few lengths", {{6, 16}, {6, 16}, {6, 16}}, "damaged data"},
      {"too many lengths", {{6, 16}, {6, 16}, {6, 16}, {6, 16}, {6, 1}}, "damaged data"},
      {"oversubscribed", {{5, 16}, {5, 16}, {5, 16}, {5, 16}}, "damaged data"},
      // 63 codes of 7 bits end halfway through a 1-bit code.
      {"misaligned", {{1, 1}, {7, 16}, {7, 16}, {7, 16}, {7, 15}}, "damaged data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Imploded s;
    s.tree(c.lengths);
    s.flat_tree(64, 6);
    s.raw_literal('a');
    std::string text;
    EXPECT_EQ(explode_to(s.w.bytes, 1, 0, &text), c.error);
    EXPECT_EQ(text, "");
  }
}

// 32 codes of 7 bits and 32 of 6 leave every code starting 11 unassigned:
// the tree is accepted, but such a code in the data is not.
TEST(Explode, UnassignedCodeInIncompleteTreeFails) {
  Imploded s;
  s.tree({{7, 16}, {7, 16}, {6, 16}, {6, 16}});
  s.flat_tree(64, 6);
  s.raw_literal('a');
  s.w.put(0, 1);
  s.w.put(0, 6);
  s.code(0, 64, 6);
  for (int i = 0; i < 8; ++i) s.w.put(1, 1);
  std::string text;
  EXPECT_EQ(explode_to(s.w.bytes, 10, 0, &text), "damaged data");
  EXPECT_EQ(text, "");  // still buffered when the error came

  Imploded ok;
  ok.tree({{7, 16}, {7, 16}, {6, 16}, {6, 16}});
  ok.flat_tree(64, 6);
  ok.raw_literal('a');
  ok.w.put(0, 1);
  ok.w.put(0, 6);
  ok.code(0, 64, 6);
  // Symbol 63, the last of length 6, has the lowest 6-bit code: 32 codes of
  // 7 bits fill 16 of the 6-bit values first.
  for (int bit : {0, 1, 0, 0, 0, 0}) ok.w.put(static_cast<std::uint32_t>(bit), 1);
  ok.w.put(0, 8);  // symbol 63 takes a further byte of length
  EXPECT_EQ(explode_to(ok.w.bytes, 1 + 63 + 2, 0, &text), "");
  EXPECT_EQ(text, std::string(66, 'a'));
}

TEST(Explode, TreesCutShortFail) {
  Imploded s;
  s.flat_tree(64, 6);
  std::string text;
  EXPECT_EQ(explode_to(s.w.bytes, 10, 0, &text), "unexpected end of data");
  EXPECT_EQ(explode_to({}, 10, kLiteralTree, &text), "unexpected end of data");
}

}  // namespace
