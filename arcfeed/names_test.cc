/*
 * Pins down the helpers around the extraction: which entry names may be written and how they are
 * normalised, the path of a found archive, the names of failed ones, size arguments, recent
 * uploads and error text. The tests share no state and hand literal input straight to the helpers.
 * For check_entry_name() an empty result means that the name is accepted, and other text is the
 * reason for refusing it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "arcfeed/extract.h"
#include "arcfeed/feeder.h"

TEST(ArcfeedEntryNames, UnsafeNamesAreRefused) {
  const char* unsafe[] = {"",     "/etc/x", "\\x",      "../x", "a/../../x", "..",
                          "a/..", "..\\x",  "a\\..\\x", "C:x",  "c:\\x",     "z:/x"};
  for (const char* name : unsafe) EXPECT_NE(arcfeed::check_entry_name(name), "") << name;
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end at
  // "a", which is an accepted name.
  EXPECT_NE(arcfeed::check_entry_name(std::string_view("a\0b", 3)), "");
}

// A backslash counts as a separator when looking for ".." but not when normalising, so "a\b.bag"
// stays one component. "./" is accepted and yet normalises to an empty path.
TEST(ArcfeedEntryNames, SafeNamesPassAndNormalise) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"news.bag", "news.bag"},
      {"dir/", "dir"},
      {"./a//b", "a/b"},
      {"a..b/..c", "a..b/..c"},
      {"...", "..."},
      {"1:x", "1:x"},
      {"a\\b.bag", "a\\b.bag"},
      {"\xe2\xa5.txt", "\xe2\xa5.txt"},
      {"./", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arcfeed::check_entry_name(c.name), "") << c.name;
    EXPECT_EQ(arcfeed::normal_entry_path(c.name), c.path) << c.name;
  }
}

TEST(ArcfeedArchivePath, NamesTheArchiveFound) {
  const std::string deep(250, 'd');
  struct Case {
    std::string fromskel, found, path;
  } cases[] = {
      {"in/*.zip", "NEWS1.ZIP", "in/NEWS1.ZIP"},
      {"*.zip", "NEWS1.ZIP", "NEWS1.ZIP"},  // the current directory, not the root
      {"/*.zip", "a.zip", "/a.zip"},
      {"/var/spool/*.zip", "a.zip", "/var/spool/a.zip"},
      {"caf\xc3\xa9/*.zip", "a.zip", "caf\xc3\xa9/a.zip"},  // cut short by the copy: taken whole
      {deep + "/*.zip", "a.zip", deep + "/a.zip"},
  };
  // The accented and the 250-character directories must come through whole, though
  // arcfeed::substr() would stop at a byte of 128 or above and at position 200.
  for (const Case& c : cases) EXPECT_EQ(arcfeed::archive_path(c.fromskel, c.found), c.path);
}

TEST(ArcfeedNames, FailedArchivesAreNeverTakenAgain) {
  struct Case {
    const char* name;
    bool bad;
  } cases[] = {
      {"news.zip.bad", true},
      {"NEWS.ZIP.BAD", true},
      {"news.zip.bad2", true},
      {"news.zip.bad17", true},
      {"x.bad", true},
      {"news.zip", false},
      {"news.bad1", false},
      {"news.bad02", false},
      {"news.badge", false},
      {"bad", false},
      {"news.zip.bad.tgz", false},
  };
  // A number after ".bad" counts from 2 and without a leading zero, so "bad1" and "bad02" are
  // ordinary names.
  for (const Case& c : cases) EXPECT_EQ(arcfeed::is_bad_name(c.name), c.bad) << c.name;
}

TEST(ArcfeedNames, SizesWithSuffixes) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"1", true, 1},
      {"4096", true, 4096},
      {"3K", true, 3072},
      {"3k", true, 3072},
      {"100M", true, 100ull << 20},
      {"4G", true, 4ull << 30},
      {"17179869183G", true, 17179869183ull << 30},
      {"17179869184G", false, 0},  // 2^64: does not fit
      {"18446744073709551616", false, 0},
      {"0", false, 0},
      {"", false, 0},
      {"K", false, 0},
      {"-1", false, 0},
      {"5KB", false, 0},
      {"1T", false, 0},
      {" 5", false, 0},
  };
  // The largest size in G is 2^34 - 1, which gives 2^64 - 2^30 bytes; one more would be 2^64.
  for (const Case& c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(arcfeed::parse_size(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(ArcfeedUploads, ModifiedWithinAMinuteEitherWay) {
  constexpr std::int64_t kNow = 1800000000, kSecond = 1000000000;
  struct Case {
    std::int64_t offset;  // seconds from now
    bool recent;
  } cases[] = {
      {0, true}, {-59, true}, {-60, false}, {-120, false}, {59, true}, {60, false}, {3600, false},
  };
  // The file time is in nanoseconds and the current time in seconds. The limit is exclusive on
  // both sides: 59 seconds is recent, 60 is not.
  for (const Case& c : cases)
    EXPECT_EQ(arcfeed::recently_modified((kNow + c.offset) * kSecond, kNow), c.recent) << c.offset;
}

TEST(ArcfeedErrorLines, ControlBytesAreShown) {
  EXPECT_EQ(arcfeed::visible(std::string_view("a\0b\x01\x1f\x7f\n.bag", 11)),
            "a\\0b\\x01\\x1f\\x7f\\x0a.bag");
  // Blanks, backslashes and the bytes of DOS names stay as they are.
  EXPECT_EQ(arcfeed::visible("DIR\\A B\x80\xe1.BAG"), "DIR\\A B\x80\xe1.BAG");
}
