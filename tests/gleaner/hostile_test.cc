// GLEANER on feeds that no well-behaved news server writes, and on roots
// that are in the way: each run ends with the program's own message, no
// crash, and every base it touched sound.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "msgbase/layout.h"
#include "tests/support/run.h"
#include "tests/support/sound.h"

namespace fs = std::filesystem;
using testrun::read_file;
using testrun::write_file;

namespace {

// An article of the group `misc` that follows each odd one, to show the run
// goes on after it.
const std::string kAfter = "#! rnews 1\nNewsgroups: misc\n\nstill here\n";

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "NEWS");
    fs::create_directory(dir_ / "in");
  }
  testrun::Result toss(const std::string& flag = "n") {
    testrun::Options o;
    o.cwd = dir_.path();
    return testrun::run(GLEANER_BIN, {"in", "NEWS", flag}, o);
  }
  void bag(const std::string& name, const std::string& bytes) {
    write_file(dir_ / ("in/" + name), bytes);
  }
  std::string base(const std::string& rel) { return read_file(dir_ / ("NEWS/" + rel)); }
  // The text of the base's messages, header block and message headers left out.
  std::string texts(const std::string& rel) {
    const std::string m = base(rel);
    std::string t;
    constexpr std::size_t kBlock = layout::kBlock;
    for (std::size_t pos = kBlock; pos + kBlock <= m.size();) {
      const std::size_t blocks = static_cast<std::uint8_t>(m[pos + layout::kBlocksAt]);
      if (blocks == 0) break;
      t += m.substr(pos + kBlock, (blocks - 1) * kBlock);
      pos += blocks * kBlock;
    }
    return t;
  }
  testrun::TempDir dir_;
};

TEST_F(HostileTest, OddBytesInLines) {
  std::string high;
  for (int c = 128; c < 256; ++c) high += static_cast<char>(c);
  struct Case {
    const char* name;
    std::string body;  // after the header "Newsgroups: misc" and its empty line
    std::string stored, absent;
  } cases[] = {
      // A NUL is stored as a blank: the rest of its line is kept.
      {"nul", std::string("before\0after\nnext\n", 18), "before after\xE3next\xE3", ""},
      // Bytes 128-255, 227 among them, are text like any other.
      {"high bytes", "x" + high + "y\n", "x" + high + "y\xE3", ""},
      {"227 alone", "\xE3\xE3\n", "\xE3\xE3\xE3", ""},
      // Ctrl-Z is an ordinary byte, and a CR inside a line stays.
      {"ctrl-z and cr", "a\x1A\rb\r\n", "a\x1A\rb\xE3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "NEWS/misc");
    fs::remove_all(dir_ / "NEWS/misc.ndx");
    bag("a.bag", "#! rnews 1\nNewsgroups: misc\n\n" + c.body);
    const auto r = toss();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testrun::base_problems(dir_ / "NEWS"), "");
    const std::string t = texts("misc");
    EXPECT_NE(t.find(c.stored), std::string::npos);
    if (!c.absent.empty()) {
      EXPECT_EQ(t.find(c.absent), std::string::npos);
    }
  }
}

TEST_F(HostileTest, TenMegabyteLineWithoutLineEnd) {
  const std::size_t kSize = 10u << 20;
  bag("a.bag", "#! rnews 1\nNewsgroups: misc\n\n" + std::string(kSize, 'x'));
  const auto r = toss("y");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  msgscan::Summary stats;
  EXPECT_EQ(testrun::base_problems(dir_ / "NEWS", &stats), "");
  // Pieces of 298 characters, each stored with its 227, in messages of at
  // most 254 text blocks: every byte is there and nothing more.
  const std::string t = texts("misc");
  EXPECT_EQ(static_cast<std::size_t>(std::count(t.begin(), t.end(), 'x')), kSize);
  const std::size_t pieces = (kSize + 297) / 298;
  EXPECT_EQ(static_cast<std::size_t>(std::count(t.begin(), t.end(), '\xE3')), pieces + 1);
  EXPECT_EQ(stats.messages, (pieces * 299 + 1 + 32512 - 1) / (32512 / 299 * 299));
  EXPECT_FALSE(fs::exists(dir_ / "in/a.bag"));
}

