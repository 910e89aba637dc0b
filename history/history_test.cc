// The history on real directories: what survives a reopen and kills at
// random moments, expiry, and every kind of missing or damaged file.
#include "history/history.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dosio/testing.h"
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
    ASSERT_EQ(h.open(dosio::posix_disk(), root(), days, notes_).text(), "");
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

TEST_F(HistoryTest, AddContainsRemoveAcrossReopen) {
  history::Hasher no_id;
  no_id.add("Subject: hello\n\nbody\n");
  {
    History h;
    open(h);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], db() +
                             " missing: a new history is started; duplicates of older articles "
                             "may pass once");
    EXPECT_TRUE(h.add(id(1), Kind::kStored, kNow));
    EXPECT_FALSE(h.add(id(1), Kind::kJunk, kNow));  // known: add is the lookup too
    EXPECT_TRUE(h.contains(id(1), kNow));
    EXPECT_TRUE(h.add(id(2), Kind::kStored, kNow));
    h.remove(id(2));  // its store failed
    EXPECT_FALSE(h.contains(id(2), kNow));
    EXPECT_TRUE(h.add(no_id.key(), Kind::kJunk, kNow));
    ASSERT_EQ(h.commit().text(), "");
    EXPECT_TRUE(h.add(id(3), Kind::kStored, kNow + 1));
    ASSERT_EQ(h.close().text(), "");
  }
  History h;
  open(h);
  EXPECT_EQ(notes_, std::vector<std::string>{});
  EXPECT_TRUE(h.contains(id(1), kNow));
  EXPECT_FALSE(h.contains(id(2), kNow));
  EXPECT_TRUE(h.contains(id(3), kNow));
  EXPECT_TRUE(h.contains(no_id.key(), kNow));
  EXPECT_FALSE(h.contains(id(4), kNow));
  const History::Stats s = h.stats();
  EXPECT_TRUE(s.sound) << s.problem;
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.oldest, kNow);
  EXPECT_EQ(s.newest, kNow + 1);
  EXPECT_EQ(s.newest_key, id(3).hash);
  EXPECT_GT(s.file_bytes, 0u);
}

