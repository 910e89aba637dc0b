// The journal of an older gleaner, as a newer one reads it: every format
// it was written in, records cut by a crash or damaged dropped.
#include "history/journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "history/bytes.h"
#include "tests/support/run.h"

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

class OldJournalTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "HISTORY.JNL"; }
  std::vector<JournalRecord> read() {
    const history::OldJournal j = history::read_old_journal(dosio::posix_disk(), dir_.path());
    EXPECT_EQ(j.error, "");
    EXPECT_TRUE(j.found);
    return j.records;
  }
  // A marked journal: its mark, its epoch, the records, a zero.
  static std::string marked(const char* mark, std::uint64_t epoch,
                            const std::vector<JournalRecord>& records) {
    std::string out(16, '\0');
    std::memcpy(out.data(), mark, 8);
    history::store64(reinterpret_cast<std::uint8_t*>(out.data()) + 8, epoch);
    for (const JournalRecord& r : records)
      out += history::encode_record(r, epoch, std::string_view(mark) == "GLNJRNL1");
    return out + '\0';
  }

  testrun::TempDir dir_;
};

}  // namespace

// A journal as the first gleaners appended it, line after line, with no mark.
TEST_F(OldJournalTest, AnUnmarkedJournalIsReadRecordByRecord) {
  std::string whole;
  for (const JournalRecord& r : samples()) whole += history::encode_record(r);
  const std::size_t last = whole.size() - history::encode_record(samples().back()).size();
  // Every cut inside the last record drops it alone.
  for (std::size_t cut = last + 1; cut < whole.size(); ++cut) {
    testrun::write_file(path(), whole.substr(0, cut));
    ASSERT_EQ(read().size(), 2u) << cut;
  }
  // A flipped byte or garbage in the middle loses that record only.
  std::string flipped = whole;
  flipped[10] ^= 1;
  testrun::write_file(path(), flipped);
  std::vector<JournalRecord> got = read();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], samples()[1]);
  const std::string first = history::encode_record(samples()[0]);
  testrun::write_file(path(),
                      first + std::string("J 0 \0\0\0garbage J", 17) + whole.substr(first.size()));
  EXPECT_EQ(read(), samples());
}

// Marked journals: their records are checked with the epoch, so a record
// of another epoch (left from before a clear) or cut by a kill ends the list.
TEST_F(OldJournalTest, MarkedJournalsOfBothChecksAreRead) {
  for (const char* mark : {"GLNJRNL1", "GLNJRNL2"}) {
    testrun::write_file(path(), marked(mark, 3, samples()));
    EXPECT_EQ(read(), samples()) << mark;
    // Records of the epoch before behind the first one: not read.
    std::string mixed = marked(mark, 3, {samples()[0]});
    mixed.pop_back();
    mixed += marked(mark, 2, {samples()[1], samples()[2]}).substr(16);
    testrun::write_file(path(), mixed);
    EXPECT_EQ(read(), std::vector<JournalRecord>{samples()[0]}) << mark;
    // A record cut short ends the list.
    const std::string whole = marked(mark, 3, samples());
    testrun::write_file(path(), whole.substr(0, whole.size() - 20));
    EXPECT_EQ(read().size(), 2u) << mark;
  }
}

TEST_F(OldJournalTest, NoneOrOneThatCannotBeRead) {
  const history::OldJournal none = history::read_old_journal(dosio::posix_disk(), dir_.path());
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.error, "");
  const history::OldJournal missing_root =
      history::read_old_journal(dosio::posix_disk(), "/nonexistent/root");
  EXPECT_FALSE(missing_root.found);
  EXPECT_EQ(missing_root.error, "");
  std::filesystem::create_directory(path());  // a directory where the journal would be
  const history::OldJournal dir = history::read_old_journal(dosio::posix_disk(), dir_.path());
  EXPECT_NE(dir.error, "");
}
