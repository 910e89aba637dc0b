#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"
#include "tests/support/mbfbytes.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using testrun::read_file;

using testrun::mbf;
using testrun::num;

class MsgBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_globals();
    dosio::set_dos_root("");
    std::freopen("/dev/null", "r", stdin);  // key waits return at once
  }
  void TearDown() override { reset_globals(); }

  // Creates the base "base" and returns the statistics line of every later open.
  void create() {
    ASSERT_EQ(newpcbmsg("base"), 0);
    newpcbndx("base", 4);
  }

  // Appends one message whose text is `text`, the way the tosser does.
  void append(const std::string& text) {
    echo_fname = "base";
    m_date = "02-15-94";
    m_time = "10:22";
    m_to = "ALL";
    m_from = "someone@example.com";
    m_subject = "A subject";
    ASSERT_EQ(pcbopen(), 0);
    pcbhdr();
    pcbundx();
    pcbtext(text.data(), text.size());
    const std::size_t blocks = (text.size() + 127) / 128;
    const std::string pad(blocks * 128 - text.size(), ' ');
    pcbtext(pad.data(), pad.size());
    pcbdone(static_cast<std::uint8_t>(blocks + 1));
  }

  // Every invariant of a base: lengths, consecutive numbers, index entries.
  static void expect_sound(const std::string& name) {
    const std::string m = read_file(name), x = read_file(name + ".ndx");
    ASSERT_EQ(m.size() % 128, 0u);
    const std::uint32_t high = num(m, 0), low = num(m, 4), active = num(m, 8);
    std::size_t pos = 128;
    std::uint32_t expect_num = low + 1, count = 0;
    while (pos < m.size()) {
      ASSERT_EQ(static_cast<std::uint8_t>(m[pos + 120]), 225) << "at " << pos;
      ASSERT_EQ(num(m, pos + 1), expect_num) << "at " << pos;
      const auto blocks = static_cast<std::uint8_t>(m[pos + 9]);
      ASSERT_GE(blocks, 1) << "at " << pos;
      const std::size_t entry = 4 * (expect_num - low);
      ASSERT_LE(entry + 4, x.size());
      EXPECT_EQ(num(x, entry), pos / 128 + 1) << "message " << expect_num;
      pos += 128u * blocks;
      ++expect_num;
      ++count;
    }
    EXPECT_EQ(pos, m.size());
    EXPECT_EQ(high, expect_num - 1);
    EXPECT_EQ(active, count);
  }

  testrun::WorkDir work_;
};

}  // namespace

TEST_F(MsgBaseTest, NewBaseLayout) {
  create();
  const std::string m = read_file("base");
  EXPECT_EQ(m, std::string(16, '\0') + std::string(112, ' '));
  EXPECT_EQ(read_file("base.ndx"), std::string(16384, '\0'));
  newpcbndx("other", 0);
  EXPECT_EQ(fs::file_size("other.ndx"), 0u);
  // An index made anew over an old one holds only zero entries.
  std::ofstream("base.ndx", std::ios::binary) << "garbage";
  newpcbndx("base", 1);
  EXPECT_EQ(read_file("base.ndx"), std::string(4096, '\0'));
}

TEST_F(MsgBaseTest, CreationFailureWaitsAndReturnsOne) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(newpcbmsg("nodir/base"), 1);
  newpcbndx("nodir/base", 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR CREATING FILE nodir/base, press any key...\n"
            "ERROR CREATING FILE nodir/base.ndx, press any key...\n");
  EXPECT_FALSE(fs::exists("nodir"));
}

TEST_F(MsgBaseTest, FirstAndSecondMessageBytes) {
  create();
  testing::internal::CaptureStdout();
  append(std::string(300, 'x'));
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line,
            "base                                     High:     0 Low:     0 Active:     0\n");
  EXPECT_EQ(m_start_byte, 128);
  EXPECT_EQ(m_blocks_byte, 137);
  EXPECT_EQ(m_text_byte, 256);

  std::string m = read_file("base");
  ASSERT_EQ(m.size(), 640u);
  EXPECT_EQ(m.substr(0, 12), std::string("\x00\x00\x00\x81\x00\x00\x00\x00\x00\x00\x00\x81", 12));
  const std::string hdr = m.substr(128, 128);
  std::string expect;
  expect += ' ';
  expect += mbf(1);
  expect += std::string(4, '\0');
  expect += '\x04';
  expect +=
      "02-15-94"
      "10:22"
      "ALL                      ";
  expect += std::string(4, '\0');
  expect += "00:00 ";
  expect +=
      "someone@example.com      "
      "A subject                ";
  expect += std::string(12, ' ');
  expect += '\xE1';
  expect += std::string(7, ' ');
  EXPECT_EQ(hdr, expect);
  EXPECT_EQ(m.substr(256, 300), std::string(300, 'x'));
  EXPECT_EQ(m.substr(556), std::string(84, ' '));
  std::string x = read_file("base.ndx");
  EXPECT_EQ(x.substr(4, 4), std::string("\x00\x00\x00\x82", 4));
  EXPECT_EQ(x.find_first_not_of('\0', 8), std::string::npos);
  EXPECT_EQ(x.substr(0, 4), std::string(4, '\0'));

  testing::internal::CaptureStdout();
  append(std::string(256, 'y'));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("High:     1 Low:     0 Active:     1"),
            std::string::npos);
  EXPECT_EQ(m_start_byte, 640);
  x = read_file("base.ndx");
  EXPECT_EQ(x.substr(8, 4), std::string("\x00\x00\x40\x83", 4));  // block 6
  m = read_file("base");
  EXPECT_EQ(m.size(), 640u + 128 + 256);
  EXPECT_EQ(m[640 + 9], 3);
  expect_sound("base");
}

