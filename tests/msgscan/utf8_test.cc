// msgscan --utf8: stored text and fields (code page 437) read on a UTF-8 terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/testbase.h"

namespace {

using testrun::BaseBuilder;
using testrun::Result;

// Each test writes a message base named "base", runs the program on it and compares status, output
// and errors exactly. Where bytes matter, the same base is also read without --utf8, so a
// conversion that leaked into the plain output would show.
class MsgscanUtf8 : public ::testing::Test {
 protected:
  static Result run(const std::vector<std::string>& args) {
    return testrun::run(MSGSCAN_PROGRAM, args);
  }
  // Code page 437 letters, box drawing, a tab, a control byte and a last
  // line without its line end.
  static std::string stored() {
    // The literal is split after \xE1 and \x9C because a hex escape takes every hex digit that
    // follows: \xE1e or \x9C5 would be read as one oversized character.
    return "Gr\x81\xE1"
           "e aus K\x94ln \x9C"
           "5\n\xC9\xCD\xBB \xB1\xB2\xDB\n\tx\x01y\xFF\nend";
  }
  // No test names this member; it works through its construction and destruction, once per test,
  // since googletest builds a fresh fixture for each.
  testrun::WorkDir work_;
};

TEST_F(MsgscanUtf8, ShowsTheTextInUtf8AndOnlyWithTheOption) {
  BaseBuilder b;
  b.add({stored(), "ALL", "j@example.org", "Umlauts"});
  b.write("base");
  const Result utf8 = run({"--text", "1", "--utf8", "base"});
  EXPECT_EQ(utf8.status, 0) << utf8.err;
  EXPECT_EQ(utf8.err, "");
  // Tab and \x01 pass through unchanged, \xFF becomes a no-break space, and no line end is added
  // after "end".
  EXPECT_EQ(utf8.out,
            "Gr\u00FC\u00DFe aus K\u00F6ln \u00A35\n"
            "\u2554\u2550\u2557 \u2592\u2593\u2588\n"
            "\tx\x01y\u00A0\n"
            "end");
  const Result raw = run({"--text", "1", "base"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out, stored());
}

TEST_F(MsgscanUtf8, ErrorsAsWithoutTheOption) {
  BaseBuilder b;
  b.add({"one\n", "ALL", "a", "b"});
  b.write("base");
  const Result missing = run({"--text", "2", "--utf8", "base"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "msgscan: base: no message 2\n");
  // --utf8 stands anywhere before the base.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--utf8", "--text", "1", "base"}, {"--text", "1", "--utf8", "--utf8", "base"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one\n");
  }
  const Result no_base = run({"--text", "1", "--utf8"});
  EXPECT_EQ(no_base.status, 2);
  // Only the first line is compared; without a line end, find gives npos and substr keeps the
  // whole text.
  EXPECT_EQ(no_base.err.substr(0, no_base.err.find('\n')),
            "msgscan: --text needs a message number and a base");
  const Result checking = run({"--utf8", "--check", "base"});
  EXPECT_EQ(checking.status, 2);
  EXPECT_EQ(checking.err.substr(0, checking.err.find('\n')),
            "msgscan: --utf8 goes with a listing or --text");
}

// The listing's fields in UTF-8 keep their columns.
TEST_F(MsgscanUtf8, ListsFieldsInUtf8InTheirColumns) {
  BaseBuilder b;
  b.add({"x\n", "ALL", "J\x81rgen M\x81ller",
         "Gr\x81\xE1"
         "e aus K\x94ln"});
  b.add({"y\n", "ALL", "plain", "ascii"});
  b.write("base");
  const Result raw = run({"base"});
  const Result utf8 = run({"--utf8", "base"});
  ASSERT_EQ(utf8.status, 0) << utf8.err;
  // Padding counts characters, not bytes: 13 letters and 14 spaces make 27 columns, though the
  // name takes 15 bytes in UTF-8; then 14 and 18 make 32.
  EXPECT_NE(utf8.out.find("J\u00FCrgen M\u00FCller" + std::string(14, ' ') +
                          "Gr\u00FC\u00DFe aus K\u00F6ln" + std::string(18, ' ') + "2"),
            std::string::npos)
      << utf8.out;
  // The same lines as without the option, but for the converted letters.
  std::string back = utf8.out;
  // The inner loop ends because no replacement byte can form the sequence searched for again.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\u00FC", "\x81"}, {"\u00DF", "\xE1"}, {"\u00F6", "\x94"}})
    for (std::size_t at; (at = back.find(from)) != std::string::npos;)
      back.replace(at, from.size(), to);
  EXPECT_EQ(back, raw.out);
}

}  // namespace
