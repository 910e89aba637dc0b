#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "msgbase/base.h"
#include "msgbase/mbf.h"
#include "msgscan/check.h"
#include "tests/support/mbfbytes.h"
#include "tests/support/run.h"
#include "tests/support/testbase.h"

namespace fs = std::filesystem;

namespace {

using testrun::mbf;
using testrun::num;
using testrun::read_file;

class MsgBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dosio::set_dos_root("");
    std::freopen("/dev/null", "r", stdin);  // key waits return at once
  }
  void TearDown() override { dosio::testing::fail_nth_write(0, 0); }

  void create(const std::string& name = "base") {
    msgbase::Failure f;
    ASSERT_EQ(msgbase::newpcbmsg(name, console_, f), 0);
    ASSERT_EQ(msgbase::newpcbndx(name, 4, console_, f), 0);
  }

  // Appends one message whose text is `text`, the way the tosser does;
  // false when a write failed (the base is then as before).
  bool append(const std::string& text, msgbase::BaseTable& table, std::string* out = nullptr) {
    msgbase::Message m;
    m.date = "02-15-94";
    m.time = "10:22";
    m.to = "ALL";
    m.from = "someone@example.com";
    m.subject = "A subject";
    msgbase::Base* b = nullptr;
    std::string why;
    msgbase::Failure failure;
    testing::internal::CaptureStdout();
    const auto r = msgbase::pcbopen("base", table, console_, b, why, failure);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    EXPECT_EQ(r, msgbase::OpenResult::kOpen) << why;
    if (r != msgbase::OpenResult::kOpen) return false;
    last_ = msgbase::pcbhdr(*b, m, buffer_);
    EXPECT_TRUE(msgbase::pcbundx(*b, last_, failure));
    buffer_.append(text.data(), text.size());
    const std::size_t blocks = (text.size() + 127) / 128;
    buffer_.append(blocks * 128 - text.size(), ' ');
    return msgbase::pcbdone(*b, table, last_, buffer_, static_cast<std::uint8_t>(blocks + 1),
                            failure);
  }
  bool append(const std::string& text) { return append(text, table_); }

  // What opening the base says: the result, and the line printed.
  msgbase::OpenResult open(std::string& why, std::string* printed = nullptr) {
    msgbase::BaseTable fresh;
    msgbase::Base* b = nullptr;
    msgbase::Failure failure;
    testing::internal::CaptureStdout();
    const auto r = msgbase::pcbopen("base", fresh, console_, b, why, failure);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return r;
  }

  static std::string problems(const std::string& name = "base") {
    const auto r = msgscan::check_base(name, name + ".ndx", name);
    std::string out;
    for (const auto& l : r.problems.lines()) out += l + "\n";
    return out;
  }

  Console console_;
  msgbase::BaseTable table_;
  msgbase::MessageBuffer buffer_;
  msgbase::Append last_;
  testrun::WorkDir work_;
};

}  // namespace

TEST_F(MsgBaseTest, NewBaseLayout) {
  create();
  EXPECT_EQ(read_file("base"), std::string(16, '\0') + std::string(112, ' '));
  EXPECT_EQ(read_file("base.ndx"), std::string(16384, '\0'));
  msgbase::Failure f;
  EXPECT_EQ(msgbase::newpcbndx("other", 0, console_, f), 0);
  EXPECT_EQ(fs::file_size("other.ndx"), 0u);
  // An index made anew over an old one holds only zero entries.
  std::ofstream("base.ndx", std::ios::binary) << "garbage";
  EXPECT_EQ(msgbase::newpcbndx("base", 1, console_, f), 0);
  EXPECT_EQ(read_file("base.ndx"), std::string(4096, '\0'));
}

TEST_F(MsgBaseTest, CreationFailureWaitsAndReturnsOne) {
  msgbase::Failure f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(msgbase::newpcbmsg("nodir/base", console_, f), 1);
  EXPECT_EQ(msgbase::newpcbndx("nodir/base", 4, console_, f), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR CREATING FILE nodir/base, press any key...\n"
            "ERROR CREATING FILE nodir/base.ndx, press any key...\n");
  EXPECT_FALSE(fs::exists("nodir"));
}

