// The history on real directories: what survives a reopen, a kill before
// and after a commit, expiry, and every kind of missing or damaged file.
#include "history/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace fs = std::filesystem;
using history::History;
using history::Key;
using history::Kind;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15
constexpr std::int64_t kDay = 86400;

Key id(int i) {
  return history::key_of_message_id("<1994Feb15.102233." + std::to_string(i) +
                                    "@news.example.com>");
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

bool is83(const std::string& name) {
  const std::size_t dot = name.find('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto upper = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  };
  return !stem.empty() && stem.size() <= 8 && ext.size() <= 3 && upper(stem) && upper(ext);
}

// Runs `child` in a forked process that ends with _exit, as a kill would
// leave it: no destructor, no close. Returns its exit status.
template <typename F>
int in_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class HistoryTest : public ::testing::Test {
 protected:
  // Opens the history of the temporary root; the notes are kept.
  void open(History& h, int days = 60) {
    notes_.clear();
    ASSERT_EQ(h.open(root(), days, notes_), "");
  }
  std::string root() const { return dir_.path(); }
  std::string db() const { return dir_ / "HISTORY.DB"; }

  testrun::TempDir dir_;
  std::vector<std::string> notes_;
};

TEST(HistoryKeys, AreFnv1a64WithTheTopBitTellingTheKindsApart) {
  // FNV-1a 64 of "foobar" is 0x85944171f73967e8.
  const Key by_id = history::key_of_message_id(" \tfoobar \r\n");
  EXPECT_EQ(by_id.hash, 0x05944171f73967e8ULL);
  EXPECT_EQ(by_id.id, "foobar");
  history::Hasher h;
  h.add("foo");
  h.add("bar");
  EXPECT_EQ(h.key().hash, 0x85944171f73967e8ULL);
  EXPECT_EQ(h.key().id, "");
  // The same bytes as ID and as hashed text never name the same entry.
  history::Hasher a;
  a.add("<x@y>");
  EXPECT_NE(a.key().hash, history::key_of_message_id("<x@y>").hash);
  EXPECT_EQ(history::Hasher().key().hash, 0xcbf29ce484222325ULL);
}

TEST_F(HistoryTest, AddContainsRemoveAndCommitAcrossReopen) {
  {
    History h;
    open(h);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], db() +
                             " missing: a new history is started; duplicates of older articles "
                             "may pass once");
    EXPECT_TRUE(h.add(id(1), Kind::kStored, kNow));
    EXPECT_FALSE(h.add(id(1), Kind::kJunk, kNow));  // known: add is the lookup too
    EXPECT_TRUE(h.contains(id(1)));
    EXPECT_TRUE(h.add(id(2), Kind::kStored, kNow));
    h.remove(id(2));  // its store failed
    EXPECT_FALSE(h.contains(id(2)));
    history::Hasher no_id;
    no_id.add("Subject: hello\n\nbody\n");
    EXPECT_TRUE(h.add(no_id.key(), Kind::kJunk, kNow));
    ASSERT_EQ(h.commit(), "");
    h.remove(id(1));  // committed earlier: left alone
    EXPECT_TRUE(h.contains(id(1)));
    EXPECT_TRUE(h.add(id(3), Kind::kStored, kNow + 1));
    ASSERT_EQ(h.close(), "");
  }
  History h;
  open(h);
  EXPECT_EQ(notes_, std::vector<std::string>{});
  history::Hasher no_id;
  no_id.add("Subject: hello\n\nbody\n");
  EXPECT_TRUE(h.contains(id(1)));
  EXPECT_FALSE(h.contains(id(2)));
  EXPECT_TRUE(h.contains(id(3)));
  EXPECT_TRUE(h.contains(no_id.key()));
  EXPECT_FALSE(h.contains(id(4)));
  const History::Stats s = h.stats();
  EXPECT_TRUE(s.sound) << s.problem;
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.oldest, kNow);
  EXPECT_EQ(s.oldest_id, id(1).id);
  EXPECT_EQ(s.newest, kNow + 1);
  EXPECT_EQ(s.newest_id, id(3).id);
  EXPECT_GT(s.file_bytes, 0u);
}

