// Hand-built method 2..5 streams: follower sets, the escape byte and its
// copies, and the bad values a damaged stream can carry.
#include "arcfeed/zip/unreduce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ziptest.h"

namespace {

// A stream whose follower sets are all empty except the one of byte 0 (the
// byte that counts as preceding the first), then `bytes` as 8-bit literals.
std::vector<std::uint8_t> stream(const std::vector<int>& followers_of_0,
                                 const std::vector<int>& bytes) {
  ziptest::BitWriter w;
  for (int c = 255; c > 0; --c) w.put(0, 6);
  w.put(static_cast<std::uint32_t>(followers_of_0.size()), 6);
  for (int f : followers_of_0) w.put(static_cast<std::uint32_t>(f), 8);
  for (int b : bytes) w.put(static_cast<std::uint32_t>(b), 8);
  return w.bytes;
}

std::string unreduce_to(const std::vector<std::uint8_t>& data, std::uint64_t size, int factor,
                        std::string* text) {
  ziptest::MemSource in(data);
  ziptest::CrcSink out(UINT64_MAX, true);
  const std::string err = zip::unreduce(in, size, factor, out);
  text->assign(out.bytes.begin(), out.bytes.end());
  return err;
}

TEST(Unreduce, EscapeCopiesAndLengths) {
  struct Case {
    const char* what;
    int factor;
    std::vector<int> bytes;
    std::string text;
  };
  const std::string esc(1, '\x90');
  const Case cases[] = {
      {"escaped escape byte", 1, {'x', 144, 0, 'y'}, "x" + esc + "y"},
      // Length 2 (+3), distance 1: a run.
      {"run", 2, {'a', 144, 2, 0}, std::string(6, 'a')},
      // Low four bits all ones: the next byte adds to the length.
      {"long length", 4, {'a', 144, 0x0f, 10, 0}, std::string(29, 'a')},
      // High bits of the first byte are the upper distance byte: 256 + 2 + 1.
      {"far distance", 3, {'a', 'b', 'c', 144, 0x20, 2, 'z'}, "abc" + std::string(3, '\0') + "z"},
      // Copies from before the first byte produce zeros.
      {"before the start", 1, {'x', 144, 0x85, 9, 144, 0}, "x" + std::string(8, '\0') + esc},
      {"largest distance", 4, {'q', 144, 0xf0, 255}, "q" + std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    EXPECT_EQ(unreduce_to(stream({}, c.bytes), c.text.size(), c.factor, &text), "");
    EXPECT_EQ(text, c.text);
  }
}

TEST(Unreduce, FollowerSetsPickBytes) {
  // After the implied 0 byte: flag 0 and 2-bit index 2 pick 's'; 's' has no
  // set, so 'k' follows as a plain byte.
  ziptest::BitWriter w;
  for (int c = 255; c > 0; --c) w.put(0, 6);
  w.put(3, 6);
  for (int f : {'q', 'r', 's'}) w.put(static_cast<std::uint32_t>(f), 8);
  w.put(0, 1);
  w.put(2, 2);
  w.put('k', 8);
  std::string text;
  EXPECT_EQ(unreduce_to(w.bytes, 2, 1, &text), "");
  EXPECT_EQ(text, "sk");

  // Flag 1: a plain byte even though a set exists.
  ziptest::BitWriter lit;
  for (int c = 255; c > 0; --c) lit.put(0, 6);
  lit.put(1, 6);
  lit.put('q', 8);
  lit.put(1, 1);
  lit.put('z', 8);
  EXPECT_EQ(unreduce_to(lit.bytes, 1, 1, &text), "");
  EXPECT_EQ(text, "z");
}

TEST(Unreduce, BadStreamsFail) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    int factor;
    std::string error;
  };
  ziptest::BitWriter too_many;
  too_many.put(33, 6);
  ziptest::BitWriter bad_index;
  for (int c = 255; c > 0; --c) bad_index.put(0, 6);
  bad_index.put(3, 6);
  for (int f : {'q', 'r', 's'}) bad_index.put(static_cast<std::uint32_t>(f), 8);
  bad_index.put(0, 1);
  bad_index.put(3, 2);
  const Case cases[] = {
      {"follower set over 32", too_many.bytes, 1, "damaged data"},
      {"index past the set", bad_index.bytes, 1, "damaged data"},
      {"factor 0", stream({}, {'a'}), 0, "damaged data"},
      {"factor 5", stream({}, {'a'}), 5, "damaged data"},
      {"sets cut short", {0, 0, 0}, 1, "unexpected end of data"},
      {"escape at the end", stream({}, {'a', 144, 0x85}), 1, "unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    EXPECT_EQ(unreduce_to(c.data, 50, c.factor, &text), c.error);
  }
}

}  // namespace
