#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dosio/dosio.h"
#include "gleaner/route.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

class NewsgroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { use_root("NEWS"); }
  void use_root(const std::string& root) {
    fs::create_directories(root);
    rootname_ = root + "/";
    platform_.set_root(root);
  }
  // Runs the step on "Newsgroups: VALUE"; returns its console lines.
  std::string step(const std::string& value, bool expect_ok = true,
                   gleaner::Refusal expect_why = gleaner::Refusal::kNone) {
    testing::internal::CaptureStdout();
    gleaner::Route r;
    gleaner::Refusal why;
    const bool ok = gleaner::newsgroups(platform_, "Newsgroups: " + value, rootname_, console_,
                                        cache_, &owners_, r, why);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, expect_ok) << value;
    if (!expect_ok && expect_why != gleaner::Refusal::kNone) {
      EXPECT_EQ(why, expect_why) << value;
    }
    echo_fname = ok ? r.echo_fname : "";
    oldecho_ = ok ? r.oldecho : "";
    unowned_ = ok && r.unowned;
    return out;
  }
  static void make_file(const std::string& p) { std::ofstream(p) << "x"; }

  testrun::WorkDir work_;
  dosio::Platform platform_;
  std::string rootname_;
  Console console_;
  gleaner::RouteCache cache_{platform_};
  gleaner::BaseOwners owners_;
  std::string echo_fname, oldecho_;
  bool unowned_ = false;
};

}  // namespace

TEST_F(NewsgroupsTest, PathsLimitsAndDeviceNames) {
  struct Case {
    const char* value;
    bool ok;
    const char* echo_fname;
    const char* oldecho;
    const char* out;
  } cases[] = {
      {"comp.lang.c,comp.std.c", true, "NEWS/comp/lang/c", "comp.lang.c",
       "Creating directory NEWS/comp\nCreating directory NEWS/comp/lang\n"},
      {"misc", true, "NEWS/misc", "misc", ""},
      {"comp.programmer", true, "NEWS/comp/programm", "comp.programmer", ""},
      {"aux", true, "NEWS/aux2", "aux", ""},
      {"lpt1", true, "NEWS/lpt12", "lpt1", ""},
      // Device names in any case and at every level (no DOS file can bear them).
      {"AUX", true, "NEWS/AUX2", "AUX", ""},
      {"con", true, "NEWS/con2", "con", ""},
      {"aux.prn", true, "NEWS/aux2/prn2", "aux.prn", "Creating directory NEWS/aux2\n"},
      {"alt.nul.clock$", true, "NEWS/alt/nul2/clock$2", "alt.nul.clock$",
       "Creating directory NEWS/alt\nCreating directory NEWS/alt/nul2\n"},
      // Names no DOS file can have are refused.
      {",", false, "", "", "Error, echoname  is no name for a message base\n"},
      {"alt.?x", false, "", "", "Error, echoname alt.?x is no name for a message base\n"},
      {"alt.*", false, "", "", "Error, echoname alt.* is no name for a message base\n"},
      {"a b", false, "", "", "Error, echoname a b is no name for a message base\n"},
      {"comp..lang", false, "", "", "Error, echoname comp..lang is no name for a message base\n"},
      {"...", false, "", "", "Error, echoname ... is no name for a message base\n"},
      {"alt.x/y", false, "", "", "Error, echoname alt.x/y is no name for a message base\n"},
      {"alt.\x01", false, "", "", "Error, echoname alt.\x01 is no name for a message base\n"},
      // Told once a run.
      {"alt.*", false, "", "", ""},
      // A cross-post goes to the first of its groups that can have a base.
      {"alt.x*, rec.x,misc", true, "NEWS/rec/x", "rec.x",
       "Error, echoname alt.x* is no name for a message base\nCreating directory NEWS/rec\n"},
      {",,misc", true, "NEWS/misc", "misc", ""},
      {"alt.*,alt.?x", false, "", "", ""},
      // Long names are judged by the path DOS sees: levels of 8 characters,
      // at most 64 characters with the root (5 + 59 here).
      {"comp.os.ms-windows.programmer.tools.mfc", true,
       "NEWS/comp/os/ms-windows/programmer/tools/mfc", "comp.os.ms-windows.programmer.tools.mfc",
       "Creating directory NEWS/comp/os\nCreating directory NEWS/comp/os/ms-windows\n"
       "Creating directory NEWS/comp/os/ms-windows/programmer\n"
       "Creating directory NEWS/comp/os/ms-windows/programmer/tools\n"},
      {"abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij", false, "",
       "",
       "Error, NEWS/ + abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh greater than "
       "64 characters\n"},
      {"l.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcd", false, "", "",
       "Error, NEWS/ + l/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcd greater than "
       "64 characters\n"},
  };
  for (const auto& c : cases) {
    echo_fname.clear();
    oldecho_.clear();
    EXPECT_EQ(step(c.value, c.ok), c.out) << c.value;
    EXPECT_EQ(echo_fname, c.echo_fname) << c.value;
    EXPECT_EQ(oldecho_, c.oldecho) << c.value;
  }
  // Directory levels are cut to 8 characters by the name rules of the base;
  // no directory is made for a refused name.
  EXPECT_TRUE(fs::is_directory("NEWS/comp/os/ms-windo/programm/tools"));
  EXPECT_FALSE(fs::exists("NEWS/abcdefgh"));
  EXPECT_FALSE(fs::exists("NEWS/l"));
  // 64 characters pass.
  step("l.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abc");
  EXPECT_EQ(echo_fname,
            "NEWS/l/abcdefghij/abcdefghij/abcdefghij/abcdefghij/abcdefghij/abcdefghij/abc");
}

