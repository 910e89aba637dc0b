// msgscan --history as a sysop runs it: the built program on histories the
// history library wrote (whole, empty, left by a killed run, damaged, held
// by a running tosser) in a temporary root.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include "history/history.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using history::History;
using history::Kind;
using testrun::Result;

namespace {

// The tests compare printed UTC dates, so the time is fixed: one day earlier prints as 2027-01-14
// 08:00:00, and 61 seconds later as 2027-01-15 08:01:01.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// GoogleTest builds a new fixture object for each test, so a test starts with its own dir_ and
// sees no history left by another.
class MsgscanHistoryTest : public ::testing::Test {
 protected:
  static Result run(const std::vector<std::string>& args) {
    return testrun::run(MSGSCAN_PROGRAM, args);
  }
  std::string root() const { return dir_.path(); }

  // A history whose oldest entry is an article without Message-ID.
  void write_history(History& h) {
    // The ASSERTs below return from this helper only, not from the test that called it; the
    // killed-run test therefore asks HasFailure() in its child.
    std::vector<std::string> notes;
    ASSERT_EQ(h.open(dosio::posix_disk(), root(), 60, notes).text(), "");
    history::Hasher no_id;
    no_id.add("Subject: no id\n\ntext\n");
    h.add(no_id.key(), Kind::kJunk, kNow - 86400);
    // Lies between the other two in time, so it must show up in the count of 3 but at neither end.
    h.add(history::key_of_message_id("<1994Feb15.102233.12345@news.example.com>"), Kind::kStored,
          kNow);
    h.add(history::key_of_message_id("<newest@example.org>"), Kind::kStored, kNow + 61);
    // The commit puts the entries in the file before any close; the killed-run test finds all 3
    // although close() never ran.
    ASSERT_EQ(h.commit().text(), "");
  }

