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
    const bool ok =
        gleaner::newsgroups(platform_, "Newsgroups: " + value, rootname_, console_, cache_, r, why);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, expect_ok) << value;
    if (!expect_ok && expect_why != gleaner::Refusal::kNone) {
      EXPECT_EQ(why, expect_why) << value;
    }
    echo_fname = ok ? r.echo_fname : "";
    oldecho_ = ok ? r.oldecho : "";
    return out;
  }
  static void make_file(const std::string& p) { std::ofstream(p) << "x"; }

  testrun::WorkDir work_;
  dosio::Platform platform_;
  std::string rootname_;
  Console console_;
  gleaner::RouteCache cache_{platform_};
  std::string echo_fname, oldecho_;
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
      {",a.b", false, "", "", "Error, echoname ,a.b is no name for a message base\n"},
      {"alt.?x", false, "", "", "Error, echoname alt.?x is no name for a message base\n"},
      {"alt.*", false, "", "", "Error, echoname alt.* is no name for a message base\n"},
      {"a b", false, "", "", "Error, echoname a b is no name for a message base\n"},
      {"comp..lang", false, "", "", "Error, echoname comp..lang is no name for a message base\n"},
      {"...", false, "", "", "Error, echoname ... is no name for a message base\n"},
      {"alt.x/y", false, "", "", "Error, echoname alt.x/y is no name for a message base\n"},
      {"alt.\x01", false, "", "", "Error, echoname alt.\x01 is no name for a message base\n"},
      {"abcdefghij.abcdefghij.abcdefghij.abcde", false, "", "",
       "Error, echoname abcdefghij.abcdefghij.abcdefghij.abcde greater than 35 characters\n"},
      {"abcdefghij.abcdefghij.abcdefghij.abcdefghij,x", false, "", "",
       "Error, echoname abcdefghij.abcdefghij.abcdefghij.abcdefg greater than 35 characters\n"},
      {"abcdefghij.abcdefghij.abcdefghij.ab,misc", true, "NEWS/abcdefghij/abcdefghij/abcdefghij/ab",
       "abcdefghij.abcdefghij.abcdefghij.ab",
       "Creating directory NEWS/abcdefghij\nCreating directory NEWS/abcdefghij/abcdefghij\n"
       "Creating directory NEWS/abcdefghij/abcdefghij/abcdefghij\n"},
  };
  for (const auto& c : cases) {
    echo_fname.clear();
    oldecho_.clear();
    EXPECT_EQ(step(c.value, c.ok), c.out) << c.value;
    EXPECT_EQ(echo_fname, c.echo_fname) << c.value;
    EXPECT_EQ(oldecho_, c.oldecho) << c.value;
  }
  // Directory levels are cut to 8 characters by the name rules of the base.
  EXPECT_TRUE(fs::is_directory("NEWS/abcdefgh/abcdefgh/abcdefgh"));
}

TEST_F(NewsgroupsTest, RootAndNameTogetherAtMost40) {
  use_root("ABCDEFGH");
  // 9 + 32 > 40: refused after the directories were made.
  EXPECT_EQ(step("abcdefghijklmno.abcdefghijklmnop", false),
            "Creating directory ABCDEFGH/abcdefghijklmno\n"
            "Error, ABCDEFGH/ + abcdefghijklmno/abcdefghijklmnop greater than 40 characters\n");
  EXPECT_TRUE(fs::is_directory("ABCDEFGH/abcdefgh"));
  step("abcdefghijklmno.abcdefghijklmno");  // 9 + 31 passes
  EXPECT_EQ(echo_fname, "ABCDEFGH/abcdefghijklmno/abcdefgh");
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
  // 5 + 35 = 40 passes, but with one level renamed the path has 41 characters.
  fs::create_directories("NEWS/abcdefgh");
  make_file("NEWS/abcdefgh/abc");
  const std::string name = "abcdefghij.abc.abcdefghijklmnopqrst";  // 35
  EXPECT_EQ(step(name, false),
            "Directory collision, new name is NEWS/abcdefghij/abc2\n"
            "Creating directory NEWS/abcdefghij/abc2\n"
            "Error, NEWS/ + abcdefghij/abc2/abcdefghijklmnopqrst greater than 40 characters\n");
}
