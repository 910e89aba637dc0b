#include "arcfeed/substr.h"

#include <gtest/gtest.h>

#include <string>

TEST(ArcfeedSubstr, StopConditionsTable) {
  const std::string long_text(300, 'a');
  const std::string high =
      "abc\x80"
      "def";
  const std::string high_ff =
      "ab\xff"
      "cd";
  struct Case {
    std::string_view s;
    int start, len;
    std::string out;
  } cases[] = {
      {"abcdef", 1, 3, "bcd"},
      {"abcdef", 0, 0, ""},     // len 0 copies nothing
      {"abcdef", 0, -3, ""},    // nor does a negative one
      {"abcdef", 4, 10, "ef"},  // the NUL (end) stops it
      {"abcdef", 9, 2, ""},     // start past the end
      {"abcdef", -1, 3, ""},    // a start before the string
      {high, 0, 10, "abc"},     // byte 128 stops it
      {high, 3, 10, ""},        // also at the start position
      {high, 4, 10, "def"},
      {high_ff, 0, 10, "ab"},                       // byte 255 too
      {long_text, 0, 250, std::string(200, 'a')},   // at most 200 copied
      {long_text, 150, 100, std::string(50, 'a')},  // never position 200 or beyond
      {long_text, 199, 5, "a"},
      {long_text, 200, 5, ""},
      {long_text, 0, 199, std::string(199, 'a')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(arcfeed::substr(c.s, c.start, c.len), c.out)
        << "start " << c.start << " len " << c.len << " of " << c.s.size() << " bytes";
}

TEST(ArcfeedSubstr, NulInsideTheViewStopsTheCopy) {
  EXPECT_EQ(arcfeed::substr(std::string_view("ab\0cd", 5), 0, 5), "ab");
}
