// msgscan as a sysop runs it: the built program on bases written in a
// temporary directory, its output and exit status compared whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/layout.h"
#include "tests/support/run.h"
#include "tests/support/testbase.h"
#include "version.h"

namespace fs = std::filesystem;
using layout::kActiveAt;
using layout::kActiveMarkAt;
using layout::kBlocksAt;
using layout::kHighAt;
using testrun::BaseBuilder;
using testrun::mbf;
using testrun::TestMessage;

namespace {

using testrun::Result;

// The tests name their files by relative paths such as "base", both when writing them and on
// msgscan's command line, so the messages they expect hold no temporary path. known() is the
// common starting point: tests write it as it is, or change its bytes at offsets that follow from
// its fixed layout.
class MsgscanTest : public ::testing::Test {
 protected:
  // Runs msgscan with `args`, standard input empty, and collects its output.
  static Result run(const std::vector<std::string>& args) {
    return testrun::run(MSGSCAN_PROGRAM, args);
  }

  static void put(const std::string& path, const std::string& bytes) {
    testrun::write_file(path, bytes);
  }

  // Text bytes other than the line end go out as stored, a NUL too.
  static std::string raw_text() { return std::string("caf\x82 \x00nul\ttab\nno line end", 25); }

  // Three messages of two blocks each, at blocks 2, 4 and 6 of an 896-byte file.
  static BaseBuilder known() {
    // Blocks count from 1 and the header block is block 1, so block n starts at byte 128 * (n -
    // 1): the messages at blocks 2, 4 and 6 start at bytes 128, 384 and 640. Many expected outputs
    // depend on these sizes; a longer text here would shift them.
    BaseBuilder b;
    b.add({"Hello\nsecond line  \n", "ALL", "joe@example.com", "Greetings"});
    b.add({raw_text(), "ALL", "someone@example.com", "Bytes"});
    // 127 letters and the line end fill the 128-byte text block exactly, the case where no padding
    // has to be stripped.
    b.add({std::string(127, 'a') + "\n", "Bob", "ann@example.org", "Re: Greetings", "03-01-94",
           "23:59"});
    return b;
  }

