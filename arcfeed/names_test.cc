#include <gtest/gtest.h>

#include <string>

#include "arcfeed/extract.h"
#include "arcfeed/feeder.h"

TEST(ArcfeedEntryNames, UnsafeNamesAreRefused) {
  const char* unsafe[] = {"",     "/etc/x", "\\x",      "../x", "a/../../x", "..",
                          "a/..", "..\\x",  "a\\..\\x", "C:x",  "c:\\x",     "z:/x"};
  for (const char* name : unsafe) EXPECT_NE(arcfeed::check_entry_name(name), "") << name;
  EXPECT_NE(arcfeed::check_entry_name(std::string_view("a\0b", 3)), "");
}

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
  for (const Case& c : cases) EXPECT_EQ(arcfeed::archive_path(c.fromskel, c.found), c.path);
}