TEST_F(MsgBaseTest, FirstAndSecondMessageBytes) {
  create();
  std::string line;
  ASSERT_TRUE(append(std::string(300, 'x'), table_, &line));
  EXPECT_EQ(line,
            "base                                     High:     0 Low:     0 Active:     0\n");
  EXPECT_EQ(last_.m_start_byte, 128);

  std::string m = read_file("base");
  ASSERT_EQ(m.size(), 640u);
  EXPECT_EQ(m.substr(0, 12), std::string("\x00\x00\x00\x81\x00\x00\x00\x00\x00\x00\x00\x81", 12));
  std::string expect = " " + mbf(1) + std::string(4, '\0') + '\x04' + "02-15-94" + "10:22" +
                       "ALL                      " + std::string(4, '\0') + "00:00 " +
                       "someone@example.com      " + "A subject                " +
                       std::string(12, ' ') + '\xE1' + std::string(7, ' ');
  EXPECT_EQ(m.substr(128, 128), expect);
  EXPECT_EQ(m.substr(256, 300), std::string(300, 'x'));
  EXPECT_EQ(m.substr(556), std::string(84, ' '));
  std::string x = read_file("base.ndx");
  EXPECT_EQ(x.substr(4, 4), std::string("\x00\x00\x00\x82", 4));
  EXPECT_EQ(x.find_first_not_of('\0', 8), std::string::npos);
  EXPECT_EQ(x.substr(0, 4), std::string(4, '\0'));

  ASSERT_TRUE(append(std::string(256, 'y'), table_, &line));
  EXPECT_NE(line.find("High:     1 Low:     0 Active:     1"), std::string::npos);
  EXPECT_EQ(last_.m_start_byte, 640);
  x = read_file("base.ndx");
  EXPECT_EQ(x.substr(8, 4), std::string("\x00\x00\x40\x83", 4));  // block 6
  m = read_file("base");
  EXPECT_EQ(m.size(), 640u + 128 + 256);
  EXPECT_EQ(m[640 + 9], 3);
  EXPECT_EQ(problems(), "");
}

TEST_F(MsgBaseTest, LowestNumberPlacesTheEntryAndStaysUnchanged) {
  for (std::uint32_t low : {1u, 5u}) {
    testrun::BaseBuilder(low).add("one\n").write("base");
    msgbase::BaseTable table;
    ASSERT_TRUE(append("\xE3", table));
    const std::string m = read_file("base"), x = read_file("base.ndx");
    EXPECT_EQ(m.substr(4, 4), mbf(low));
    EXPECT_EQ(num(m, 0), low + 2);
    EXPECT_EQ(x.substr(8, 4), mbf(4)) << low;  // entry (low+2) - low = 2, at block 4
    EXPECT_EQ(problems(), "") << low;
  }
}

TEST_F(MsgBaseTest, ActiveCountCarriesOnFromWhatIsStored) {
  testrun::BaseBuilder builder;
  for (int i = 0; i < 10; ++i) builder.add("text\n");
  builder.write("base");
  // Three messages deleted on the board: the active count says 7.
  std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(8);
  f << mbf(7);
  f.close();
  ASSERT_TRUE(append("\xE3"));
  const std::string m = read_file("base");
  EXPECT_EQ(num(m, 0), 11u);
  EXPECT_EQ(num(m, 8), 8u);
  EXPECT_EQ(num(m, last_.m_start_byte + 1), 11u);
}

TEST_F(MsgBaseTest, IndexGrowsPastItsInitialSize) {
  testrun::BaseBuilder builder;
  for (int i = 0; i < 4095; ++i) builder.add("x\n");
  builder.write("base");
  ASSERT_EQ(fs::file_size("base.ndx"), 16384u);
  ASSERT_TRUE(append("\xE3"));
  const std::string x = read_file("base.ndx");
  ASSERT_EQ(x.size(), 16388u);  // message 4,096 has the entry at byte 16,384
  EXPECT_EQ(x.substr(16384, 4), mbf(static_cast<std::uint32_t>(last_.m_start_byte / 128 + 1)));
  ASSERT_TRUE(append("\xE3"));
  EXPECT_EQ(fs::file_size("base.ndx"), 16392u);
  EXPECT_EQ(problems(), "");
}

