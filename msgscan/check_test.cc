/*
 * Tests the base checker, the directory search with its summary line, and the reading of stored
 * numbers. Sound bases come from BaseBuilder; the damaged ones are made by changing their bytes
 * and writing them back. Problem lines are mostly compared as whole lists, so a changed wording, a
 * changed order or an extra line fails the test. problems() calls check_base() for one base, while
 * check_paths() goes through check_path() and so also covers the tree walk, the history and the
 * counts in Summary.
 */
#include "msgscan/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "msgbase/layout.h"
#include "msgbase/reader.h"
#include "tests/support/run.h"
#include "tests/support/testbase.h"

namespace fs = std::filesystem;
using layout::kActiveAt;
using layout::kActiveMarkAt;
using layout::kBlocksAt;
using layout::kHighAt;
using layout::kLowAt;
using layout::kNumberAt;
using testrun::BaseBuilder;
using testrun::mbf;

namespace {

class CheckTest : public ::testing::Test {
 protected:
  // Binary mode and the string's own length keep zero bytes as they are. The temporary stream
  // closes at the end of the statement, so the file is complete before a check opens it.
  static void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static std::vector<std::string> problems(const std::string& path = "base") {
    dosio::Platform platform;
    return msgbase::check_base(platform, path, path + ".ndx", path).problems.lines();
  }

  // Lines and summary of checking each of `paths`.
  static std::vector<std::string> check_paths(const std::vector<std::string>& paths,
                                              msgscan::Summary& summary) {
    std::vector<std::string> lines;
    dosio::Platform platform;
    for (const auto& p : paths)
      msgscan::check_path(platform, p, summary, [&](const std::string& l) { lines.push_back(l); });
    return lines;
  }

  // Three messages: 1 at block 2 (2 blocks), 2 at block 4 (4 blocks), 3 at
  // block 8 (2 blocks); 1,152 bytes.
  static BaseBuilder three() {
    BaseBuilder b;
    // The 300 bytes need three text blocks, which with the header make 4. Together with the base's
    // own header block the file has 1 + 2 + 4 + 2 = 9 blocks.
    b.add("first\n").add(std::string(300, 'y')).add("third\n");
    return b;
  }

