// msgscan --text N --utf8: stored text (code page 437) read on a UTF-8 terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/testbase.h"

namespace {

using testrun::BaseBuilder;
using testrun::Result;

class MsgscanUtf8 : public ::testing::Test {
 protected:
  static Result run(const std::vector<std::string>& args) {
    return testrun::run(MSGSCAN_PROGRAM, args);
  }
  // Code page 437 letters, box drawing, a tab, a control byte and a last
  // line without its line end.
  static std::string stored() {
    return "Gr\x81\xE1"
           "e aus K\x94ln \x9C"
           "5\n\xC9\xCD\xBB \xB1\xB2\xDB\n\tx\x01y\xFF\nend";
  }
  testrun::WorkDir work_;
};

TEST_F(MsgscanUtf8, ShowsTheTextInUtf8AndOnlyWithTheOption) {
  BaseBuilder b;
  b.add({stored(), "ALL", "j@example.org", "Umlauts"});
  b.write("base");
  const Result utf8 = run({"--text", "1", "--utf8", "base"});
  EXPECT_EQ(utf8.status, 0) << utf8.err;
  EXPECT_EQ(utf8.err, "");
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
  const std::vector<std::string> wrong[] = {
      {"--text", "1", "--utf8"},
      {"--text", "--utf8", "1", "base"},
      {"--text", "1", "base", "--utf8"},
      {"--text", "1", "--utf8", "--utf8", "base"},
  };
  for (const auto& args : wrong) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[1] << " " << args[2];
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "msgscan: --text needs a message number and a base");
  }
  const Result first = run({"--utf8", "--text", "1", "base"});
  EXPECT_EQ(first.status, 2);
  EXPECT_EQ(first.err.substr(0, first.err.find('\n')), "msgscan: unknown option --utf8");
}

}  // namespace