TEST_F(HostileTest, CarriageReturnsAloneAsLineEnds) {
  // Without a line feed the batch is one long line, read in pieces of 298:
  // no piece is an empty line, so no article reaches its text and nothing
  // is filed (the articles are not in the batch format).
  bag("a.bag", "#! rnews 1\rNewsgroups: misc\r\rtext\r#! rnews 2\rNewsgroups: misc\r\rmore\r");
  const auto r = toss("y");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Beginning to toss .bag files for in/*.bag\nin/a.bag\n"
            "Summary: 1 bag tossed, 0 kept; 0 articles stored, 0 new bases, 0 filed in junk, "
            "0 duplicates skipped\n");
  msgscan::Summary stats;
  testrun::base_problems(dir_ / "NEWS", &stats);
  EXPECT_EQ(stats.bases, 0u);
}

TEST_F(HostileTest, BagsThatAreNoFilesAreSkipped) {
  // (A .bag that cannot be read ends the run: GleanerTest.BagThatCannotBeOpenedEndsTheRun.)
  fs::create_directory(dir_ / "in/dir.bag");
  write_file(dir_ / "in/dir.bag/inner.bag", kAfter);
  fs::create_symlink(dir_ / "nowhere", dir_ / "in/dangling.bag");
  bag("real.bag", kAfter);
  const auto r = toss("y");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("dir.bag"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("dangling.bag"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "in/dir.bag/inner.bag"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "in/dangling.bag"));
  msgscan::Summary stats;
  EXPECT_EQ(testrun::base_problems(dir_ / "NEWS", &stats), "");
  EXPECT_EQ(stats.messages, 1u);
}

TEST_F(HostileTest, OddNewsgroupNames) {
  struct Case {
    std::string value;   // of the Newsgroups line
    std::string said;    // a console line the run shows
    std::string stored;  // the base it goes to, or "" when it is refused
  } cases[] = {
      // Names no DOS file can have are refused; their articles go to junk.
      {"....", "Error, echoname .... is no name for a message base\n", "junk"},
      {"a.", "Error, echoname a. is no name for a message base\n", "junk"},
      {".a", "Error, echoname .a is no name for a message base\n", "junk"},
      {",,,", "Error, echoname  is no name for a message base\n", "junk"},
      {"\t", "Error, echoname  is no name for a message base\n", "junk"},
      // A cross-post goes to the first of its groups that can have a base.
      {"x,y,z", " x -->", "x"},
      {"a.,y", "Error, echoname a. is no name for a message base\n", "y"},
      // Blanks alone are trimmed away with the line's end: no Newsgroups line.
      {"   ", " junk -->", "junk"},
      // Very long values: a level is cut to 8 characters, but no newsgroup
      // has a name of thousands.
      {std::string(255, 'a'), "NEWS/aaaaaaaa does not exist", "aaaaaaaa"},
      {std::string(5000, 'a'),
       "Error, echoname " + std::string(77, 'a') + "... is no name for a message base\n", "junk"},
      {std::string(20, 'q') + "," + std::string(5000, 'r'), "NEWS/qqqqqqqq does not exist",
       "qqqqqqqq"},
      {std::string(6000, ','), "Error, echoname  is no name for a message base\n", "junk"},
      {"caf\xE9.\xFF", "NEWS/caf\xE9/\xFF does not exist", "caf\xE9/\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 50));
    fs::remove_all(dir_ / "NEWS");
    fs::create_directory(dir_ / "NEWS");
    bag("a.bag", "#! rnews 1\nNewsgroups: " + c.value + "\n\nodd\n" + kAfter);
    const auto r = toss();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    msgscan::Summary stats;
    EXPECT_EQ(testrun::base_problems(dir_ / "NEWS", &stats), "");
    EXPECT_EQ(stats.messages, 2u);
    if (c.stored == "junk")  // after the lines that say where it came from and why
      EXPECT_NE(texts(c.stored).find("]\xE3\xE3odd\xE3"), std::string::npos);
    else
      EXPECT_EQ(texts(c.stored).substr(0, 5), "\xE3odd\xE3");
    EXPECT_EQ(texts("misc").substr(0, 12), "\xE3still here\xE3");
  }
}

TEST_F(HostileTest, FileWhereADirectoryIsNeeded) {
  // Not a base: a file of someone else's, where levels of groups must go.
  write_file(dir_ / "NEWS/comp", "hello\n");
  fs::create_directories(dir_ / "NEWS/rec");
  write_file(dir_ / "NEWS/rec/autos", "a longer file that is no base either\n");
  bag("a.bag",
      "#! rnews 1\nNewsgroups: comp.lang.c\n\nc\n"
      "#! rnews 2\nNewsgroups: rec.autos.vw\n\nvw\n"
      // The files themselves are no bases to append to.
      "#! rnews 3\nNewsgroups: comp\n\nrefused\n" +
          kAfter);
  const auto r = toss("y");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Directory collision, new name is NEWS/comp2\n"), std::string::npos);
  EXPECT_NE(r.out.find("Directory collision, new name is NEWS/rec/autos2\n"), std::string::npos);
  EXPECT_NE(r.out.find("Error opening NEWS/comp = 22\nERROR OPENING MESSAGE FILE NEWS/comp\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("file too short to be a message base"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "NEWS/comp"), "hello\n");
  for (const char* b : {"comp2/lang/c", "rec/autos2/vw", "misc"})
    EXPECT_EQ(testrun::base_problems(dir_ / ("NEWS/" + std::string(b))), "") << b;
  EXPECT_EQ(texts("comp2/lang/c"), std::string("\xE3") + "c\xE3" + std::string(125, ' '));

  // A file where the root directory should be is a usage error, and the
  // .bag stays.
  fs::remove_all(dir_ / "NEWS");
  write_file(dir_ / "NEWS", "x");
  bag("a.bag", kAfter);
  const auto no_root = toss("y");
  EXPECT_EQ(no_root.status, 2);
  EXPECT_NE(no_root.out.find("Error: rootdir NEWS does not exist\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "in/a.bag"));
}

TEST_F(HostileTest, ReadOnlyBaseIsLeftAlone) {
  bag("a.bag", kAfter);
  ASSERT_EQ(toss().status, 0);
  const std::string before = base("misc"), before_ndx = base("misc.ndx");
  // Root writes to any file, so for root the whole root is made read-only.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    if (::mount((dir_ / "NEWS").c_str(), (dir_ / "NEWS").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, (dir_ / "NEWS").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                nullptr) != 0)
      GTEST_SKIP() << "cannot make a read-only mount here: " << std::strerror(errno);
  } else {
    ::chmod((dir_ / "NEWS/misc").c_str(), 0444);
  }
  bag("a.bag", kAfter + "#! rnews 1\nNewsgroups: other\n\nnew group\n");
  const auto r = toss("y");
  if (as_root) ::umount2((dir_ / "NEWS").c_str(), MNT_DETACH);
  if (as_root) {
    // A root that cannot be written cannot even be locked: nothing is done.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error locking NEWS: Read-only file system\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "in/a.bag"));
  } else {
    // The read-only base's article goes to junk.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ERROR OPENING MESSAGE FILE NEWS/misc\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(base("misc"), before);
  EXPECT_EQ(base("misc.ndx"), before_ndx);
  EXPECT_EQ(testrun::base_problems(dir_ / "NEWS"), "");
}

}  // namespace