TEST_F(NewsgroupsTest, TheRootCountsInThePath) {
  use_root("ABCDEFGH");
  // 9 + 56 > 64: refused before any directory is made.
  const std::string name = "abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.ab";
  EXPECT_EQ(step(name, false),
            "Error, ABCDEFGH/ + abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/ab greater "
            "than 64 characters\n");
  EXPECT_TRUE(fs::is_empty("ABCDEFGH"));
  step(name.substr(0, name.size() - 1));  // 9 + 55 passes
}

TEST_F(NewsgroupsTest, MessageFileMeetsDirectory) {
  step("comp.lang.c");
  EXPECT_EQ(step("comp.lang"), "Directory collision, new name is NEWS/comp/lang2\n");
  EXPECT_EQ(echo_fname, "NEWS/comp/lang2");
  step("comp.programmer.x");
  EXPECT_EQ(step("comp.programmer"), "Directory collision, new name is NEWS/comp/program2\n");
  EXPECT_EQ(echo_fname, "NEWS/comp/program2");
  // A read-only directory is not "exactly a directory": no rename.
  fs::create_directories("NEWS/ro");
  fs::permissions("NEWS/ro", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(step("ro"), "");
  EXPECT_EQ(echo_fname, "NEWS/ro");
}

TEST_F(NewsgroupsTest, LevelMeetsMessageFileOfParentGroup) {
  fs::create_directories("NEWS/comp/windows");
  make_file("NEWS/comp/windows/x");
  EXPECT_EQ(step("comp.windows.x.motif"),
            "Directory collision, new name is NEWS/comp/windows/x2\n"
            "Creating directory NEWS/comp/windows/x2\n");
  EXPECT_EQ(echo_fname, "NEWS/comp/windows/x2/motif");
  EXPECT_TRUE(fs::is_directory("NEWS/comp/windows/x2"));
  // Every later run takes the same way, without creating anything.
  EXPECT_EQ(step("comp.windows.x.motif"),
            "Directory collision, new name is NEWS/comp/windows/x2\n");
  EXPECT_EQ(echo_fname, "NEWS/comp/windows/x2/motif");
  // The parent keeps its message file.
  EXPECT_EQ(step("comp.windows.x"), "");
  EXPECT_EQ(echo_fname, "NEWS/comp/windows/x");

  // A long level: its eighth character becomes "2".
  make_file("NEWS/comp/programm");
  EXPECT_EQ(step("comp.programming.c"),
            "Directory collision, new name is NEWS/comp/program2\n"
            "Creating directory NEWS/comp/program2\n");
  EXPECT_EQ(echo_fname, "NEWS/comp/program2/c");

  // A renamed level that is itself a file is not renamed again.
  make_file("NEWS/comp/windows/y");
  make_file("NEWS/comp/windows/y2");
  EXPECT_EQ(step("comp.windows.y.z"), "Directory collision, new name is NEWS/comp/windows/y2\n");
  EXPECT_EQ(echo_fname, "NEWS/comp/windows/y2/z");
}

TEST_F(NewsgroupsTest, LengthTestCountsRenamedLevels) {
  // 5 + 59 = 64 passes, but with its first level renamed the path has 65.
  make_file("NEWS/abcde");
  EXPECT_EQ(
      step("abcde.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij", false),
      "Directory collision, new name is NEWS/abcde2\n"
      "Creating directory NEWS/abcde2\n"
      "Creating directory NEWS/abcde2/abcdefghij\n"
      "Creating directory NEWS/abcde2/abcdefghij/abcdefghij\n"
      "Creating directory NEWS/abcde2/abcdefghij/abcdefghij/abcdefghij\n"
      "Creating directory NEWS/abcde2/abcdefghij/abcdefghij/abcdefghij/abcdefghij\n"
      "Creating directory NEWS/abcde2/abcdefghij/abcdefghij/abcdefghij/abcdefghij/abcdefghij\n"
      "Error, NEWS/ + abcde2/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh greater "
      "than 64 characters\n");
}

// Groups whose names DOS cuts alike never share a base: the one that does
// not own it (by GROUPS.LST) gets a name of its own, the same every time.
TEST_F(NewsgroupsTest, NoTwoGroupsShareABase) {
  fs::create_directories("NEWS/alt/fan");
  make_file("NEWS/alt/fan/conspira");
  owners_.take("alt.fan.conspiracy", "NEWS/alt/fan/conspira");
  EXPECT_EQ(step("alt.fan.conspiracy"), "");
  EXPECT_EQ(echo_fname, "NEWS/alt/fan/conspira");
  EXPECT_FALSE(unowned_);
  const std::string moved =
      "Group collision, NEWS/alt/fan/conspira is the base of alt.fan.conspiracy, new name is "
      "NEWS/alt/fan/conspir2\n";
  EXPECT_EQ(step("alt.fan.conspiracies"), moved);
  EXPECT_EQ(echo_fname, "NEWS/alt/fan/conspir2");
  // Made and listed, it is the group's from now on.
  make_file("NEWS/alt/fan/conspir2");
  owners_.take("alt.fan.conspiracies", "NEWS/alt/fan/conspir2");
  EXPECT_EQ(step("alt.fan.conspiracies"), moved);
  EXPECT_EQ(echo_fname, "NEWS/alt/fan/conspir2");
  // A third: the next name that nothing holds (a directory, a base of no
  // listed group).
  fs::create_directory("NEWS/alt/fan/conspir3");
  make_file("NEWS/alt/fan/conspir4");
  EXPECT_EQ(step("alt.fan.conspiratorial"),
            "Group collision, NEWS/alt/fan/conspira is the base of alt.fan.conspiracy, new name is "
            "NEWS/alt/fan/conspir5\n");
  EXPECT_EQ(echo_fname, "NEWS/alt/fan/conspir5");
  // Short names take the number at their end.
  make_file("NEWS/alt/fan/x");
  owners_.take("alt.fan.x", "NEWS/alt/fan/x");
  step("alt.fan.x.y");  // a child group: the level beside the file is x2
  EXPECT_EQ(echo_fname, "NEWS/alt/fan/x2/y");
  // A base that no listed group owns goes to the first group that comes.
  make_file("NEWS/alt/fan/old");
  EXPECT_EQ(step("alt.fan.old"), "");
  EXPECT_EQ(echo_fname, "NEWS/alt/fan/old");
  EXPECT_TRUE(unowned_);
  // The owners in the list are read by the board's names, any case.
  testrun::write_file("NEWS/GROUPS.LST",
                      "alt.fan.oldies news\\ALT\\FAN\\OLDIES 2026-12-01\r\nbroken line\r\n");
  std::vector<std::string> notes;
  owners_.load(platform_, "NEWS/", notes);
  EXPECT_EQ(notes, std::vector<std::string>{
                       "NEWS/GROUPS.LST line 2 skipped: 2 fields, expected 3: NEWSGROUP DOSPATH "
                       "YYYY-MM-DD"});
  ASSERT_NE(owners_.owner("NEWS/alt/fan/oldies"), nullptr);
  EXPECT_EQ(*owners_.owner("NEWS/alt/fan/oldies"), "alt.fan.oldies");
  EXPECT_EQ(owners_.owner("NEWS/alt/fan/conspira"), nullptr);  // the list holds all there is
}
