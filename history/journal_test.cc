// The journal on real files: records read back as written, also from a
// process killed right after appending; torn and garbage pieces dropped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "history/history.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using history::Journal;
using history::JournalRecord;
using history::Kind;

namespace {

std::vector<JournalRecord> samples() {
  history::Hasher no_id;
  no_id.add("Subject: x\n\ntext\n");
  return {
      {history::key_of_message_id("<1994Feb15.102233.12345@news.example.com>"), Kind::kStored,
       "NEWS/comp/lang/c", 1, 256, true},
      {history::key_of_message_id("<odd id\nwith J 0 line feed and blanks>"), Kind::kJunk,
       "NEWS/junk", 4294967295u, 9'000'000'000, false},
      {no_id.key(), Kind::kStored, "NEWS/alt/test", 7, 0, true},
  };
}

class JournalTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "HISTORY.JNL"; }
  std::vector<JournalRecord> reopen() {
    Journal j;
    EXPECT_EQ(j.open(dir_.path()), "");
    torn_ = j.torn_bytes();
    return j.records();
  }

  testrun::TempDir dir_;
  std::uint64_t torn_ = 0;
};

TEST_F(JournalTest, RecordsAppendedByAKilledProcessReadBackWhole) {
  const pid_t pid = fork();
  if (pid == 0) {
    Journal j;
    if (!j.open(dir_.path()).empty()) _exit(1);
    for (const JournalRecord& r : samples()) {
      if (!j.append(r)) _exit(2);
    }
    _exit(0);  // no destructor, no close: as a kill leaves it
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(reopen(), samples());
  EXPECT_EQ(torn_, 0u);
  for (const JournalRecord& r : samples()) {
    JournalRecord back;
    EXPECT_TRUE(history::decode_record(history::encode_record(r), back));
    EXPECT_EQ(back, r);
  }
}

// A kill in the middle of copying a record leaves part of it (in any
// order of its bytes): the list ends before it, and appends go on there.
TEST_F(JournalTest, ARecordCutByAKillEndsTheList) {
  {
    Journal j;
    ASSERT_EQ(j.open(dir_.path()), "");
    for (const JournalRecord& r : samples()) ASSERT_TRUE(j.append(r));
  }
  const std::string bytes = testrun::read_file(path());
  const std::size_t end = bytes.find('\0', 16);
  const std::size_t last = end - history::encode_record(samples().back()).size();
  const std::vector<JournalRecord> all = samples();
  const std::vector<JournalRecord> first_two(all.begin(), all.begin() + 2);
  for (std::size_t cut : {last + 1, last + 20, end - 1}) {
    std::string torn = bytes;
    std::fill(torn.begin() + static_cast<std::ptrdiff_t>(cut),
              torn.begin() + static_cast<std::ptrdiff_t>(end), '\0');
    testrun::write_file(path(), torn);
    EXPECT_EQ(reopen(), first_two) << cut;
    EXPECT_EQ(torn_, cut - last) << cut;
  }
  std::string scrambled = bytes;
  scrambled[last + 30] ^= 1;  // copied out of order: a byte in the middle still old
  testrun::write_file(path(), scrambled);
  EXPECT_EQ(reopen().size(), 2u);
  {
    Journal j;
    ASSERT_EQ(j.open(dir_.path()), "");
    ASSERT_TRUE(j.append(samples()[0]));
  }
  EXPECT_EQ(reopen(), (std::vector<JournalRecord>{samples()[0], samples()[1], samples()[0]}));
  EXPECT_EQ(torn_, 0u);
}

// A journal as an older gleaner appended it, line after line, with no mark.
TEST_F(JournalTest, AnUnmarkedJournalIsReadRecordByRecord) {
  std::string whole;
  for (const JournalRecord& r : samples()) whole += history::encode_record(r);
  const std::size_t last = whole.size() - history::encode_record(samples().back()).size();
  // Every cut inside the last record drops it alone.
  for (std::size_t cut = last + 1; cut < whole.size(); ++cut) {
    testrun::write_file(path(), whole.substr(0, cut));
    const std::vector<JournalRecord> got = reopen();
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(torn_, cut - last) << cut;
  }
  // A flipped byte or garbage in the middle loses that record only.
  std::string flipped = whole;
  flipped[10] ^= 1;
  testrun::write_file(path(), flipped);
  std::vector<JournalRecord> got = reopen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], samples()[1]);
  const std::string first = history::encode_record(samples()[0]);
  testrun::write_file(path(),
                      first + std::string("J 0 \0\0\0garbage J", 17) + whole.substr(first.size()));
  got = reopen();
  EXPECT_EQ(got, samples());
  EXPECT_EQ(torn_, 17u);
}

// A journal of the format before (records checked by CRC-32; epoch 0 takes
// the text alone) is read, then begun anew in this one with the records
// found: a second crash before they are dealt with finds them again.
TEST_F(JournalTest, AJournalOfTheFormatBeforeIsReadAndKept) {
  std::string old = std::string("GLNJRNL1") + std::string(8, '\0');
  for (const JournalRecord& r : samples()) old += history::encode_record(r);
  old += '\0';
  testrun::write_file(path(), old);
  EXPECT_EQ(reopen(), samples());
  EXPECT_EQ(testrun::read_file(path()).substr(0, 8), "GLNJRNL2");
  EXPECT_EQ(reopen(), samples());
  EXPECT_EQ(torn_, 0u);
}

// Records from before a clear stay in the file; a new record that ends just
// where an old one begins must not bring it back.
TEST_F(JournalTest, RecordsFromBeforeAClearNeverComeBack) {
  const JournalRecord r = samples()[2];  // all of the same length below
  Journal j;
  ASSERT_EQ(j.open(dir_.path()), "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j.append(r));
  ASSERT_TRUE(j.clear());
  ASSERT_TRUE(j.append(r));
  j.close();
  EXPECT_EQ(reopen(), std::vector<JournalRecord>{r});
}

TEST_F(JournalTest, ClearEmptiesTheFileButNotWhatWasFoundAtOpen) {
  Journal j;
  ASSERT_EQ(j.open(dir_.path()), "");
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_TRUE(j.records().empty());
  for (const JournalRecord& r : samples()) ASSERT_TRUE(j.append(r));
  ASSERT_TRUE(j.clear());
  EXPECT_EQ(reopen(), std::vector<JournalRecord>{});
  ASSERT_TRUE(j.append(samples()[2]));
  j.close();
  Journal again;
  ASSERT_EQ(again.open(dir_.path()), "");
  EXPECT_EQ(again.records(), std::vector<JournalRecord>{samples()[2]});
  ASSERT_TRUE(again.clear());
  EXPECT_EQ(again.records().size(), 1u);  // the list of the crash stays for the repair
}

TEST_F(JournalTest, ARecordThatCouldNotBeReadBackIsRefused) {
  Journal j;
  ASSERT_EQ(j.open(dir_.path()), "");
  for (const char* base : {"", "NEWS/with blank", "NEWS/line\nfeed"}) {
    JournalRecord r = samples()[0];
    r.base = base;
    errno = 0;
    EXPECT_FALSE(j.append(r)) << base;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(reopen(), std::vector<JournalRecord>{});
}

TEST(JournalOpen, FailsWithTheReasonWhenTheRootIsMissing) {
  Journal j;
  const std::string err = j.open("/nonexistent/root");
  EXPECT_EQ(err, "cannot open /nonexistent/root/HISTORY.JNL: No such file or directory");
  EXPECT_FALSE(j.append(samples()[0]));
}

}  // namespace