  // Has to live as long as the test body, since the files and the runs depend on it.
  testrun::WorkDir work_;
};

TEST_F(MsgscanTest, ListsTheHeaderBlockAndEveryMessage) {
  known().write("base");
  const Result r = run({"base"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so column widths and the order of the lines are part of what is
  // tested.
  EXPECT_EQ(r.out,
            "Base base: 896 bytes, 7 blocks\n"
            "Highest number 3, lowest number 0, active messages 3\n"
            "Fourth number 0 (unused: gleaner creates it as 0 and never changes it)\n"
            "\n"
            "    Number  Date      Time   To                         From                       "
            "Subject                    Blocks    At block\n"
            "         1  02-15-94  10:22  ALL                        joe@example.com            "
            "Greetings                       2           2\n"
            "         2  02-15-94  10:22  ALL                        someone@example.com        "
            "Bytes                           2           4\n"
            "         3  03-01-94  23:59  Bob                        ann@example.org            "
            "Re: Greetings                   2           6\n");
}

TEST_F(MsgscanTest, PrintsTheTextOfOneMessage) {
  known().write("base");
  struct Case {
    std::string number, text;
  } cases[] = {
      {"1", "Hello\nsecond line  \n"},  // blanks inside the text stay, the padding goes
      {"2", raw_text()},
      {"3", std::string(127, 'a') + "\n"},  // a full block, no padding
  };
  for (const Case& c : cases) {
    const Result r = run({"--text", c.number, "base"});
    EXPECT_EQ(r.status, 0) << c.number << r.err;
    // Nothing may be added to the text: message 2 has no line end, and its output must not gain
    // one.
    EXPECT_EQ(r.out, c.text) << c.number;
  }
  // A number beyond the last message is a failure (1), not a usage error (2), and standard output
  // stays empty.
  const Result none = run({"--text", "4", "base"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "msgscan: base: no message 4\n");
}

TEST_F(MsgscanTest, ASoundBasePasses) {
  // write() produces the message file and its index; without the index the check would fail, as
  // the end of the next test shows.
  known().write("base");
  const Result r = run({"--check", "base"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "checked 1 base, 3 messages: all sound\n");
  EXPECT_EQ(r.err, "");
}

// Each damage made by hand, and the whole report of it.
TEST_F(MsgscanTest, EachDamageFailsWithItsLine) {
  // Overwrites as many bytes as it is given, so the file keeps its length and only the chosen
  // field changes.
  auto at = [](std::string& s, std::size_t pos, const std::string& bytes) {
    s.replace(pos, bytes.size(), bytes);
  };
  using Edit = std::function<void(std::string & msg, std::string & ndx)>;
  struct Case {
    const char* what;
    // Gets the message file and the index as byte strings and may change either; at is captured by
    // reference and outlives the loop that calls it.
    Edit edit;
    // Worked examples: 700 bytes are 5 whole blocks and 60 bytes over, so message 3, due at byte
    // 640, has no complete header and is not counted. At 800 bytes its header is whole and only
    // its text is short, so it still counts. A block count of 200 at block 2 would end at 2 + 200
    // - 1 = 201, and the sum becomes 1 + 200 + 2 + 2 = 205 blocks, or 26240 bytes. With count 0
    // the sum is 1 + 2 + 0 + 2 = 5 blocks, or 640 bytes, yet message 3 is still found.
    std::string out;
  };
  // Message headers sit at bytes 128, 384 and 640.
  const Case cases[] = {
      {"truncated message file", [](std::string& m, std::string&) { m.resize(700); },
       "base: file length 700 is not a multiple of 128 (60 bytes past the last whole block)\n"
       "base: block 6: 60 bytes left at the end, too few for a message header\n"
       "base: file length 700, but the block counts add up to 128 x (1 + 4) = 640\n"
       "base: header block: active count 3, but the file holds 2 messages\n"
       "base: header block: highest number 3, but the last message is 2\n"
       "base: index entry of message 3 holds block 6, but there is no such message\n"
       "checked 1 base, 2 messages: 1 base with problems\n"},
      {"truncated inside a text", [](std::string& m, std::string&) { m.resize(800); },
       "base: file length 800 is not a multiple of 128 (32 bytes past the last whole block)\n"
       "base: message 3 (block 6): block count 2 runs past the end of the file (it would end at "
       "block 7, the file has 6 whole blocks)\n"
       "base: file length 800, but the block counts add up to 128 x (1 + 6) = 896\n"
       "checked 1 base, 3 messages: 1 base with problems\n"},
      {"wrong index entry", [&](std::string&, std::string& x) { at(x, 8, mbf(6)); },
       "base: message 2 (block 4): index entry holds block 6, expected block 4\n"
       "checked 1 base, 3 messages: 1 base with problems\n"},
      {"block count 0", [](std::string& m, std::string&) { m[384 + kBlocksAt] = 0; },
       "base: message 2 (block 4): block count 0\n"
       "base: file length 896, but the block counts add up to 128 x (1 + 4) = 640\n"
       "checked 1 base, 3 messages: 1 base with problems\n"},
      {"absurd block count", [](std::string& m, std::string&) { m[128 + kBlocksAt] = '\xC8'; },
       "base: message 1 (block 2): block count 200 runs past the end of the file (it would end "
       "at block 201, the file has 7 whole blocks)\n"
       "base: file length 896, but the block counts add up to 128 x (1 + 204) = 26240\n"
       "checked 1 base, 3 messages: 1 base with problems\n"},
      {"wrong highest number", [&](std::string& m, std::string&) { at(m, kHighAt, mbf(4)); },
       "base: header block: highest number 4, but the last message is 3\n"
       "checked 1 base, 3 messages: 1 base with problems\n"},
      {"wrong active count", [&](std::string& m, std::string&) { at(m, kActiveAt, mbf(2)); },
       "base: header block: active count 2, but the file holds 3 messages\n"
       "checked 1 base, 3 messages: 1 base with problems\n"},
      {"empty file", [](std::string& m, std::string&) { m.clear(); },
       "base: empty file, not a message base\n"
       "checked 1 base, 0 messages: 1 base with problems\n"},
      {"not a base", [](std::string& m, std::string&) { m = std::string(300, '*'); },
       "base: header block: highest number (bytes 2a 2a 2a 2a) is not a stored number: not a "
       "message base\n"
       "checked 1 base, 0 messages: 1 base with problems\n"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, and both files are written again below, so one damage never
    // carries over into the next.
    std::string m = known().msg(), x = known().ndx();
    c.edit(m, x);
    put("base", m);
    put("base.ndx", x);
    const Result r = run({"--check", "base"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    // Under --check the problems are the result and go to standard output; standard error stays
    // empty even when the base fails.
    EXPECT_EQ(r.err, "") << c.what;
  }

  // Puts a sound pair back after the last damaged case, so that the missing index is the only
  // problem left.
  known().write("base");
  fs::remove("base.ndx");
  const Result r = run({"--check", "base"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "base: index base.ndx missing\n"
            "checked 1 base, 3 messages: 1 base with problems\n");
}

TEST_F(MsgscanTest, ARootWithSeveralBases) {
  fs::create_directories("news/comp/lang");
  fs::create_directories("news/rec");
  known().write("news/comp/lang/c");
  // Message counts add up over the root: 3 here above, 2 in games and 0 in new make the 5
  // expected.
  BaseBuilder{}.add("one\n").add("two\n").write("news/rec/games");
  // A base without messages is sound and counts as a base.
  BaseBuilder{}.write("news/rec/new");
  // Neither a base nor an index: it must not raise the count of 3 bases or cause a complaint.
  put("news/rec/notes.txt", "sysop notes\n");
  Result r = run({"--check", "news"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "checked 3 bases, 5 messages: all sound\n");

  std::string m = known().msg();
  // Byte 640 starts the header of message 3. 'X' is 88, the value the report quotes.
  m[640 + kActiveMarkAt] = 'X';
  put("news/comp/lang/c", m);
  // Only the message file goes; the index left behind still counts as a base, with no messages, so
  // the totals become 3 bases and 3 messages.
  fs::remove("news/rec/games");
  r = run({"--check", "news"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "news/comp/lang/c: message 3 (block 6): active mark 88, not 225\n"
            "news/rec/games: index news/rec/games.ndx without its message file\n"
            "checked 3 bases, 3 messages: 2 bases with problems\n");

  // Bases and roots mixed on one command line; the status counts them all.
  r = run({"--check", "news/rec/new", "news/comp"});
  // news/rec/new is sound and empty, news/comp holds the damaged c: 2 bases, 3 messages, and one
  // bad base is enough for status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "news/comp/lang/c: message 3 (block 6): active mark 88, not 225\n"
            "checked 2 bases, 3 messages: 1 base with problems\n");
}

// Two links back to the top of a tree of 20 bases: each base is checked once.
TEST_F(MsgscanTest, SymbolicLinkLoopsAreSearchedOnce) {
  // i % 4 spreads the bases over four directories, five in each: g2 gets b2, b6, b10, b14 and b18.
  // Two messages each give the 40 expected.
  for (int i = 0; i < 20; ++i) {
    const std::string dir = "news/g" + std::to_string(i % 4) + "/sub";
    fs::create_directories(dir);
    BaseBuilder{}.add("one\n").add("two\n").write(dir + "/b" + std::to_string(i));
  }
  // A relative target is resolved from the directory that holds the link, so this one leads back
  // to news.
  fs::create_directory_symlink(".", "news/loop");
  // Leads back to news/g2/sub itself, below the top. Following either link without remembering
  // visited directories would count bases again.
  fs::create_directory_symlink(".", "news/g2/sub/loop");
  const Result r = run({"--check", "news"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "checked 20 bases, 40 messages: all sound\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MsgscanTest, BadInputGetsAClearMessage) {
  known().write("base");
  fs::create_directory("dir");
  put("empty", "");
  put("short", "hello\n");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; msgscan has
  // to refuse it without hanging.
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"dir"}, "msgscan: dir: is a directory, not a message base\n"},
      {{"empty"}, "msgscan: empty: empty file, not a message base\n"},
      {{"short"},
       "msgscan: short: 6 bytes, shorter than the 128-byte header block: not a message base\n"},
      {{"missing"}, "msgscan: missing: no such file\n"},
      {{"fifo"}, "msgscan: fifo: not an ordinary file\n"},
      {{"--text", "1", "dir"}, "msgscan: dir: is a directory, not a message base\n"},
      {{"--text", "1", "empty"}, "msgscan: empty: empty file, not a message base\n"},
      // An index holds stored numbers too; it is refused, not listed as nonsense.
      {{"base.ndx"}, "msgscan: base.ndx: an index file, not a message base (the base is base)\n"},
      {{"--text", "1", "base.ndx"},
       "msgscan: base.ndx: an index file, not a message base (the base is base)\n"},
  };
  // Outside --check a file that cannot be used is an error: the reason goes to standard error
  // after "msgscan: ", and standard output stays empty.
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }

  // Under --check the same refusal is a finding instead: it goes to standard output without the
  // program name, and the file counts as a base with 0 messages.
  Result r = run({"--check", "base.ndx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "base.ndx: an index file, not a message base (the base is base)\n"
            "checked 1 base, 0 messages: 1 base with problems\n");

  // A count past the end: the table still lists what can be found, and says why it stops short.
  std::string m = known().msg();
  // The count byte of message 1, set to 200 in a file of 7 blocks.
  m[128 + kBlocksAt] = '\xC8';
  // Only the message file is replaced; base.ndx from the write() above still matches the real
  // positions.
  put("base", m);
  r = run({"base"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "msgscan: base: block 2: block count 200 does not fit the file\n");
  // Message 3 must still be listed although the count of message 1 points far past it.
  EXPECT_NE(r.out.find("         3  03-01-94"), std::string::npos) << r.out;
  // The last message cut short: what there is of its text, and a failure.
  known().write("base");
  // Message 3 starts at 640 and its text at 640 + 128 = 768, so a file of 778 bytes keeps 10 bytes
  // of the text.
  put("base", known().msg().substr(0, 640 + 128 + 10));
  r = run({"--text", "3", "base"});
  // The 10 bytes are printed all the same; only the status and standard error tell the caller that
  // the text is incomplete.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(10, 'a'));
  EXPECT_EQ(r.err, "msgscan: base: message 3: text cut short (block count 2)\n");
}

TEST_F(MsgscanTest, UsageErrors) {
  // The base exists, so the cases that name it can fail only because of their arguments.
  known().write("base");
  struct Case {
    std::vector<std::string> args;
    // Just the first line of standard error is compared whole; the usage text after it is checked
    // by how it begins.
    std::string first_line;
  } cases[] = {
      {{}, "msgscan: no base given"},
      {{"--bogus"}, "msgscan: unknown option --bogus"},
      {{""}, "msgscan: an empty name names no base"},
      {{"-x", "base"}, "msgscan: unknown option -x"},
      {{"base", "base"}, "msgscan: give one base to list"},
      {{"--check"}, "msgscan: --check needs a base or a directory"},
      {{"--text", "base"}, "msgscan: --text needs a message number and a base"},
      {{"--text", "x1", "base"}, "msgscan: --text needs a message number and a base"},
      {{"--text", "99999999999", "base"}, "msgscan: --text needs a message number and a base"},
      {{"--version", "base"}, "msgscan: --version takes no arguments"},
      {{"--groups"}, "msgscan: --groups needs one root directory"},
      {{"--groups", "news", "more"}, "msgscan: --groups needs one root directory"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    // Status 2 marks a wrong command line, apart from 1 for a base that is missing or damaged.
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.out, "");
    // Without a line end find() gives npos, and substr() then takes the whole text, so the
    // comparison still works.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("usage: msgscan [--utf8] BASE"), std::string::npos) << c.first_line;
  }
  // Help that was asked for is a success and goes to standard output; after a usage error the same
  // text goes to standard error.
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind() with position 0 can match only at the very start, so this means "begins with".
  EXPECT_EQ(help.out.rfind("usage: msgscan [--utf8] BASE", 0), 0u);
  EXPECT_EQ(help.err, "");
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("msgscan ") + kVersion + "\n");
  EXPECT_EQ(version.err, "");
  // "--" lets a base be named like an option.
  known().write("-base");
  // Without the "--" the name would be taken for an option, as -x is above. It works both for
  // listing and after --check.
  EXPECT_EQ(run({"--", "-base"}).status, 0);
  EXPECT_EQ(run({"--check", "--", "-base"}).out, "checked 1 base, 3 messages: all sound\n");
}

// The list of bases gleaner keeps in the root, as a table.
TEST_F(MsgscanTest, GroupsListsTheBasesGleanerCreated) {
  fs::create_directory("NEWS");
  // Found without regard to case; CR LF or LF line ends, the last one missing.
  put("NEWS/groups.lst",
      "comp.lang.c NEWS\\COMP\\LANG\\C 2026-12-16\r\n"
      "misc NEWS\\MISC 2026-12-16\n"
      "comp.programming.c NEWS\\COMP\\PROGRAM2\\C 2026-12-17");
  // Each column is as wide as its longest cell plus two blanks: comp.programming.c has 18
  // characters, so the second column starts after 20. The rows keep the order of the file; they
  // are not sorted.
  const std::string table =
      "Newsgroup           DOS path              Created\n"
      "comp.lang.c         NEWS\\COMP\\LANG\\C      2026-12-16\n"
      "misc                NEWS\\MISC             2026-12-16\n"
      "comp.programming.c  NEWS\\COMP\\PROGRAM2\\C  2026-12-17\n";
  Result r = run({"--groups", "NEWS"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table);
  EXPECT_EQ(r.err, "");

  // A malformed line is named by its number; the others are still listed.
  put("NEWS/groups.lst",
      "comp.lang.c NEWS\\COMP\\LANG\\C 2026-12-16\r\n"
      "misc  NEWS\\MISC 2026-12-16\r\n"
      "\r\n"
      "comp.programming.c NEWS\\COMP\\PROGRAM2\\C 17.12.2026\r\n"
      "misc NEWS\\MISC 2026-12-16\r\n" +
          std::string(3000, 'x') + "\r\n" +
          "comp.programming.c NEWS\\COMP\\PROGRAM2\\C 2026-12-17\r\n");
  r = run({"--groups", "NEWS"});
  // A single bad line makes the run fail even though the table is printed in full.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, table);
  EXPECT_EQ(r.err,
            "msgscan: NEWS/groups.lst: line 2: fields not separated by single blanks\n"
            "msgscan: NEWS/groups.lst: line 3: empty line\n"
            "msgscan: NEWS/groups.lst: line 4: date 17.12.2026 is not YYYY-MM-DD\n"
            "msgscan: NEWS/groups.lst: line 6: longer than 1024 bytes\n");

  // An empty list: the heading alone.
  put("NEWS/groups.lst", "");
  // The root may end in a slash. With no rows the headings alone set the widths, and an empty list
  // is a success, unlike a missing one.
  r = run({"--groups", "NEWS/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Newsgroup  DOS path  Created\n");
}

TEST_F(MsgscanTest, GroupsWithoutAListFails) {
  // The root exists but has no list, which must be told apart from a missing root and from a root
  // that is an ordinary file.
  fs::create_directory("NEWS");
  put("file", "x");
  const struct {
    std::string root, err;
  } cases[] = {
      {"NEWS",
       "msgscan: NEWS/GROUPS.LST: no such file (gleaner writes it when it creates a base)\n"},
      {"missing", "msgscan: missing: no such directory\n"},
      {"file", "msgscan: file: not a directory\n"},
  };
  for (const auto& c : cases) {
    const Result r = run({"--groups", c.root});
    EXPECT_EQ(r.status, 1) << c.root;
    // Not even the table heading may appear, so a failure cannot be mistaken for the empty list of
    // the test above.
    EXPECT_EQ(r.out, "") << c.root;
    EXPECT_EQ(r.err, c.err) << c.root;
  }
}

}  // namespace