// Many entries: the table grows bucket by bucket and keeps every key,
// whether a lookup goes by what this process wrote into a bucket or by
// what it read back after a reopen; keys never added stay unknown.
TEST_F(HistoryTest, GrowsAndKeepsEveryKey) {
  const auto check = [](History& h) {
    for (int i = 0; i < 60'000; ++i) {
      ASSERT_EQ(h.contains(id(i), kNow), i < 50'000 && i % 2 == 1) << i;
    }
  };
  {
    History h;
    open(h);
    for (int i = 0; i < 50'000; ++i) {
      ASSERT_TRUE(h.add(id(i), Kind::kStored, kNow)) << i;
      if (i % 5'000 == 4'999) {
        ASSERT_EQ(h.commit().text(), "");
      }
    }
    for (int i = 0; i < 50'000; i += 2) h.remove(id(i));
    ASSERT_EQ(h.commit().text(), "");
    ASSERT_NO_FATAL_FAILURE(check(h));
    ASSERT_EQ(h.close().text(), "");
  }
  History h;
  open(h);
  ASSERT_NO_FATAL_FAILURE(check(h));
  const History::Stats s = h.stats();
  EXPECT_TRUE(s.sound) << s.problem;
  EXPECT_EQ(s.entries, 25'000u);
  EXPECT_GT(s.buckets, 16u);
}

// A process killed at a random moment keeps every key it had committed
// (what came after is the journal's to recover) and leaves a sound table:
// the child counts its commits in shared memory, the parent kills it.
// Each round kills a child that adds, removes and commits keys: on odd
// rounds just before its nth write (inside a commit, or while the file
// grows), on even rounds after its nth key (between two writes). The
// moments are drawn from a seeded sequence, so the test does not depend
// on how fast the machine is.
TEST_F(HistoryTest, AKillAtAnyMomentKeepsEveryKeyCommitted) {
  auto* shared =
      static_cast<std::int64_t*>(mmap(nullptr, 2 * sizeof(std::int64_t), PROT_READ | PROT_WRITE,
                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::int64_t& committed = shared[0];  // every key below it is committed
  std::int64_t& tried = shared[1];      // no key at or above it was added
  std::mt19937 random(12345);
  int next = 0;
  std::vector<std::pair<int, int>> uncertain;  // [from, to): added after the last commit
  for (int round = 0; round < 24; ++round) {
    committed = tried = next;
    const bool at_a_write = round % 2 == 1;
    const long nth =
        at_a_write ? 1 + static_cast<long>(random() % 60) : 1 + static_cast<long>(random() % 1500);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dosio::testing::FaultDisk disk;
      History h;
      std::vector<std::string> notes;
      if (h.open(disk, root(), 60, notes)) _exit(1);
      if (at_a_write) disk.kill_at(nth);
      for (int i = next;; ++i) {
        if (!at_a_write && i == next + nth) raise(SIGKILL);
        tried = i + 1;
        h.add(id(i), Kind::kStored, kNow);
        if (i % 3 == 0) h.remove(id(i));
        if (i % 97 == 96) {
          if (h.commit()) _exit(2);
          committed = i + 1;
        }
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed at " + std::to_string(nth));
    if (at_a_write) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    uncertain.emplace_back(static_cast<int>(committed), static_cast<int>(tried));
    const History::Stats seen = history::inspect(dosio::posix_disk(), root());
    EXPECT_TRUE(seen.sound) << seen.problem;
    History h;
    open(h);
    EXPECT_EQ(notes_, std::vector<std::string>{});
    const auto is_uncertain = [&](int i) {
      for (const auto& [from, to] : uncertain)
        if (i >= from && i < to) return true;
      return false;
    };
    for (int i = 0; i < tried; ++i) {
      if (!is_uncertain(i)) {
        ASSERT_EQ(h.contains(id(i), kNow), i % 3 != 0) << i;
      }
    }
    ASSERT_EQ(h.close().text(), "");
    next = static_cast<int>(tried);
  }
  // Enough keys were committed for the history to have grown through
  // several splits and runs of buckets.
  EXPECT_GT(next, 5000);
  for (const std::string& n : names_in(root())) EXPECT_TRUE(is83(n)) << n;
  munmap(shared, 2 * sizeof(std::int64_t));
}

// The same with the power cut: from a moment on nothing more reaches the
// disk, and what was written since the last sync of the file is lost, all
// of it or a random part of its pages. Every key whose commit returned is
// still there, every key removed before a commit is not, and the file is
// sound.
TEST_F(HistoryTest, APowerCutAtAnyMomentKeepsEveryKeyCommitted) {
  std::mt19937 random(54321);
  int next = 0;
  std::vector<std::pair<int, int>> uncertain;  // [from, to): added after the last commit
  for (int round = 0; round < 40; ++round) {
    dosio::testing::CrashDisk disk;
    int committed = next, tried = next;
    {
      History h;
      std::vector<std::string> notes;
      ASSERT_FALSE(h.open(disk, root(), 60, notes));
      disk.power_off_at(1 + static_cast<long>(random() % 80));
      for (int i = next; !disk.is_off(); ++i) {
        tried = i + 1;
        h.add(id(i), Kind::kStored, kNow);
        if (i % 3 == 0) h.remove(id(i));
        if (i % 97 == 96 && !h.commit()) committed = i + 1;
      }
    }
    disk.cut(random() % 4);
    SCOPED_TRACE("round " + std::to_string(round));
    uncertain.emplace_back(committed, tried);
    const History::Stats seen = history::inspect(dosio::posix_disk(), root());
    EXPECT_TRUE(seen.sound) << seen.problem;
    History h;
    open(h);
    EXPECT_EQ(notes_, std::vector<std::string>{});
    const auto is_uncertain = [&](int i) {
      for (const auto& [from, to] : uncertain)
        if (i >= from && i < to) return true;
      return false;
    };
    for (int i = 0; i < tried; ++i) {
      if (!is_uncertain(i)) {
        ASSERT_EQ(h.contains(id(i), kNow), i % 3 != 0) << i;
      }
    }
    ASSERT_EQ(h.close().text(), "");
    next = tried;
  }
  EXPECT_GT(next, 3000);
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
    for (const Case& c : cases) EXPECT_EQ(h.contains(id(c.key), kNow), c.kept) << c.key;
    ASSERT_EQ(h.compact(kNow).text(), "");
    EXPECT_EQ(h.stats().entries, 3u);  // the old ones are gone from the file
    ASSERT_EQ(h.close().text(), "");
  }
  History h;
  open(h, 60);
  for (const Case& c : cases) EXPECT_EQ(h.contains(id(c.key), kNow), c.kept) << c.key;
  EXPECT_EQ(h.stats().oldest, kNow - 2 * kDay);
  // A longer window keeps what is there; the arrival time counts, not the
  // order in which entries came.
  h.add(id(6), Kind::kStored, kNow - 100 * kDay);
  EXPECT_FALSE(h.contains(id(6), kNow));
  EXPECT_TRUE(h.add(id(6), Kind::kStored, kNow));  // it arrives anew
  EXPECT_TRUE(h.contains(id(6), kNow));
  EXPECT_TRUE(h.contains(id(3), kNow));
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
  ASSERT_EQ(h.open(dosio::posix_disk(), root, 60, notes).text(), "");
  for (int i = 0; i < n; ++i) h.add(id(i), Kind::kStored, kNow);
  ASSERT_EQ(h.close().text(), "");
}

// Changes bytes of a history file in place.
void patch(const std::string& path, std::size_t at, const std::string& bytes) {
  std::string all = testrun::read_file(path);
  all.replace(at, bytes.size(), bytes);
  testrun::write_file(path, all);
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
       "not a history"},
      {"empty file", [](const std::string& r) { testrun::write_file(r + "/HISTORY.DB", ""); },
       "shorter than a header"},
      {"cut short",
       [](const std::string& r) {
         make_history(r, 3000);
         fs::resize_file(r + "/HISTORY.DB", 8192);
       },
       "cut short"},
      {"cut at an odd length",
       [](const std::string& r) {
         make_history(r, 3000);
         fs::resize_file(r + "/HISTORY.DB", 8192 + 100);
       },
       "cut short"},
      {"an older gleaner's history",
       [](const std::string& r) {
         testrun::write_file(r + "/HISTORY.DB",
                             std::string("SQLite format 3\0", 16) + std::string(8176, '\0'));
       },
       "a history of an older gleaner"},
      {"another format",
       [](const std::string& r) {
         make_history(r, 10);
         patch(r + "/HISTORY.DB", 8, std::string("\x07\0\0\0", 4));
       },
       "unknown format 7"},
      {"a shape beyond the file",
       [](const std::string& r) {
         make_history(r, 10);
         patch(r + "/HISTORY.DB", 16, std::string("\0\0\0\0\0\0\x14\0", 8));  // level 20
       },
       "cut short"},
      {"an entry count beyond the buckets",
       [](const std::string& r) {
         make_history(r, 10);
         patch(r + "/HISTORY.DB", 24, std::string("\0\x1e\xfe\xff\xff\xff\0\0", 8));
       },
       "bad entry count"},
      {"a shape that cannot be",
       [](const std::string& r) {
         make_history(r, 10);
         patch(r + "/HISTORY.DB", 16, std::string("\0\0\0\0\0\0\x63\0", 8));  // level 99
       },
       "bad shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrun::TempDir dir;
    c.damage(dir.path());
    const std::string before = testrun::read_file(dir / "HISTORY.DB");
    History h;
    std::vector<std::string> notes;
    ASSERT_EQ(h.open(dosio::posix_disk(), dir.path(), 60, notes).text(), "");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with(dir / "HISTORY.DB is damaged (")) << notes[0];
    EXPECT_TRUE(notes[0].ends_with("): set aside as " + (dir / "HISTORY.BAD") +
                                   ", a new history is started; duplicates of older articles "
                                   "may pass once"))
        << notes[0];
    EXPECT_TRUE(mentions_one_of(notes[0], c.why)) << notes[0];
    EXPECT_TRUE(testrun::read_file(dir / "HISTORY.BAD") == before);  // kept as it was
    EXPECT_FALSE(h.contains(id(1), kNow));                           // nothing of it trusted
    EXPECT_EQ(h.stats().entries, 0u);
    EXPECT_TRUE(h.add(id(1), Kind::kStored, kNow));
    ASSERT_EQ(h.close().text(), "");
  }
}

// A kill while the file grows (by writing zeros past its buckets) can leave
// part of a page: no bucket lies there, so the history is sound, keeps
// every key, and is cut back to whole pages.
TEST_F(HistoryTest, PartOfAPageLeftByAKillWhileGrowingIsNoDamage) {
  make_history(root(), 3000);
  const std::uintmax_t whole = fs::file_size(db());
  std::string bytes = testrun::read_file(db());
  bytes += std::string(1792, '\0');
  testrun::write_file(db(), bytes);
  EXPECT_TRUE(history::inspect(dosio::posix_disk(), root()).sound)
      << history::inspect(dosio::posix_disk(), root()).problem;
  History h;
  open(h);
  EXPECT_EQ(notes_, std::vector<std::string>{});
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(h.contains(id(i), kNow)) << i;
  ASSERT_EQ(h.close().text(), "");
  EXPECT_EQ(fs::file_size(db()), whole);
}

TEST_F(HistoryTest, EachDamagedHistoryGetsAFreeName) {
  for (const char* expected : {"HISTORY.BAD", "HISTORY.BD1", "HISTORY.BD2"}) {
    testrun::write_file(db(), "not a database");
    History h;
    open(h);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find("set aside as " + (dir_ / expected)), std::string::npos) << notes_[0];
    ASSERT_EQ(h.close().text(), "");
  }
  EXPECT_EQ(testrun::read_file(dir_ / "HISTORY.BAD"), "not a database");
}

// The files an older gleaner's history left without the history itself are
// set aside, not deleted.
TEST_F(HistoryTest, FilesOfAnOlderHistoryWithoutItAreSetAside) {
  testrun::write_file(dir_ / "HISTORY.WAL", std::string(4096, '\x01'));
  History h;
  open(h);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], db() + " missing and files of an old one found: set aside as " +
                           (dir_ / "HISTORY.BWL") +
                           ", a new history is started; duplicates of older articles may pass "
                           "once");
  EXPECT_EQ(testrun::read_file(dir_ / "HISTORY.BWL"), std::string(4096, '\x01'));
  EXPECT_FALSE(h.contains(id(1), kNow));
  EXPECT_TRUE(h.stats().sound);
}