  testrun::WorkDir work_;
};

using Lines = std::vector<std::string>;

TEST_F(CheckTest, SoundBasesOfEveryShape) {
  BaseBuilder{}.write("empty");
  BaseBuilder(5).add("a\n").add("b\n").write("low5");
  BaseBuilder big;  // past the 4,096 entries of a new index
  // Message 4096 has its entry at byte 16384, just past the 16384 bytes of a new index, so the
  // last five messages need an index that has grown.
  for (int i = 0; i < 4100; ++i) big.add("x\n");
  big.write("big");
  for (const char* name : {"empty", "low5", "big"}) EXPECT_EQ(problems(name), Lines{}) << name;
  dosio::Platform platform;
  EXPECT_EQ(msgbase::check_base(platform, "big", "big.ndx", "big").messages, 4100u);
}

// One damage per case, made by hand on a sound three-message base, and every
// line the checker must print for it, no more.
TEST_F(CheckTest, EachDamageIsNamedPrecisely) {
  using Edit = std::function<void(std::string & msg, std::string & ndx)>;
  // Overwrites in place, so the length stays as it was; the cases about a wrong length use
  // resize() or += instead.
  auto at = [](std::string& s, std::size_t pos, const std::string& bytes) {
    s.replace(pos, bytes.size(), bytes);
  };
  struct Case {
    const char* what;
    Edit edit;
    // One damage can show in several lines. Raising the lowest number from 0 to 2 shifts every
    // lookup by two entries: message 3 is then sought in entry 1, which holds block 2, the place
    // of message 1.
    Lines lines;
  };
  // Offsets follow from three(): the headers lie at bytes 128, 384 and 896, that is (block - 1) *
  // 128, and the index entry of message n at byte 4n, as the lowest number is 0. The sum in a
  // length line is one header block plus the counts that could be added up. A count of 0 for
  // message 3 leaves 1 + 2 + 4 = 7 blocks, or 896 bytes; a count of 255 for message 1 gives 255 +
  // 4 + 2 = 261, since the search still finds messages 2 and 3.
  const Case cases[] = {
      {"block count 0",
       [](std::string& m, std::string&) { m[896 + kBlocksAt] = 0; },
       {"base: message 3 (block 8): block count 0",
        "base: file length 1152, but the block counts add up to 128 x (1 + 6) = 896"}},
      {"wrong index entry",
       [&](std::string&, std::string& x) { at(x, 8, mbf(9)); },
       {"base: message 2 (block 4): index entry holds block 9, expected block 4"}},
      {"index entry never written",
       [&](std::string&, std::string& x) { at(x, 12, std::string(4, '\0')); },
       {"base: message 3 (block 8): index entry holds 0 (never written), expected block 8"}},
      {"cut inside the last text block",
       [](std::string& m, std::string&) { m.resize(1100); },
       {"base: file length 1100 is not a multiple of 128 (76 bytes past the last whole block)",
        "base: message 3 (block 8): block count 2 runs past the end of the file (it would end at "
        "block 9, the file has 8 whole blocks)",
        "base: file length 1100, but the block counts add up to 128 x (1 + 8) = 1152"}},
      {"cut inside the last header",
       [](std::string& m, std::string&) { m.resize(1000); },
       {"base: file length 1000 is not a multiple of 128 (104 bytes past the last whole block)",
        "base: block 8: 104 bytes left at the end, too few for a message header",
        "base: file length 1000, but the block counts add up to 128 x (1 + 6) = 896",
        "base: header block: active count 3, but the file holds 2 messages",
        "base: header block: highest number 3, but the last message is 2",
        "base: index entry of message 3 holds block 8, but there is no such message"}},
      {"bytes after the last message",
       [](std::string& m, std::string&) { m += std::string(50, ' '); },
       {"base: file length 1202 is not a multiple of 128 (50 bytes past the last whole block)",
        "base: block 10: 50 bytes left at the end, too few for a message header",
        "base: file length 1202, but the block counts add up to 128 x (1 + 8) = 1152"}},
      {"zeros after the last message (a file grown but never written)",
       [](std::string& m, std::string&) { m += std::string(256, '\0'); },
       {"base: block 10: no message header (active mark 0); the rest of the file skipped",
        "base: file length 1408, but the block counts add up to 128 x (1 + 8) = 1152"}},
      {"absurd block count",
       [](std::string& m, std::string&) { m[128 + kBlocksAt] = '\xFF'; },
       {"base: message 1 (block 2): block count 255 runs past the end of the file (it would end "
        "at block 256, the file has 9 whole blocks)",
        "base: file length 1152, but the block counts add up to 128 x (1 + 261) = 33536"}},
      {"wrong highest number",
       [&](std::string& m, std::string&) { at(m, kHighAt, mbf(7)); },
       {"base: header block: highest number 7, but the last message is 3"}},
      {"wrong active count",
       [&](std::string& m, std::string&) { at(m, kActiveAt, mbf(5)); },
       {"base: header block: active count 5, but the file holds 3 messages"}},
      {"wrong lowest number",
       [&](std::string& m, std::string&) { at(m, kLowAt, mbf(2)); },
       {"base: message 1 (block 2): number below the lowest number 2",
        "base: message 2 (block 4): index entry holds 0 (never written), expected block 4",
        "base: message 3 (block 8): index entry holds block 2, expected block 8",
        "base: index entry of message 4 holds block 4, but there is no such message (and 1 more "
        "such entry)"}},
      {"active mark cleared",
       [](std::string& m, std::string&) { m[384 + kActiveMarkAt] = 0; },
       {"base: message 2 (block 4): active mark 0, not 225"}},
      {"number out of sequence",
       [&](std::string& m, std::string&) { at(m, 896 + kNumberAt, mbf(5)); },
       {"base: message 5 (block 8): number out of sequence, expected 3",
        "base: message 5 (block 8): index entry holds 0 (never written), expected block 8",
        "base: header block: highest number 3, but the last message is 5"}},
      {"number that is no stored number",
       [&](std::string& m, std::string&) {
         // The bytes hold 1.5, which is no whole number. The length 4 must be given, as the string
         // starts with a zero byte. A single line is expected: the active mark still shows a
         // header, and the walk counts the message as number 2, so message 3 stays in sequence.
         at(m, 384 + kNumberAt, std::string("\x00\x00\x40\x81", 4));
       },
       {"base: block 4: message number (bytes 00 00 40 81) is not a stored number"}},
      {"header overwritten by text",
       [&](std::string& m, std::string&) { at(m, 384, std::string(128, 'x')); },
       {"base: block 4: no message header (active mark 120); skipped to block 8",
        "base: message 3 (block 8): number out of sequence, expected 2",
        "base: file length 1152, but the block counts add up to 128 x (1 + 4) = 640",
        "base: header block: active count 3, but the file holds 2 messages"}},
      {"index too short",
       [](std::string&, std::string& x) { x.resize(8); },
       {"base: index too short (2 entries): no entry for messages 2 to 3"}},
      {"index length not whole entries",
       [](std::string&, std::string& x) { x += '\0'; },
       {"base: index length 16385 is not a multiple of 4"}},
      {"stale index entry past the last message",
       [&](std::string&, std::string& x) { at(x, 16, mbf(10)); },
       {"base: index entry of message 4 holds block 10, but there is no such message"}},
      {"entry 0 written although no message 0 exists",
       [&](std::string&, std::string& x) { at(x, 0, std::string("\x01\x02\x03\xFF", 4)); },
       {"base: index entry of message 0 holds bytes 01 02 03 ff (no stored number), but there "
        "is no such message"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh sound pair and writes both files, so damage from the case
    // before cannot carry over.
    std::string m = three().msg(), x = three().ndx();
    c.edit(m, x);
    put("base", m);
    put("base.ndx", x);
    EXPECT_EQ(problems(), c.lines) << c.what;
  }
}

TEST_F(CheckTest, FilesThatAreNoBaseGetOneClearLine) {
  three().write("base");
  fs::create_directory("dir");
  put("empty", "");
  put("short", "hello world\n");
  // At 240 bytes this passes the length test, so the refusal has to come from the header numbers:
  // the last byte, 0x0a, is below 0x81, the exponent of 1.
  put("text", std::string(40, '\n') + std::string(200, 'T'));
  put("text2", "The quick brown fox jumps over the lazy dog. " + std::string(200, '-'));
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);  // opening it for reading would wait forever
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"empty", "empty: empty file, not a message base"},
      {"short", "short: 12 bytes, shorter than the 128-byte header block: not a message base"},
      {"text",
       "text: header block: highest number (bytes 0a 0a 0a 0a) is not a stored number: not a "
       "message base"},
      {"text2",
       "text2: header block: highest number (bytes 54 68 65 20) is not a stored number: not a "
       "message base"},
      {"dir", "dir: is a directory, not a message base"},
      {"nothing", "nothing: no such file"},
      {"fifo", "fifo: not an ordinary file"},
      {"base.ndx", "base.ndx: an index file, not a message base (the base is base)"},
  };
  // A single line for each shows that the check stops at the message file and does not go on to
  // report a missing index as well.
  for (const auto& c : cases) EXPECT_EQ(problems(c.path), Lines{c.line}) << c.path;