TEST_F(MsgBaseTest, OpenFailures) {
  struct Case {
    const char* setup;  // which files exist
    const char* line;
    const char* err;
  } cases[] = {
      {"none", "Error opening base = 2\n", ": No such file or directory\n"},
      {"msg", "Error opening base.ndx = 2\n", ": No such file or directory\n"},
      {"short", "Error opening base = 22\n", ": file too short to be a message base\n"},
  };
  for (const auto& c : cases) {
    fs::remove("base");
    fs::remove("base.ndx");
    if (std::string(c.setup) == "msg") create(), fs::remove("base.ndx");
    if (std::string(c.setup) == "short") std::ofstream("base", std::ios::binary) << "short";
    std::string why, printed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(why, &printed), msgbase::OpenResult::kOpenError) << c.setup;
    EXPECT_EQ(printed, c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  EXPECT_EQ(read_file("base"), "short");  // nothing appended to a file that is no base
}

TEST_F(MsgBaseTest, StatisticsLineWidths) {
  for (const std::string& n : {std::string(40, 'a'), std::string(42, 'b')}) {
    create(n);
    msgbase::Base* b = nullptr;
    std::string why;
    msgbase::Failure failure;
    testing::internal::CaptureStdout();
    ASSERT_EQ(msgbase::pcbopen(n, table_, console_, b, why, failure), msgbase::OpenResult::kOpen);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              n + " High:     0 Low:     0 Active:     0\n");
  }
}

// What a kill can leave of an append (message, index entry, numbers, in
// that order) is completed or removed when the base is opened next.
TEST_F(MsgBaseTest, AppendCutOffIsRepairedAtOpen) {
  testrun::BaseBuilder two;
  two.add("first\n").add("second\n");
  testrun::BaseBuilder three = two;
  three.add(std::string(300, 'c') + "\n");
  const std::string msg2 = two.msg(), ndx2 = two.ndx();
  const std::string msg3 = three.msg(), ndx3 = three.ndx();
  // The base of three messages with the header block of the base of two.
  const std::string tail = msg3.substr(msg2.size());
  const std::string uncounted = msg2.substr(0, 128) + msg3.substr(128);
  struct Case {
    const char* what;
    std::string msg, ndx;
    std::uint32_t high;      // after the repair
    std::string line_start;  // of the line printed
  } cases[] = {
      {"whole message, no entry, no numbers", uncounted, ndx2, 3,
       "Repaired base: message 3, cut off before it was counted, completed"},
      {"whole message and entry, no numbers", uncounted, ndx3, 3,
       "Repaired base: message 3, cut off before it was counted, completed"},
      {"half a message", msg2 + tail.substr(0, 200), ndx2, 2,
       "Repaired base: 200 bytes of an unfinished message removed"},
      {"header only", msg2 + tail.substr(0, 128), ndx2, 2,
       "Repaired base: 128 bytes of an unfinished message removed"},
      {"a few bytes", msg2 + tail.substr(0, 5), ndx2, 2,
       "Repaired base: 5 bytes of an unfinished message removed"},
  };
  for (const auto& c : cases) {
    testrun::write_file("base", c.msg);
    testrun::write_file("base.ndx", c.ndx);
    std::string why, printed;
    ASSERT_EQ(open(why, &printed), msgbase::OpenResult::kOpen) << c.what << ": " << why;
    EXPECT_EQ(printed.substr(0, printed.find('\n')), c.line_start) << c.what;
    EXPECT_EQ(problems(), "") << c.what;
    EXPECT_EQ(num(read_file("base"), 0), c.high) << c.what;
    // Opened again, it is sound and says nothing more.
    ASSERT_EQ(open(why, &printed), msgbase::OpenResult::kOpen);
    EXPECT_EQ(printed.find("Repaired"), std::string::npos) << c.what;
  }
}