TEST_F(MsgBaseTest, LowestNumberPlacesTheEntryAndStaysUnchanged) {
  for (std::uint32_t low : {1u, 5u}) {
    create();
    // Highest and lowest set as another program might have left them.
    std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << mbf(low) << mbf(low);
    f.close();
    base_close_all();  // changed behind the open base's back
    testing::internal::CaptureStdout();
    append("\xE3");
    testing::internal::GetCapturedStdout();
    const std::string m = read_file("base"), x = read_file("base.ndx");
    EXPECT_EQ(m.substr(4, 4), mbf(low));
    EXPECT_EQ(num(m, 0), low + 1);
    EXPECT_EQ(x.substr(4, 4), mbf(2)) << low;  // entry (low+1) - low = 1
    EXPECT_EQ(x.substr(0, 4), std::string(4, '\0')) << low;
  }
}

TEST_F(MsgBaseTest, HighestAndActiveCountOn) {
  create();
  std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
  f << mbf(10) << mbf(0) << mbf(7);
  f.close();
  base_close_all();  // changed behind the open base's back
  testing::internal::CaptureStdout();
  append("\xE3");
  testing::internal::GetCapturedStdout();
  const std::string m = read_file("base");
  EXPECT_EQ(num(m, 0), 11u);
  EXPECT_EQ(num(m, 8), 8u);
  EXPECT_EQ(num(m, 129), 11u);
}

TEST_F(MsgBaseTest, IndexGrowsPastItsInitialSize) {
  create();
  std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
  f << mbf(4095) << mbf(0) << mbf(4095);
  f.close();
  base_close_all();  // changed behind the open base's back
  testing::internal::CaptureStdout();
  append("\xE3");
  testing::internal::GetCapturedStdout();
  const std::string x = read_file("base.ndx");
  ASSERT_EQ(x.size(), 16388u);  // message 4,096 has the entry at byte 16,384
  EXPECT_EQ(x.substr(16384, 4), mbf(2));
  // An entry far beyond the end leaves zero entries between.
  f.open("base", std::ios::in | std::ios::out | std::ios::binary);
  f << mbf(5000);
  f.close();
  base_close_all();  // changed behind the open base's back
  testing::internal::CaptureStdout();
  append("\xE3");
  testing::internal::GetCapturedStdout();
  const std::string y = read_file("base.ndx");
  ASSERT_EQ(y.size(), 5002u * 4);  // message 5,001
  EXPECT_EQ(y.substr(16388, 5001 * 4 - 16388), std::string(5001 * 4 - 16388, '\0'));
  EXPECT_NE(y.substr(5001 * 4), std::string(4, '\0'));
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
    if (std::string(c.setup) == "short") {
      std::ofstream("base", std::ios::binary) << "short";
      newpcbndx("base", 1);
    }
    echo_fname = "base";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pcbopen(), 1) << c.setup;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(msg_base, nullptr);
  }
  EXPECT_EQ(read_file("base"), "short");  // nothing appended to a file that is no base
}

TEST_F(MsgBaseTest, StatisticsLineWidths) {
  const std::string names[] = {std::string(40, 'a'), std::string(42, 'b')};
  for (const std::string& n : names) {
    ASSERT_EQ(newpcbmsg(n), 0);
    newpcbndx(n, 1);
    echo_fname = n;
    testing::internal::CaptureStdout();
    ASSERT_EQ(pcbopen(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              n + " High:     0 Low:     0 Active:     0\n");
  }
}

TEST_F(MsgBaseTest, IndexSeekBeforeTheStartEndsTheProgramAndUndoes) {
  create();
  std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
  f << mbf(6) << mbf(10) << mbf(6);
  f.close();
  base_close_all();  // changed behind the open base's back
  const std::string before = read_file("base");
  EXPECT_EXIT(
      {
        echo_fname = "base";
        if (pcbopen() == 0) {
          pcbhdr();
          pcbundx();
        }
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file("base"), before);  // the begun header is taken back
}

TEST_F(MsgBaseTest, IndexSeekFailureLines) {
  create();
  std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
  f << mbf(6) << mbf(10) << mbf(6);
  f.close();
  base_close_all();  // changed behind the open base's back
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen("out.txt", "w", stdout);
    echo_fname = "base";
    if (pcbopen() == 0) {
      pcbhdr();
      pcbundx();
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string out = read_file("out.txt");
  EXPECT_NE(out.find("Error in PCBUNDX index file seek\nmsg_offset = -3 block_offset = -12\n"),
            std::string::npos)
      << out;
}

TEST_F(MsgBaseTest, FiveThousandMessagesStaySound) {
  create();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5000; ++i)
    append(std::string(static_cast<std::size_t>(i * 37 % 700 + 1), 'z'));
  testing::internal::GetCapturedStdout();
  expect_sound("base");
  EXPECT_EQ(num(read_file("base"), 0), 5000u);
  EXPECT_EQ(fs::file_size("base.ndx"), 16384u + (5000 - 4095) * 4);
}