  fs::remove("base.ndx");
  EXPECT_EQ(problems(), Lines{"base: index base.ndx missing"});
  fs::create_directory("base.ndx");
  EXPECT_EQ(problems(), Lines{"base: index base.ndx is a directory"});
}

TEST_F(CheckTest, AWreckedBaseKeepsItsReportShort) {
  BaseBuilder b;
  for (int i = 0; i < 200; ++i) b.add("x\n");
  std::string x = b.ndx();
  // Each message takes two blocks, so message n starts at block 2n. Every entry now holds 7, an
  // odd block where no header starts, so none is right by chance.
  for (int n = 1; n <= 200; ++n) x.replace(4 * n, 4, mbf(7));
  put("base", b.msg());
  put("base.ndx", x);
  dosio::Platform platform;
  const auto r = msgbase::check_base(platform, "base", "base.ndx", "base");
  EXPECT_EQ(r.problems.count(), 200u);  // every header sits at an even block
  const Lines lines = r.problems.lines();
  ASSERT_EQ(lines.size(), msgbase::Problems::kKept + 1);
  EXPECT_EQ(lines.back(), "base: ... and 150 more problems");
}

TEST_F(CheckTest, ATreeIsSearchedForEveryBase) {
  fs::create_directories("root/comp/lang");
  fs::create_directories("root/alt/empty");
  three().write("root/comp/lang/c");
  BaseBuilder{}.add("one\n").write("root/alt/x");
  three().write("root/comp/broken");
  std::string m = three().msg();
  m[896 + kBlocksAt] = 0;
  put("root/comp/broken", m);
  // An index named in capitals still pairs with its message file.
  three().write("root/comp/upper");
  fs::rename("root/comp/upper.ndx", "root/comp/UPPER.NDX");
  put("root/comp/lone.ndx", std::string(16384, '\0'));       // message file gone
  put("root/comp/noindex", BaseBuilder{}.add("z\n").msg());  // looks like a base
  put("root/comp/readme", "not a base at all\n");            // left alone
  // At 300 bytes it is longer than a header block, so its length alone does not rule it out; the
  // repeated letter makes no stored number.
  put("root/alt/batch.bag", std::string(300, 'b'));

  msgscan::Summary s;
  const Lines lines = check_paths({"root"}, s);
  // The lines follow the order of the names in root/comp, so the test relies on the search handing
  // them out in that order.
  EXPECT_EQ(lines, (Lines{
                       "root/comp/broken: message 3 (block 8): block count 0",
                       "root/comp/broken: file length 1152, but the block counts add up to 128 x "
                       "(1 + 6) = 896",
                       "root/comp/lone: index root/comp/lone.ndx without its message file",
                       "root/comp/noindex: index root/comp/noindex.ndx missing",
                   }));
  // The six are c, x, broken, upper, lone and noindex: an index without its message file counts as
  // a base with no messages.
  EXPECT_EQ(s.bases, 6u);
  EXPECT_EQ(s.messages, 1u + 3 + 3 + 3 + 1);
  EXPECT_EQ(s.unsound, 3u);
  EXPECT_EQ(msgscan::summary_line(s), "checked 6 bases, 11 messages: 3 bases with problems");

  msgscan::Summary sound;
  // One start is a directory and the other a message file, which is checked without a walk; both
  // add to the same counts, 3 + 1 messages.
  EXPECT_EQ(check_paths({"root/comp/lang", "root/alt/x"}, sound), Lines{});
  EXPECT_EQ(msgscan::summary_line(sound), "checked 2 bases, 4 messages: all sound");

  msgscan::Summary none;
  // Finding no base prints a line but is not counted as a problem, so the summary stays sound.
  EXPECT_EQ(check_paths({"root/alt/empty"}, none), Lines{"root/alt/empty: no message bases found"});
  EXPECT_TRUE(none.all_sound());
}