// A bucket overwritten with garbage: the header is sound, so a toss opens
// it, but the check that reads every bucket finds it.
TEST_F(HistoryTest, ADamagedBucketIsFoundByTheFullCheck) {
  make_history(root(), 3000);
  patch(db(), 4096 * 3, std::string(4096, '\x5a'));
  const History::Stats s = history::inspect(dosio::posix_disk(), root());
  EXPECT_FALSE(s.sound);
  EXPECT_NE(s.problem.find("bucket 2 "), std::string::npos) << s.problem;
}

TEST_F(HistoryTest, ASecondWriterIsRefusedAndReadersAreToldItIsBusy) {
  History first;
  open(first);
  first.add(id(1), Kind::kStored, kNow);
  History second;
  std::vector<std::string> notes;
  const std::string err = second.open(dosio::posix_disk(), root(), 60, notes).text();
  EXPECT_EQ(err, db() + ": in use by another program");
  EXPECT_EQ(notes, std::vector<std::string>{});
  const History::Stats s = history::inspect(dosio::posix_disk(), root());
  EXPECT_FALSE(s.sound);
  EXPECT_NE(s.problem.find("in use"), std::string::npos) << s.problem;
  EXPECT_TRUE(first.contains(id(1), kNow));  // nothing set aside
  ASSERT_EQ(first.close().text(), "");
  EXPECT_TRUE(history::inspect(dosio::posix_disk(), root()).sound)
      << history::inspect(dosio::posix_disk(), root()).problem;
}