  testrun::TempDir dir_;
};

TEST_F(MsgscanHistoryTest, ShowsSizeEndsAndSoundness) {
  {
    History h;
    write_history(h);
    // Must come before the run: while a History is open, msgscan reports it as in use by another
    // program.
    ASSERT_EQ(h.close().text(), "");
  }
  const Result r = run({"--history", root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes = std::to_string(fs::file_size(dir_ / "HISTORY.DB"));
  // Hashing the same text again gives the key that write_history() stored, so no hash value has to
  // be written out here.
  history::Hasher no_id;
  no_id.add("Subject: no id\n\ntext\n");
  // 16 hex digits and the closing NUL; %016llx keeps leading zeros.
  char oldest[17], newest[17];
  std::snprintf(oldest, sizeof oldest, "%016llx",
                static_cast<unsigned long long>(no_id.key().hash));
  std::snprintf(
      newest, sizeof newest, "%016llx",
      static_cast<unsigned long long>(history::key_of_message_id("<newest@example.org>").hash));
  EXPECT_EQ(r.out, "History: " + root() + "/HISTORY.DB\n" + "Entries: 3, " + bytes +
                       " bytes in 16 buckets\n"
                       "Oldest: 2027-01-14 08:00:00 UTC  key " +
                       oldest +
                       " (an article without Message-ID)\n"
                       "Newest: 2027-01-15 08:01:01 UTC  key " +
                       newest +
                       " (a Message-ID)\n"
                       "Sound\n");
}

TEST_F(MsgscanHistoryTest, ReadsWhatAKilledRunLeftWithoutChangingIt) {
  const pid_t pid = fork();
  if (pid == 0) {
    History h;
    write_history(h);
    // _exit() runs no destructors, so neither h nor the child's copy of dir_ is torn down, and the
    // parent still has the files to examine. The exit code carries the child's assertion failures
    // across.
    _exit(::testing::Test::HasFailure() ? 1 : 0);  // killed: no close
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A raw wait status of 0 means a normal exit with code 0; a signal or a failed assertion in the
  // child gives another value.
  ASSERT_EQ(status, 0);
  const std::string db = testrun::read_file(dir_ / "HISTORY.DB");
  const Result r = run({"--history", root()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Entries: 3, "), std::string::npos) << r.out;  // committed before the kill
  // Compared inside EXPECT_TRUE so that a mismatch does not dump two binary files into the log.
  EXPECT_TRUE(testrun::read_file(dir_ / "HISTORY.DB") == db);
}

TEST_F(MsgscanHistoryTest, AnEmptyHistoryHasNoEnds) {
  {
    History h;
    std::vector<std::string> notes;
    ASSERT_EQ(h.open(dosio::posix_disk(), root(), 60, notes).text(), "");
    ASSERT_EQ(h.close().text(), "");
  }
  const Result r = run({"--history", root()});
  EXPECT_EQ(r.status, 0);
  // With no entries the Oldest and Newest lines are left out altogether, and the history still
  // counts as sound.
  EXPECT_EQ(r.out, "History: " + root() + "/HISTORY.DB\nEntries: 0, " +
                       std::to_string(fs::file_size(dir_ / "HISTORY.DB")) +
                       " bytes in 16 buckets\nSound\n");
}

// One history goes through the three states in turn, so the order of the steps matters.
TEST_F(MsgscanHistoryTest, AMissingDamagedOrBusyHistoryIsNotSound) {
  const std::string head = "History: " + root() + "/HISTORY.DB\nNot sound: ";
  Result r = run({"--history", root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, head + "missing\n");

  // Stays open across the next run, which is what makes the history busy.
  History h;
  write_history(h);
  r = run({"--history", root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(head + "in use by another program")) << r.out;
  ASSERT_EQ(h.close().text(), "");

  std::string bytes = testrun::read_file(dir_ / "HISTORY.DB");
  bytes[5000] ^= 0x55;  // inside the first bucket
  // Two kinds of damage at once: the report must open with the missing length, not with the
  // changed byte.
  bytes.resize(bytes.size() - 1000);
  testrun::write_file(dir_ / "HISTORY.DB", bytes);
  r = run({"--history", root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(head + "cut short")) << r.out;
  EXPECT_TRUE(testrun::read_file(dir_ / "HISTORY.DB") == bytes);
  EXPECT_EQ(fs::directory_iterator(root())->path().filename(), "HISTORY.DB");
}

TEST_F(MsgscanHistoryTest, APageOfGarbageIsFoundByTheFullCheck) {
  {
    History h;
    std::vector<std::string> notes;
    ASSERT_EQ(h.open(dosio::posix_disk(), root(), 60, notes).text(), "");
    for (int i = 0; i < 20000; ++i) {
      h.add(history::key_of_message_id("<" + std::to_string(i) + "@example.com>"), Kind::kStored,
            kNow);
    }
    ASSERT_EQ(h.close().text(), "");
  }
  // A bucket in the middle of the table: the cheap check at open, which
  // reads only the header, cannot see it; msgscan reads it all.
  std::string bytes = testrun::read_file(dir_ / "HISTORY.DB");
  // Integer division rounds down to a page start about a third of the way in: for 100 pages, 100 /
  // 3 = 33, so byte 4096 * 33 = 135168.
  const std::size_t page = 4096 * (bytes.size() / 4096 / 3);
  // The first 100 bytes of the page and the file length stay as they were, so the length cannot
  // give the damage away.
  for (std::size_t i = page + 100; i < page + 4096; ++i) bytes[i] = '\x7f';
  testrun::write_file(dir_ / "HISTORY.DB", bytes);
  const Result r = run({"--history", root()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Not sound: "), std::string::npos) << r.out;
}

TEST_F(MsgscanHistoryTest, WantsExactlyOneRoot) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--history"}, {"--history", "a", "b"}}) {
    // Neither a nor b exists; the wrong number of arguments must be reported as a usage error,
    // status 2, while an unsound history gives 1.
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("msgscan: --history needs one root directory\n")) << r.err;
  }
}

}  // namespace
