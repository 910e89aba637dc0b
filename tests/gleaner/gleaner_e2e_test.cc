// GLEANER run as a user runs it, on small batches in temporary directories;
// the message bases are checked byte for byte.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "msgbase/layout.h"
#include "tests/support/run.h"
#include "tests/support/sound.h"
#include "tests/support/testbase.h"

namespace fs = std::filesystem;
using testrun::read_file;
using testrun::write_file;

namespace {

using testrun::mbf;
using testrun::num;

// The message header as the base stores it.
std::string header(std::uint32_t number, int blocks, const std::string& date,
                   const std::string& time, const std::string& to, const std::string& from,
                   const std::string& subject) {
  return testrun::message_header(number, blocks, {"", to, from, subject, date, time});
}

// Text lines, each ended by byte 227, padded to whole blocks.
std::string text(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& l : lines) t += l + "\n";
  return testrun::stored_text(t);
}

std::string header_block(std::uint32_t high, std::uint32_t active) {
  return testrun::header_block(high, 0, active);
}

// The highest number in the header block of message file `m`.
std::uint32_t high(const std::string& m) {
  return num(m, layout::kHighAt);
}

class GleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "NEWS");
    fs::create_directory(dir_ / "in");
  }
  // Runs gleaner on in/ and NEWS; the summary line that ends every run is
  // kept apart in summary_, so that the rest compares as it always did.
  // Without the history unless asked: most of these tests toss the same
  // articles again on purpose.
  testrun::Result toss(const std::string& flag = "n", const testrun::Options& extra = {},
                       bool history = false) {
    testrun::Options o = extra;
    o.cwd = dir_.path();
    testrun::Result r =
        testrun::run(GLEANER_BIN, {"--remember", history ? "60" : "0", "in", "NEWS", flag}, o);
    const std::size_t at = r.out.rfind("Summary: ");
    summary_.clear();
    if (at != std::string::npos && (at == 0 || r.out[at - 1] == '\n')) {
      summary_ = r.out.substr(at);
      r.out.erase(at);
    }
    return r;
  }
  void bag(const std::string& name, const std::string& bytes) {
    write_file(dir_ / ("in/" + name), bytes);
  }
  std::string base(const std::string& rel) { return read_file(dir_ / ("NEWS/" + rel)); }
  void expect_all_sound() { EXPECT_EQ(testrun::base_problems(dir_ / "NEWS"), ""); }
  testrun::TempDir dir_;
  std::string summary_;
};

const char kArticle1[] =
    "#! rnews 321\n"
    "Path: news.example.com!not-for-mail\n"
    "From: Joe User <joe.user@a-very-long-domain.example.com>\n"
    "Newsgroups: comp.lang.c,comp.std.c\n"
    "Subject: Re: Pointers to pointers, once more with feeling\n"
    "Date: Tue, 15 Feb 1994 10:22:33 GMT\n"
    "Message-ID: <1994Feb15.102233@example.com>\n"
    "Organization: Example\n"
    "Lines: 2\n"
    "\n"
    "Hello,   \n"
    "\tindented line\n";

}  // namespace

