// Hand-built method 1 streams for the cases the real archives do not reach
// on purpose: the code being defined, widening, partial clearing, bad codes.
#include "arcfeed/zip/unshrink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ziptest.h"

namespace {

struct Result {
  std::string error;
  std::string text;
};

// Writes `codes` at the width the stream has reached (control pairs
// 256,1 widen it) and decodes `size` bytes.
Result unshrink_codes(const std::vector<int>& codes, std::uint64_t size) {
  ziptest::BitWriter w;
  int width = 9;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    w.put(static_cast<std::uint32_t>(codes[i]), width);
    if (codes[i] == 256 && i + 1 < codes.size() && codes[i + 1] == 1) {
      w.put(1, width);
      ++i;
      ++width;
    }
  }
  ziptest::MemSource in(w.bytes);
  ziptest::CrcSink out(UINT64_MAX, true);
  Result r;
  r.error = zip::unshrink(in, size, out);
  r.text.assign(out.bytes.begin(), out.bytes.end());
  return r;
}

TEST(Unshrink, HandBuiltStreams) {
  struct Case {
    const char* what;
    std::vector<int> codes;
    std::string error;
    std::string text;  // checked on success only
  };
  const Case cases[] = {
      // 257 and 258 are each used while they are being defined.
      {"code being defined", {'a', 257, 258}, "", "aaaaaa"},
      {"widened codes", {'a', 256, 1, 'b', 256, 1, 'c', 257}, "", "abcab"},
      {"wider than 13 bits",
       {'a', 256, 1, 256, 1, 256, 1, 256, 1, 256, 1, 'b'},
       "damaged data",
       ""},
      {"unknown control", {'a', 256, 3, 'b'}, "damaged data", ""},
      {"code not yet defined", {'a', 'b', 300}, "damaged data", ""},
      {"first code not a byte", {257, 'a'}, "damaged data", ""},
      // After the clear only 257 ("ab", parent of 261) survives; 258 is
      // the first slot handed out again.
      {"partial clear reuses leaves",
       {'a', 'b', 'c', 'a', 257, 257, 256, 2, 'z', 258, 257},
       "",
       "abcaababzabzab"},
      {"cleared leaf used", {'a', 'b', 'c', 'a', 257, 257, 256, 2, 'z', 261}, "damaged data", ""},
      // 257 <- 258 <- 259: each clear frees one level. 258 becomes a leaf
      // when 259 goes; 257 outlives both clears.
      {"clears peel one level each",
       {'a', 257, 258, 'b', 256, 2, 258, 256, 2, 257, 259},
       "",
       "aaaaaabaaaaaaaa"},
      {"second clear frees the new leaf",
       {'a', 257, 258, 'b', 256, 2, 258, 256, 2, 258},
       "damaged data",
       ""},
      {"input ends early", {'a', 'b'}, "unexpected end of data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t size = c.text.empty() ? 20 : c.text.size();
    const Result r = unshrink_codes(c.codes, size);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

// Clearing makes a freed code its own prefix; using it must fail, not spin.
TEST(Unshrink, SelfReferringCodeFails) {
  // 257 = "ab" is a leaf when cleared, then refilled with prefix 257.
  const Result r = unshrink_codes({'a', 'b', 257, 256, 2, 'c', 257}, 100);
  EXPECT_EQ(r.error, "damaged data");
}

TEST(Unshrink, NothingToDoReadsNothing) {
  ziptest::MemSource in({});
  ziptest::CrcSink out;
  EXPECT_EQ(zip::unshrink(in, 0, out), "");
  EXPECT_EQ(in.reads_after_end, 0);
  EXPECT_EQ(out.count, 0u);
}

}  // namespace