// A process killed (here: ended with _exit, no close) keeps what it had
// committed and nothing else; the files it leaves have 8.3 names.
TEST_F(HistoryTest, AKillKeepsWhatWasCommittedAndNothingElse) {
  const history::JournalRecord record{id(5000), Kind::kStored, "NEWS/comp/lang/c", 7, 896, true};
  const int status = in_child([&] {
    History h;
    history::Journal j;
    std::vector<std::string> notes;
    if (!h.open(root(), 60, notes).empty() || !j.open(root()).empty()) return 1;
    for (int i = 0; i < 5000; ++i) h.add(id(i), Kind::kStored, kNow);
    if (!h.commit().empty()) return 2;
    for (int i = 5000; i < 6000; ++i) h.add(id(i), Kind::kStored, kNow);
    if (!j.append(record)) return 3;
    _exit(0);  // killed before the next commit
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::set<std::string> left = names_in(root());
  EXPECT_EQ(left, (std::set<std::string>{"HISTORY.DB", "HISTORY.JNL", "HISTORY.WAL"}));
  for (const std::string& n : left) EXPECT_TRUE(is83(n)) << n;
  // msgscan reads it as it stands, changing nothing.
  const History::Stats seen = history::inspect(root());
  EXPECT_TRUE(seen.sound) << seen.problem;
  EXPECT_EQ(seen.entries, 5000u);
  EXPECT_GT(seen.wal_bytes, 0u);
  EXPECT_EQ(names_in(root()), left);

  History h;
  history::Journal j;
  open(h);
  ASSERT_EQ(j.open(root()), "");
  EXPECT_EQ(notes_, std::vector<std::string>{});
  for (int i : {0, 1234, 4999}) EXPECT_TRUE(h.contains(id(i))) << i;
  for (int i : {5000, 5999}) EXPECT_FALSE(h.contains(id(i))) << i;
  // What the journal holds is what the repair needs for the lost ones.
  EXPECT_EQ(j.records(), std::vector<history::JournalRecord>{record});
  for (const std::string& n : names_in(root())) EXPECT_TRUE(is83(n)) << n;
  ASSERT_EQ(h.close(), "");
  ASSERT_TRUE(j.clear());
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"HISTORY.DB", "HISTORY.JNL"}));
}

TEST_F(HistoryTest, CompactionDropsWhatArrivedBeforeTheWindow) {
  struct Case {
    int key;
    std::int64_t arrived;
    bool kept;
  } cases[] = {
      {1, kNow - 3 * kDay, false},
      {2, kNow - 2 * kDay - 1, false},
      {3, kNow - 2 * kDay, true},
      {4, kNow - kDay, true},
      {5, kNow, true},
  };
  {
    History h;
    open(h, 2);
    for (const Case& c : cases) h.add(id(c.key), Kind::kStored, c.arrived);
    ASSERT_EQ(h.compact(kNow), "");
    for (const Case& c : cases) EXPECT_EQ(h.contains(id(c.key)), c.kept) << c.key;
    ASSERT_EQ(h.close(), "");
  }
  History h;
  open(h, 60);
  for (const Case& c : cases) EXPECT_EQ(h.contains(id(c.key)), c.kept) << c.key;
  EXPECT_EQ(h.stats().oldest, kNow - 2 * kDay);
  // A longer window keeps what is there; the arrival time counts, not the
  // order in which entries came.
  h.add(id(6), Kind::kStored, kNow - 100 * kDay);
  ASSERT_EQ(h.compact(kNow), "");
  EXPECT_FALSE(h.contains(id(6)));
  EXPECT_TRUE(h.contains(id(3)));
}

// True when `text` holds one of the '|'-separated `phrases`.
bool mentions_one_of(const std::string& text, std::string_view phrases) {
  for (std::size_t from = 0;;) {
    const std::size_t bar = phrases.find('|', from);
    if (text.find(phrases.substr(from, bar - from)) != std::string::npos) return true;
    if (bar == std::string_view::npos) return false;
    from = bar + 1;
  }
}