// A newsgroup name may hold '*' or '?': its base is checked like any other.
TEST_F(CheckTest, WildcardCharactersInNamesAreNoWildcards) {
  fs::create_directory("root");
  three().write("root/x*motif");
  BaseBuilder{}.add("one\n").write("root/wh?");
  put("root/x", "not a base, and no match for x*motif either\n");
  EXPECT_EQ(problems("root/x*motif"), Lines{});
  msgscan::Summary s;
  EXPECT_EQ(check_paths({"root"}, s), Lines{});
  EXPECT_EQ(s.bases, 2u);
  EXPECT_EQ(s.messages, 4u);
}

// Loops of symbolic links and second names of a directory: every base is
// checked once, under the name reached first.
TEST_F(CheckTest, DirectoriesReachedTwiceAreSearchedOnce) {
  fs::create_directories("root/a");
  BaseBuilder{}.add("x\n").write("root/a/base");
  // The link up leads from a back to root, loop leads from root to itself, and same is a second
  // name for a.
  fs::create_directory_symlink("..", "root/a/up");
  fs::create_directory_symlink(".", "root/loop");
  fs::create_directory_symlink("a", "root/same");
  // From root/a the walk goes through up to root and meets a again there. The count stays at 1
  // because check_path() has marked the starting directory as searched.
  for (const char* start : {"root", "root/a", "root/same"}) {
    msgscan::Summary s;
    EXPECT_EQ(check_paths({start}, s), Lines{}) << start;
    EXPECT_EQ(s.bases, 1u) << start;
    EXPECT_TRUE(s.all_sound()) << start;
  }
}