// What is no damage of the history is an error, and nothing is set aside.
TEST_F(HistoryTest, NoHistoryCanBeHadInAMissingRootOrFromADirectory) {
  History h;
  std::vector<std::string> notes;
  const std::string missing = root() + "/nonexistent";
  EXPECT_EQ(h.open(dosio::posix_disk(), missing, 60, notes).text(),
            "cannot create " + missing + "/HISTORY.DB: No such file or directory");
  fs::create_directory(db());
  EXPECT_EQ(h.open(dosio::posix_disk(), root() + "/", 60, notes).text(), db() + ": not a file");
  EXPECT_EQ(notes, std::vector<std::string>{});
  EXPECT_EQ(names_in(root()), std::set<std::string>{"HISTORY.DB"});
  EXPECT_FALSE(h.is_open());
  EXPECT_TRUE(h.add(id(1), Kind::kStored, kNow));  // a closed history stores everything
  EXPECT_NE(h.commit().text(), "");
}

TEST_F(HistoryTest, InspectReportsAMissingOrDamagedHistoryAndChangesNothing) {
  EXPECT_EQ(history::inspect(dosio::posix_disk(), root()).problem, "missing");
  testrun::write_file(db(),
                      "garbage garbage garbage garbage garbage garbage garbage garbage "
                      "garbage garbage garbage garbage garbage");
  const History::Stats s = history::inspect(dosio::posix_disk(), root());
  EXPECT_FALSE(s.sound);
  EXPECT_EQ(s.problem, "shorter than a header");
  EXPECT_EQ(names_in(root()), std::set<std::string>{"HISTORY.DB"});
}

// A failure of the store in the middle of a run is reported by the next
// commit, never dropped: here the file size limit stops the table growing.
// The adds that failed still say "new": the article is stored, not lost.
TEST_F(HistoryTest, AFailedWriteIsReportedByCommit) {
  const int status = in_child([&] {
    History h;
    std::vector<std::string> notes;
    if (h.open(dosio::posix_disk(), root(), 60, notes)) return 1;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int round = 0; round < 100; ++round) {
      for (int i = 0; i < 1000; ++i)
        if (!h.add(id(round * 1000 + i), Kind::kStored, kNow)) return 5;
      const std::string err = h.commit().text();
      if (!err.empty()) return err.find("HISTORY.DB") != std::string::npos ? 0 : 3;
    }
    return 4;  // never failed
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