// Writes a history of `n` entries and closes it.
void make_history(const std::string& root, int n) {
  History h;
  std::vector<std::string> notes;
  ASSERT_EQ(h.open(root, 60, notes), "");
  for (int i = 0; i < n; ++i) h.add(id(i), Kind::kStored, kNow);
  ASSERT_EQ(h.close(), "");
}

// Another program's SQLite database in the history's place.
void make_other_database(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(HistoryTest, ADamagedHistoryIsSetAsideAndNeverTrusted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> damage;
    const char* why;
  } cases[] = {
      {"garbage",
       [](const std::string& r) {
         testrun::write_file(r + "/HISTORY.DB", std::string(5000, '\x5a'));
       },
       "shorter than|not an SQLite database"},
      {"empty file", [](const std::string& r) { testrun::write_file(r + "/HISTORY.DB", ""); },
       "shorter than an SQLite header"},
      {"cut short",
       [](const std::string& r) {
         make_history(r, 3000);
         fs::resize_file(r + "/HISTORY.DB", 8192);
       },
       "cut short"},
      {"cut at an odd length",
       [](const std::string& r) {
         make_history(r, 3000);
         fs::resize_file(r + "/HISTORY.DB", fs::file_size(r + "/HISTORY.DB") - 100);
       },
       "cut short"},
      {"another program's database",
       [](const std::string& r) {
         make_other_database(r + "/HISTORY.DB",
                             "CREATE TABLE history(hash INTEGER PRIMARY KEY, id TEXT)");
       },
       "not a history"},
      {"another layout",
       [](const std::string& r) {
         make_history(r, 10);
         make_other_database(r + "/HISTORY.DB", "PRAGMA user_version=7");
       },
       "unknown layout 7"},
      {"wrong schema",
       [](const std::string& r) {
         make_history(r, 10);
         make_other_database(r + "/HISTORY.DB", "CREATE TABLE extra(x)");
       },
       "wrong schema"},
      {"a page overwritten",
       [](const std::string& r) {
         make_history(r, 3000);
         std::string bytes = testrun::read_file(r + "/HISTORY.DB");
         std::fill(bytes.begin() + 4096, bytes.begin() + 2 * 4096, '\xff');  // the table's root
         testrun::write_file(r + "/HISTORY.DB", bytes);
       },
       "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrun::TempDir dir;
    c.damage(dir.path());
    const std::string before = testrun::read_file(dir / "HISTORY.DB");
    History h;
    std::vector<std::string> notes;
    ASSERT_EQ(h.open(dir.path(), 60, notes), "");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with(dir / "HISTORY.DB is damaged (")) << notes[0];
    EXPECT_TRUE(notes[0].ends_with("): set aside as " + (dir / "HISTORY.BAD") +
                                   ", a new history is started; duplicates of older articles "
                                   "may pass once"))
        << notes[0];
    EXPECT_TRUE(mentions_one_of(notes[0], c.why)) << notes[0];
    EXPECT_TRUE(testrun::read_file(dir / "HISTORY.BAD") == before);  // kept as it was
    EXPECT_FALSE(h.contains(id(1)));                                 // nothing of it trusted
    EXPECT_EQ(h.stats().entries, 0u);
    EXPECT_TRUE(h.add(id(1), Kind::kStored, kNow));
    ASSERT_EQ(h.close(), "");
  }
}

TEST_F(HistoryTest, EachDamagedHistoryGetsAFreeName) {
  for (const char* expected : {"HISTORY.BAD", "HISTORY.BD1", "HISTORY.BD2"}) {
    testrun::write_file(db(), "not a database");
    History h;
    open(h);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find("set aside as " + (dir_ / expected)), std::string::npos) << notes_[0];
    ASSERT_EQ(h.close(), "");
  }
  EXPECT_EQ(testrun::read_file(dir_ / "HISTORY.BAD"), "not a database");
}