TEST_F(GleanerTest, OneArticleByteForByteAndTheConsole) {
  bag("a.bag", kArticle1);
  const auto r = toss();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Beginning to toss .bag files for in/*.bag\n"
            "in/a.bag\n"
            "Creating directory NEWS/comp\n"
            "Creating directory NEWS/comp/lang\n"
            " comp.lang.c Joe User <joe.us-->ALL              Re: Pointers to  02-15-94\n"
            "NEWS/comp/lang/c does not exist, creating...\n"
            "NEWS/comp/lang/c                         High:     0 Low:     0 Active:     0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(summary_,
            "Summary: 1 bag tossed, 0 kept; 1 article stored, 1 new base, 0 filed in junk, "
            "0 duplicates skipped\n");
  EXPECT_EQ(base("comp/lang/c"),
            header_block(1, 1) +
                header(1, 2, "02-15-94", "10:22", "ALL", "Joe User <joe.user@a-very",
                       "Re: Pointers to pointers,") +
                text({"", "Hello,", "\tindented line"}));
  const std::string x = base("comp/lang/c.ndx");
  ASSERT_EQ(x.size(), 4u * layout::kNewIndexEntries);
  EXPECT_EQ(x.substr(4, 4), mbf(2));
  // Beside it, the number, Message-ID and whole subject, for replies.
  EXPECT_EQ(base("comp/lang/c.ids"),
            "1\t<1994Feb15.102233@example.com>\t"
            "Re: Pointers to pointers, once more with feeling\n");
  EXPECT_TRUE(fs::exists(dir_ / "in/a.bag"));
}

TEST_F(GleanerTest, FieldsLineEndsAndBlockCounts) {
  std::string long_line(700, 'L');
  bag("a.bag",
      "junk before the first article is skipped\n"
      "#! rnews 1\r\nFrom: ann@example.com\r\nReply-To: replies@example.com\r\n"
      "Newsgroups: misc\r\nSubject: crlf\r\n\r\nline one\r\nline two  \r\n"
      "#! rnews 2\nFrom: b\nNewsgroups: misc\nSubject: empty body\n\n"
      "#! rnews 3\nFrom: c\nNewsgroups: misc\nSubject: long\n\n" +
          long_line + "\n" + "#! rnews 4\nNewsgroups: misc\n\n" + std::string(126, 'x') + "\n" +
          "#! rnews 5\nNewsgroups: misc\n\n" + std::string(127, 'y') + "\n");
  const auto r = toss();
  ASSERT_EQ(r.status, 0) << r.out;
  std::string expect = header_block(5, 5);
  expect += header(1, 2, "", "", "replies@example.com", "ann@example.com", "crlf") +
            text({"", "line one", "line two"});
  expect += header(2, 2, "", "", "ALL", "b", "empty body") + text({""});
  // 700 characters arrive in pieces of 298, 298 and 104 (+ the line feed).
  expect += header(3, 7, "", "", "ALL", "c", "long") +
            text({"", long_line.substr(0, 298), long_line.substr(298, 298), long_line.substr(596)});
  expect += header(4, 2, "", "", "ALL", "", "") + text({"", std::string(126, 'x')});  // 128 bytes
  expect += header(5, 3, "", "", "ALL", "", "") + text({"", std::string(127, 'y')});  // 129 bytes
  EXPECT_EQ(base("misc"), expect);
  expect_all_sound();
}

TEST_F(GleanerTest, BodyKeywordsStayTextAndNothingCarriesOver) {
  bag("a.bag",
      "#! rnews 1\nFrom: first@example.com\nSubject: first\nDate: 15 Feb 1994 10:22:33 GMT\n"
      "Newsgroups: misc\n\n"
      "From: a quoted header in the body\nNewsgroups: alt.not.a.group\nDate: 1 Jan 1990 00:00\n"
      "#! rnews 2\nNewsgroups: misc\n\nsecond has no sender\n"
      "#! rnews 3\nNewsgroups: misc\n\nlast line without line end");
  const auto r = toss();
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "NEWS/alt"));
  std::string expect = header_block(3, 3);
  expect += header(1, 2, "02-15-94", "10:22", "ALL", "first@example.com", "first") +
            text({"", "From: a quoted header in the body", "Newsgroups: alt.not.a.group",
                  "Date: 1 Jan 1990 00:00"});
  expect += header(2, 2, "", "", "ALL", "", "") + text({"", "second has no sender"});
  expect += header(3, 2, "", "", "ALL", "", "") + text({"", "last line without line end"});
  EXPECT_EQ(base("misc"), expect);
}

TEST_F(GleanerTest, ArticleWithoutNewsgroupsGoesToJunk) {
  bag("a.bag",
      "#! rnews 1\nFrom: x@y\nSubject: lost\n\nwhere do I go\n"
      "#! rnews 2\nNewsgroups: junk.sub\n\nchild\n"
      "#! rnews 3\nSubject: lost again\n\nagain\n"
      "#! rnews 4\nSubject: no body and no blank line\n");
  const auto r = toss();
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" junk x@y"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Directory collision, new name is NEWS/junk2\n"), std::string::npos);
  // junk is a message file, so the group junk.sub lives below junk2.
  EXPECT_EQ(high(base("junk")), 2u);
  EXPECT_EQ(high(base("junk2/sub")), 1u);
  expect_all_sound();
}

TEST_F(GleanerTest, TextBeyondOneMessageContinuesInTheNext) {
  // 200 lines of 199 characters: 40,000 text bytes, more than 254 blocks hold.
  std::string body;
  for (int i = 0; i < 200; ++i) body += std::string(199, static_cast<char>('a' + i % 26)) + "\n";
  bag("a.bag", "#! rnews 1\nFrom: big@example.com\nSubject: big\nNewsgroups: misc\n\n" + body +
                   "#! rnews 2\nNewsgroups: misc\n\nafter\n");
  const auto r = toss();
  ASSERT_EQ(r.status, 0);
  const std::string m = base("misc");
  EXPECT_EQ(high(m), 3u);
  constexpr std::size_t kFirst = layout::kBlock;  // the first message header
  EXPECT_EQ(static_cast<std::uint8_t>(m[kFirst + layout::kBlocksAt]), layout::kMaxBlocks);
  // The first message holds the empty line and 162 lines of 200 bytes: 32,401 bytes.
  const std::size_t second = kFirst + layout::kMaxBlocks * layout::kBlock;
  EXPECT_EQ(m.substr(second, layout::kBlock),
            header(2, static_cast<std::uint8_t>(m[second + layout::kBlocksAt]), "", "", "ALL",
                   "big@example.com", "big"));
  EXPECT_EQ(m.substr(second + layout::kBlock, 200), std::string(199, 'a' + 162 % 26) + "\xE3");
  // Both parts show on the console, each with its statistics line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '>'), 3);
  // Each part answers to the article's Message-ID (none here).
  EXPECT_EQ(base("misc.ids"), "1\t\tbig\n2\t\tbig\n3\t\t\n");
  expect_all_sound();
}

TEST_F(GleanerTest, SecondRunContinuesNumbersAndDeleteFlag) {
  bag("a.bag", kArticle1);
  ASSERT_EQ(toss("n").status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "in/a.bag"));
  const auto r = toss("Yes");
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "in/a.bag"));
  EXPECT_NE(
      r.out.find("NEWS/comp/lang/c                         High:     1 Low:     0 Active:     1"),
      std::string::npos);
  EXPECT_EQ(r.out.find("does not exist"), std::string::npos);
  const std::string m = base("comp/lang/c");
  EXPECT_EQ(high(m), 2u);
  EXPECT_EQ(base("comp/lang/c.ndx").substr(8, 4), mbf(4));
  expect_all_sound();
}

TEST_F(GleanerTest, BagsInNameOrderAnyCaseOfExtension) {
  bag("b.BAG", "#! rnews 1\nNewsgroups: misc\nSubject: second\n\nb\n");
  bag("a.bag", "#! rnews 1\nNewsgroups: misc\nSubject: first\n\na\n");
  bag("c.txt", "#! rnews 1\nNewsgroups: misc\n\nnot a bag\n");
  fs::create_directory(dir_ / "in/d.bag");
  const auto r = toss("y");
  ASSERT_EQ(r.status, 0);
  EXPECT_LT(r.out.find("in/a.bag"), r.out.find("in/b.BAG"));
  const std::string m = base("misc");
  EXPECT_EQ(high(m), 2u);
  EXPECT_EQ(m.substr(layout::kBlock + layout::kSubjectAt, 5), "first");
  EXPECT_TRUE(fs::exists(dir_ / "in/c.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "in/a.bag"));
}

TEST_F(GleanerTest, NewsgroupFailureSkipsOnlyThatArticle) {
  bag("a.bag",
      "#! rnews 1\nNewsgroups: a123456789.b123456789.c123456789.d123456789.e123456789.f123456789."
      "g123456789\n\nskipped\n"
      "#! rnews 2\nNewsgroups: misc\n\nkept\n");
  const auto r = toss("y");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Error, NEWS/ + a1234567/b1234567/c1234567/d1234567/e1234567/f1234567/"
                       "g1234567 greater than 64 characters\n"),
            std::string::npos);
  EXPECT_EQ(high(base("misc")), 1u);
}

TEST_F(GleanerTest, GroupAndChildGroupInEitherOrder) {
  // Parent first: the child's level meets the parent's message file.
  bag("a.bag",
      "#! rnews 1\nNewsgroups: comp.windows.x\n\nparent 1\n"
      "#! rnews 2\nNewsgroups: comp.windows.x.motif\n\nchild 1\n"
      "#! rnews 3\nNewsgroups: comp.windows.x.motif\n\nchild 2\n"
      "#! rnews 4\nNewsgroups: comp.windows.x\n\nparent 2\n"
      // Child first: the parent's message file meets the child's directory.
      "#! rnews 5\nNewsgroups: rec.autos.vw\n\nchild\n"
      "#! rnews 6\nNewsgroups: rec.autos\n\nparent\n"
      // A long level.
      "#! rnews 7\nNewsgroups: comp.programming\n\nparent\n"
      "#! rnews 8\nNewsgroups: comp.programming.c\n\nchild\n");
  auto r = toss("n");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Directory collision, new name is NEWS/comp/windows/x2\n"
                       "Creating directory NEWS/comp/windows/x2\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Directory collision, new name is NEWS/rec/autos2\n"), std::string::npos);
  EXPECT_NE(r.out.find("Directory collision, new name is NEWS/comp/program2\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_EQ(high(base("comp/windows/x")), 2u);
  EXPECT_EQ(high(base("comp/windows/x2/motif")), 2u);
  EXPECT_EQ(high(base("rec/autos/vw")), 1u);
  EXPECT_EQ(high(base("rec/autos2")), 1u);
  EXPECT_EQ(high(base("comp/programm")), 1u);
  EXPECT_EQ(high(base("comp/program2/c")), 1u);
  // A second run takes the same ways.
  r = toss("n");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("does not exist"), std::string::npos) << r.out;
  EXPECT_EQ(high(base("comp/windows/x2/motif")), 4u);
  EXPECT_EQ(high(base("rec/autos2")), 2u);
  expect_all_sound();
}

// --stats adds one line after the summary, in the form the README gives
// (bench/run.sh reads it); without it the summary ends the run.
TEST_F(GleanerTest, StatsTellWhatTheBarriersCost) {
  bag("a.bag", kArticle1);
  bag("b.bag", "#! rnews 1\nNewsgroups: misc\nSubject: second\n\nb\n");
  testrun::Options o;
  o.cwd = dir_.path();
  testrun::Result r = testrun::run(GLEANER_BIN, {"--stats", "in", "NEWS", "y"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::size_t at = r.out.rfind("Summary: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string tail = r.out.substr(r.out.find('\n', at) + 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(tail, m,
                               std::regex("Barriers: ([0-9]+), ([0-9]+) system calls, "
                                          "[0-9]+\\.[0-9]{2} s making writes durable, "
                                          "[0-9]+\\.[0-9]{2} s waited for\n")))
      << tail;
  // The bags go only after a barrier made their articles durable.
  EXPECT_GE(std::stoi(m[1].str()), 1);
  EXPECT_GE(std::stoi(m[2].str()), std::stoi(m[1].str()));
  // On ext4 a barrier is one syncfs of the root's file system, not a sync
  // of every file the run wrote (elsewhere it may be either).
  struct statfs fs_info;
  if (statfs(dir_.path().c_str(), &fs_info) == 0 && fs_info.f_type == EXT4_SUPER_MAGIC) {
    EXPECT_EQ(m[2].str(), m[1].str()) << tail;
  }
  EXPECT_FALSE(fs::exists(dir_ / "in/a.bag"));
  EXPECT_EQ(r.err, "");

  bag("c.bag", "#! rnews 1\nNewsgroups: misc\nSubject: third\n\nc\n");
  r = testrun::run(GLEANER_BIN, {"in", "NEWS", "n"}, o);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Barriers:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.rfind("Summary: "), r.out.rfind('\n', r.out.size() - 2) + 1) << r.out;
}

TEST_F(GleanerTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"in", "NEWS"},
       "Usage: GLEANER sourcedir rootdir deleteflag\nsourcedir = where all the .bag files are\n"
       "rootdir = base directory for newsgroup message files\n"
       "deleteflag = 'y' if you want to delete the .BAG file when done\n"},
      {{"in", "ABCDEFGH/", "n"},
       "Usage: GLEANER rootdir\nWhere rootdir = base directory for newsgroup message files\n"
       "Error: rootdir has a maximum length of 8 characters\n"},
      {{"in", "MISSING/", "n"},
       "Usage: GLEANER rootdir deleteflag\nWhere rootdir = base directory for newsgroup message "
       "files\nError: rootdir MISSING does not exist\n"},
      {{"in", "NEWS", "x"},
       "Usage: GLEANER rootdir deleteflag\nError: deleteflag must be Y or N\n"},
  };
  for (const auto& c : cases) {
    testrun::Options o;
    o.cwd = dir_.path();
    const auto r = testrun::run(GLEANER_BIN, c.args, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.out);
  }
  // The root is found without regard to case, with or without its slash.
  bag("a.bag", "#! rnews 1\nNewsgroups: misc\n\nx\n");
  testrun::Options o;
  o.cwd = dir_.path();
  EXPECT_EQ(testrun::run(GLEANER_BIN, {"in", "news/", "N"}, o).status, 0);
  EXPECT_EQ(high(base("misc")), 1u);
  // A source directory that is not there is a usage error, not a run that
  // finds nothing to do.
  const auto missing = testrun::run(GLEANER_BIN, {"nothere", "NEWS", "n"}, o);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "Error: sourcedir nothere does not exist or cannot be read\n");
  EXPECT_EQ(missing.err, "gleaner: nothere: No such file or directory\n");
  // Every usage error also says on standard error what is wrong, with the
  // synopsis --help begins with.
  const auto help = testrun::run(GLEANER_BIN, {"--help"}, o);
  EXPECT_EQ(help.status, 0);
  const std::string synopsis = help.out.substr(0, help.out.find('\n') + 1);
  EXPECT_EQ(
      synopsis.rfind("Usage: gleaner [-q] [--cp437] [--remember DAYS] [--stats] SOURCEDIR", 0), 0u);
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"in", "NEWS"}, "expected SOURCEDIR, ROOTDIR and DELETEFLAG"},
           {{"in", "NEWS", "x"}, "DELETEFLAG must be y or n"},
           {{"--bogus", "in", "NEWS", "n"}, "unknown option --bogus"},
           {{"--remember", "x", "in", "NEWS", "n"}, "--remember needs a number of days"}}) {
    const auto r = testrun::run(GLEANER_BIN, args, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "gleaner: " + why + "\n" + synopsis + "Try 'gleaner --help' for more information.\n");
  }
  const auto version = testrun::run(GLEANER_BIN, {"--version"}, o);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("gleaner ", 0), 0u);
}

TEST_F(GleanerTest, BagThatCannotBeOpenedEndsTheRun) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  bag("a.bag", "#! rnews 1\nNewsgroups: misc\n\nx\n");
  bag("b.bag", "#! rnews 1\nNewsgroups: misc\n\ny\n");
  bag("c.bag", "#! rnews 1\nNewsgroups: misc\n\nz\n");
  ::chmod((dir_ / "in/b.bag").c_str(), 0);
  const auto r = toss("y");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("in/b.bag\nError opening b.bag\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "in/a.bag"));
  EXPECT_TRUE(fs::exists(dir_ / "in/c.bag"));
}

// A break gives up the article being read (the kept bag brings it again,
// whole), stores nothing half, and keeps the bag.
TEST_F(GleanerTest, InterruptGivesUpTheArticleAndKeepsTheBag) {
  std::string feed;
  for (int i = 0; i < 20000; ++i)
    feed += "#! rnews 1\nNewsgroups: misc.g" + std::to_string(i % 7) + "\n\narticle " +
            std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(100 + i % 900), 'b') +
            "\n";
  bag("a.bag", feed);
  testrun::Options o;
  bool sent = false;
  o.on_output = [&](const std::string& so_far, int pid) {
    if (!sent && so_far.size() > 4000) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  };
  const auto r = toss("y", o, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out.substr(r.out.size() - 12), "Interrupted\n");
  EXPECT_EQ(summary_.rfind("Summary: 0 bags tossed, 1 kept;", 0), 0u) << summary_;
  EXPECT_TRUE(fs::exists(dir_ / "in/a.bag"));
  expect_all_sound();
  // The rerun stores what the first run did not, and nothing twice.
  const auto again = toss("y", {}, true);
  EXPECT_EQ(again.status, 0);
  std::uint32_t stored = 0;
  for (int g = 0; g < 7; ++g) stored += high(base("misc/g" + std::to_string(g)));
  EXPECT_EQ(stored, 20000u);
  expect_all_sound();
}