TEST_F(CheckTest, ATreeTooDeepIsReported) {
  std::string deep = "root";
  // root is at depth 0, so the 33rd d lies at depth 33, one past the limit, while the directories
  // above it are searched.
  for (int i = 0; i < 33; ++i) deep += "/d";
  fs::create_directories(deep);
  msgscan::Summary s;
  EXPECT_EQ(check_paths({"root"}, s),
            (Lines{deep + ": directories nested more than 32 deep; not searched",
                   "root: no message bases found"}));
  EXPECT_FALSE(s.all_sound());
}

TEST(ReadNumber, OnlyWhatTheWriterStoresIsANumber) {
  auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
  // The powers of two reach both ends of the exponent range: 1 has 0x81 and 2147483648 has 0xA0.
  // Zero is a case of its own, four zero bytes. The string from mbf(v) lives to the end of the
  // full expression, so the pointer into it stays valid during the read.
  for (std::uint32_t v : {0u, 1u, 2u, 255u, 4096u, 16777216u, 2147483648u})
    EXPECT_EQ(mbf_read(bytes(mbf(v))), v);
  // The last byte is the exponent: 0x80 and 0xA1 lie one step outside the range that whole 32-bit
  // numbers use, while 1.5 has an exponent within it and fails for its fraction.
  const std::string junk[] = {
      std::string("\x00\x00\x40\x81", 4),  // 1.5
      std::string("\x00\x00\x00\x80", 4),  // 0.5
      std::string("\x00\x00\x00\xA1", 4),  // 2^32
      std::string("\xFF\xFF\xFF\xFF", 4),  // would stop for a key in the converter
      std::string("\x00\x00\x00\x00", 3) + '\x01',
  };
  for (const std::string& j : junk)
    EXPECT_FALSE(mbf_read(bytes(j)).has_value()) << msgbase::hex_bytes(bytes(j), 4);
}

}  // namespace

// A root's Message-ID history is checked with its bases: one that cannot be
// read makes the check fail, one that is missing is no problem.
TEST_F(CheckTest, CheckOfARootTakesInItsHistory) {
  fs::create_directory("root");
  BaseBuilder{}.add("a\n").write("root/base");
  msgscan::Summary ok;
  check_paths({"root"}, ok);
  EXPECT_TRUE(ok.all_sound());
  put("root/HISTORY.DB", std::string(4096, 'x'));
  msgscan::Summary bad;
  const auto lines = check_paths({"root"}, bad);
  EXPECT_FALSE(bad.all_sound());
  EXPECT_EQ(bad.bad_histories, 1u);
  ASSERT_EQ(lines.size(), 1u);
  // rfind() from position 0 tests for a prefix; the reason that follows is worded by the history
  // code and is left open here.
  EXPECT_EQ(lines[0].rfind("root/HISTORY.DB: the Message-ID history is not sound: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(msgscan::summary_line(bad), "checked 1 base, 1 message: a history not sound");
}