// A WAL without its database would bring pages of the old one into a new
// one: it is set aside too.
TEST_F(HistoryTest, AWalWithoutItsDatabaseIsSetAside) {
  ASSERT_EQ(in_child([&] {
              History h;
              std::vector<std::string> notes;
              if (!h.open(root(), 60, notes).empty()) return 1;
              for (int i = 0; i < 100; ++i) h.add(id(i), Kind::kStored, kNow);
              _exit(h.commit().empty() ? 0 : 2);  // killed after the commit
              return 0;
            }),
            0);
  fs::remove(db());
  History h;
  open(h);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], db() + " missing and files of an old one found: set aside as " +
                           (dir_ / "HISTORY.BWL") +
                           ", a new history is started; duplicates of older articles may pass "
                           "once");
  EXPECT_FALSE(h.contains(id(1)));
  EXPECT_TRUE(h.stats().sound);
}

TEST_F(HistoryTest, ASecondWriterIsRefusedAndReadersAreToldItIsBusy) {
  History first;
  open(first);
  first.add(id(1), Kind::kStored, kNow);
  ASSERT_EQ(first.commit(), "");
  History second;
  std::vector<std::string> notes;
  const std::string err = second.open(root(), 60, notes);
  EXPECT_EQ(err, db() + ": in use by another program (database is locked)");
  EXPECT_EQ(notes, std::vector<std::string>{});
  const History::Stats s = history::inspect(root());
  EXPECT_FALSE(s.sound);
  EXPECT_NE(s.problem.find("in use"), std::string::npos) << s.problem;
  EXPECT_TRUE(first.contains(id(1)));  // nothing set aside
  ASSERT_EQ(first.close(), "");
  EXPECT_TRUE(history::inspect(root()).sound) << history::inspect(root()).problem;
}

// What is no damage of the history is an error, and nothing is set aside.
TEST_F(HistoryTest, NoHistoryCanBeHadInAMissingRootOrFromADirectory) {
  History h;
  std::vector<std::string> notes;
  const std::string missing = root() + "/nonexistent";
  EXPECT_EQ(h.open(missing, 60, notes),
            "cannot open " + missing + "/HISTORY.DB: unable to open database file");
  fs::create_directory(db());
  EXPECT_EQ(h.open(root() + "/", 60, notes), db() + ": not a file");
  EXPECT_EQ(notes, std::vector<std::string>{});
  EXPECT_EQ(names_in(root()), std::set<std::string>{"HISTORY.DB"});
  EXPECT_FALSE(h.is_open());
  EXPECT_TRUE(h.add(id(1), Kind::kStored, kNow));  // a closed history stores everything
  EXPECT_NE(h.commit(), "");
}

TEST_F(HistoryTest, InspectReportsAMissingOrDamagedHistoryAndChangesNothing) {
  EXPECT_EQ(history::inspect(root()).problem, "missing");
  testrun::write_file(db(),
                      "garbage garbage garbage garbage garbage garbage garbage garbage "
                      "garbage garbage garbage garbage garbage");
  const History::Stats s = history::inspect(root());
  EXPECT_FALSE(s.sound);
  EXPECT_EQ(s.problem, "not an SQLite database");
  EXPECT_EQ(names_in(root()), std::set<std::string>{"HISTORY.DB"});
}

// A failure of the store in the middle of a run is reported by the next
// commit, never dropped: here the file size limit stops the WAL.
TEST_F(HistoryTest, AFailedWriteIsReportedByCommit) {
  const int status = in_child([&] {
    History h;
    std::vector<std::string> notes;
    if (!h.open(root(), 60, notes).empty()) return 1;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int round = 0; round < 100; ++round) {
      for (int i = 0; i < 1000; ++i) h.add(id(round * 1000 + i), Kind::kStored, kNow);
      const std::string err = h.commit();
      if (!err.empty()) return err.find("HISTORY.DB") != std::string::npos ? 0 : 3;
    }
    return 4;  // never failed
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
