/*
 * Pins the list format in both directions: lines split into fields, malformed lines with the exact
 * text of their complaint, and paths and lines as they are written.
 */
#include "msgbase/groups_list.h"

#include <gtest/gtest.h>

namespace {

TEST(GroupLine, WellFormedLinesSplitIntoThree) {
  msgbase::GroupLine g;
  // The ASSERT stops the test on a failed parse, because g is only filled on success.
  ASSERT_EQ(msgbase::parse_group_line("comp.lang.c NEWS\\COMP\\LANG\\C 2026-12-16", g), "");
  EXPECT_EQ(g.group, "comp.lang.c");
  EXPECT_EQ(g.dos_path, "NEWS\\COMP\\LANG\\C");
  EXPECT_EQ(g.created, "2026-12-16");
  // Bytes past 127 are names like any other.
  ASSERT_EQ(msgbase::parse_group_line("caf\xE9.x NEWS\\CAF\xE9\\X 1994-02-28", g), "");
  EXPECT_EQ(g.group, "caf\xE9.x");
}

TEST(GroupLine, EachMalformedLineSaysWhy) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"", "empty line"},
      {"comp.lang.c", "1 field, expected 3: NEWSGROUP DOSPATH YYYY-MM-DD"},
      {"comp.lang.c NEWS\\COMP\\LANG\\C", "2 fields, expected 3: NEWSGROUP DOSPATH YYYY-MM-DD"},
      {"a b 2026-12-16 extra", "4 fields, expected 3: NEWSGROUP DOSPATH YYYY-MM-DD"},
      {"a  b 2026-12-16", "fields not separated by single blanks"},
      {" a b 2026-12-16", "fields not separated by single blanks"},
      {"a b 2026-12-16 ", "fields not separated by single blanks"},
      {"a\tb 2026-12-16", "holds a control byte"},
      {"a b 2026-12-16\r", "holds a control byte"},  // a CR that is not part of the line end
      {"a b 16.12.2026", "date 16.12.2026 is not YYYY-MM-DD"},
      {"a b 2026-13-01", "date 2026-13-01 is not YYYY-MM-DD"},
      {"a b 2026-12-00", "date 2026-12-00 is not YYYY-MM-DD"},
      {"a b 2026-1-016", "date 2026-1-016 is not YYYY-MM-DD"},
  };
  // The texts are compared whole, so rewording a complaint means changing this table. Lines with
  // several faults show the order of the checks: the last date has ten characters, but its second
  // dash is at position 6 instead of 7.
  for (const auto& c : cases) {
    msgbase::GroupLine g;
    EXPECT_EQ(msgbase::parse_group_line(c.line, g), c.why) << c.line;
  }
}

TEST(GroupLine, PathsAsDosNamesThem) {
  // Each level is cut by itself: ms-windows keeps eight characters and programmer becomes
  // PROGRAMM, while the short levels only change case.
  EXPECT_EQ(msgbase::dos_path("NEWS/comp/os/ms-windows/programmer/tools"),
            "NEWS\\COMP\\OS\\MS-WINDO\\PROGRAMM\\TOOLS");
  EXPECT_EQ(msgbase::dos_path("news/alt/fan/conspiracies"), "NEWS\\ALT\\FAN\\CONSPIRA");
  // group_line writes the path it is given: CONSPIR2 stays, although dos_path would make CONSPIRA
  // of this group's last level.
  EXPECT_EQ(msgbase::group_line("alt.fan.conspiracies", "NEWS\\ALT\\FAN\\CONSPIR2", "2026-12-17"),
            "alt.fan.conspiracies NEWS\\ALT\\FAN\\CONSPIR2 2026-12-17\r\n");
}

}  // namespace