// A base whose numbers or index cannot be trusted is left as it is.
TEST_F(MsgBaseTest, UntrustedBasesAreLeftAlone) {
  testrun::BaseBuilder two;
  two.add("first\n").add("second\n");
  const std::string msg = two.msg(), ndx = two.ndx();
  const auto with_numbers = [&](const std::string& numbers) {
    return numbers + msg.substr(numbers.size());
  };
  struct Case {
    const char* what;
    std::string msg, ndx, why;
  } cases[] = {
      {"highest unreadable", with_numbers(std::string("\0\0\0\xFF", 4)), ndx,
       "its highest number cannot be read"},
      {"highest beyond counting", with_numbers(mbf(20000000)), ndx,
       "its highest number 20000000 is beyond what the base can count"},
      {"highest below lowest", with_numbers(mbf(2) + mbf(5)), ndx,
       "its highest number 2 lies below its lowest number 5"},
      {"entry of the highest wrong", msg, ndx.substr(0, 8) + mbf(2) + ndx.substr(12),
       "the index entry of its highest number 2 does not lead to that message"},
      {"index too short", msg, ndx.substr(0, 8), "the index has no entry for its highest number 2"},
      {"shorter than a block", msg.substr(0, 100), ndx,
       "the file is shorter than its header block"},
  };
  for (const auto& c : cases) {
    testrun::write_file("base", c.msg);
    testrun::write_file("base.ndx", c.ndx);
    std::string why;
    EXPECT_EQ(open(why), msgbase::OpenResult::kUntrusted) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    EXPECT_EQ(read_file("base"), c.msg) << c.what;
    EXPECT_EQ(read_file("base.ndx"), c.ndx) << c.what;
  }
}

// Another program appending to an open base (the board, when a caller
// posts) is noticed before our next append, mapped pages or not.
TEST_F(MsgBaseTest, ChangesByOthersAreNoticed) {
  create();
  msgbase::BaseTable board;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(append("ours " + std::to_string(i) + "\n"));
    if (i % 3 == 1) {
      ASSERT_TRUE(append("the board's " + std::to_string(i) + "\n", board));
    }
  }
  EXPECT_EQ(problems(), "");
  EXPECT_EQ(num(read_file("base"), 0), 16u);
  EXPECT_EQ(num(read_file("base"), 8), 16u);
}

// A write that fails at any point of an append (a full disk) leaves the
// base as it was before. A base with mapped pages writes only its message.
TEST_F(MsgBaseTest, FailedWriteLeavesTheBaseAsBefore) {
  for (long nth = 1; nth <= 3; ++nth) {
    for (int before : {1, 5}) {  // unmapped, and with mapped pages
      if (before == 5 && nth > 1) continue;
      fs::remove("base");
      create();
      msgbase::BaseTable table;
      for (int i = 0; i < before; ++i) ASSERT_TRUE(append("x\n", table));
      const std::string msg = read_file("base"), ndx = read_file("base.ndx");
      dosio::testing::fail_nth_write(nth, ENOSPC);
      EXPECT_FALSE(append(std::string(5000, 'y'), table)) << nth << " " << before;
      dosio::testing::fail_nth_write(0, 0);
      EXPECT_EQ(read_file("base"), msg) << nth << " " << before;
      EXPECT_EQ(read_file("base.ndx"), ndx) << nth << " " << before;
      ASSERT_TRUE(append("z\n", table));
      EXPECT_EQ(problems(), "") << nth << " " << before;
    }
  }
}

TEST_F(MsgBaseTest, CutBackTakesBackWholeMessages) {
  create();
  ASSERT_TRUE(append("kept\n"));
  const std::string msg = read_file("base"), ndx = read_file("base.ndx");
  msgbase::Base* b = table_.find(dosio::host_path("base"));
  ASSERT_NE(b, nullptr);
  const msgbase::Mark m = msgbase::mark(*b);
  ASSERT_TRUE(append(std::string(30000, 'a')));
  ASSERT_TRUE(append(std::string(300, 'b')));
  b = table_.find(dosio::host_path("base"));
  ASSERT_TRUE(msgbase::cut_back(*b, m, true));
  EXPECT_EQ(read_file("base"), msg);
  EXPECT_EQ(read_file("base.ndx"), ndx);
}

TEST_F(MsgBaseTest, FiveThousandMessagesStaySound) {
  create();
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(append(std::string(static_cast<std::size_t>(i * 37 % 700 + 1), 'z')));
  EXPECT_EQ(problems(), "");
  EXPECT_EQ(num(read_file("base"), 0), 5000u);
  EXPECT_EQ(fs::file_size("base.ndx"), 16384u + (5000 - 4095) * 4);
}
