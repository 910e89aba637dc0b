/*
 * Checks that both state files survive a save and a load through a real temporary directory, and
 * that a damaged line is refused with its number. Values are read back through a second object, so
 * they must come from the file and not from memory.
 */
#include "uplink/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/run.h"

namespace uplink {
namespace {

TEST(StateTest, WhatIsSavedIsReadBackAndNothingIsLeftBeside) {
  testrun::TempDir root;
  State s;
  ASSERT_EQ(s.load(dosio::posix_disk(), root.path()), "");  // missing: empty
  EXPECT_EQ(s.last("news:563", "comp.lang.c"), -1);
  s.set_last("news:563", "comp.lang.c", 1234);
  // Same group, other server: the key is the pair, so neither number may overwrite the other.
  s.set_last("other:119", "comp.lang.c", 7);
  s.set_pending(".uplink-1-2.tmp", "uplink-20261217-010203-0002.bag");
  ASSERT_EQ(s.save(), "");
  State t;
  ASSERT_EQ(t.load(dosio::posix_disk(), root.path()), "");
  EXPECT_EQ(t.last("news:563", "comp.lang.c"), 1234);
  EXPECT_EQ(t.last("other:119", "comp.lang.c"), 7);
  EXPECT_EQ(t.pending_temp(), ".uplink-1-2.tmp");
  EXPECT_EQ(t.pending_final(), "uplink-20261217-010203-0002.bag");
  // The rename moves the temporary file onto the final name, so none remains after a good save.
  EXPECT_FALSE(std::filesystem::exists(root / "UPLINK.TMP"));
}

TEST(StateTest, ADamagedStateIsRefusedWithItsLine) {
  testrun::TempDir root;
  for (const char* text : {"# x\nlast a b c\n", "# x\nwhat is this\n", "# x\nlast a b 12"}) {
    SCOPED_TRACE(text);
    testrun::write_file(root / "UPLINK.DAT", text);
    State s;
    EXPECT_EQ(
        s.load(dosio::posix_disk(), root.path()),
        root / "UPLINK.DAT" + ":2: damaged line; mend or remove it (its group then starts anew)");
  }
}

TEST(StateTest, ThePostedNumberOfEachBaseIsKeptPerBaseAndDay) {
  testrun::TempDir root;
  PostedState s;
  ASSERT_EQ(s.load(dosio::posix_disk(), root.path()), "");
  EXPECT_EQ(s.last("NEWS\\COMP\\LANG\\C", "2026-12-17"), 0);
  // Each call writes the whole file at once; there is no separate save.
  ASSERT_EQ(s.save_last("NEWS\\COMP\\LANG\\C", "2026-12-17", 12), "");
  ASSERT_EQ(s.save_last("NEWS\\LOCAL\\TEST", "2026-12-01", 3), "");
  PostedState t;
  ASSERT_EQ(t.load(dosio::posix_disk(), root.path()), "");
  EXPECT_EQ(t.last("NEWS\\COMP\\LANG\\C", "2026-12-17"), 12);
  EXPECT_EQ(t.last("NEWS\\COMP\\LANG\\C", "2026-12-18"), 0);  // the base made anew
  EXPECT_EQ(t.last("NEWS\\LOCAL\\TEST", "2026-12-01"), 3);
  EXPECT_FALSE(std::filesystem::exists(root / "POSTED.TMP"));
  testrun::write_file(root / "POSTED.DAT", "# x\nposted A 2026-12-01 x\n");
  // Loading again into a used object drops its old entries first, then fails on "x" as the number.
  EXPECT_EQ(t.load(dosio::posix_disk(), root.path()),
            root / "POSTED.DAT" +
                ":2: damaged line; mend it, or remove it and its base's messages are all posted "
                "again");
}

}  // namespace
}  // namespace uplink
