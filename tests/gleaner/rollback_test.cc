// A write that fails in the middle of an article (file size limit, full
// file system) must leave every base as it was before that article: the run
// ends with the fatal report and status 1, the .bag being read is kept, and
// a second run completes the feed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/sound.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBags = 3, kPerBag = 12;
const char* const kGroups[] = {"comp.lang.c", "misc", "rec.autos", "rec.autos.vw"};

// Article ids are "B-I"; each article's text begins with "first-B-I" and
// ends with "last-B-I", so a test can count what was stored of it.
std::string id(int b, int i) {
  return std::to_string(b) + "-" + std::to_string(i);
}

std::string make_bag(int b) {
  std::string bag;
  for (int i = 0; i < kPerBag; ++i) {
    bag += "#! rnews 1\nFrom: u" + id(b, i) +
           "@example.com\nNewsgroups: " + kGroups[(b * 7 + i) % 4] + "\nSubject: article " +
           id(b, i) + "\n\nfirst-" + id(b, i) + "\n";
    // From none to a few blocks of text; one article of bag 1 is longer than
    // one message holds, so it goes on in a second.
    const int lines = (b == 1 && i == 5) ? 700 : (i * 37 + b) % 9;
    for (int k = 0; k < lines; ++k) bag += std::string(59, static_cast<char>('a' + k % 26)) + "\n";
    bag += "last-" + id(b, i) + "\n";
  }
  return bag;
}

std::string bag_name(int b) {
  return "bag" + std::to_string(b) + ".bag";
}

// How often each "first-ID" and "last-ID" line is stored in the bases.
std::map<std::string, int> stored_lines(const std::string& root) {
  std::map<std::string, int> seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".ndx") continue;
    const std::string m = testrun::read_file(e.path().string());
    for (const char* tag : {"first-", "last-"}) {
      for (std::size_t p = m.find(tag); p != std::string::npos; p = m.find(tag, p + 1)) {
        const std::size_t end = m.find('\xE3', p);
        if (end != std::string::npos) ++seen[m.substr(p, end - p)];
      }
    }
  }
  return seen;
}

// How often each of `tags` begins a stored line of the message file `path`.
std::map<std::string, int> stored_lines_of(const std::string& path,
                                           const std::vector<std::string>& tags) {
  std::map<std::string, int> seen;
  const std::string m = fs::exists(path) ? testrun::read_file(path) : "";
  for (const std::string& tag : tags) {
    seen[tag] = 0;
    for (std::size_t p = m.find("\xE3" + tag); p != std::string::npos;
         p = m.find("\xE3" + tag, p + 1))
      ++seen[tag];
  }
  return seen;
}

// Message files without their index: what a base half created would leave
// (the lists of Message-IDs beside the bases are no message files).
// (The checker leaves alone a file too short to be a base.)
std::vector<std::string> without_index(const std::string& root) {
  std::vector<std::string> lone;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() != ".ndx" && e.path().extension() != ".ids" &&
        !fs::exists(e.path().string() + ".ndx") &&
        e.path().filename().string().rfind("GLEANER.", 0) != 0 &&
        e.path().filename() != "GROUPS.LST" &&
        e.path().filename().string().rfind("HISTORY.", 0) != 0)
      lone.push_back(e.path().string());
  return lone;
}

class RollbackTest : public ::testing::Test {
 protected:
  // Writes the feed into `dir`/in and an empty root `dir`/NEWS (unless it exists).
  static void prepare(const testrun::TempDir& dir) {
    fs::create_directories(dir / "NEWS");
    fs::create_directory(dir / "in");
    for (int b = 0; b < kBags; ++b) testrun::write_file(dir / ("in/" + bag_name(b)), make_bag(b));
  }

  static testrun::Result toss(const testrun::TempDir& dir, long limit) {
    testrun::Options o;
    o.cwd = dir.path();
    o.file_size_limit = limit;
    // The bases' own rollback, without the history (whose store needs room of
    // its own; the in-process test in gleaner/toss_test.cc has both).
    return testrun::run(GLEANER_BIN, {"--remember", "0", "in", "NEWS", "y"}, o);
  }

  // One run cut short by `fail` (a run that limits or fills), then one that
  // completes. `before_check` lets the caller tidy the root first. Returns
  // whether the first run failed.
  static bool cut_then_complete(const testrun::TempDir& dir, const std::string& label,
                                const std::function<testrun::Result()>& fail,
                                const std::function<void()>& before_check = {}) {
    SCOPED_TRACE(label);
    const testrun::Result r = fail();
    if (before_check) before_check();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(testrun::base_problems(dir / "NEWS"), "") << r.out;
    EXPECT_EQ(without_index(dir / "NEWS"), std::vector<std::string>{}) << r.out;

    // Bags of the units of work made durable are deleted; those of the unit
    // that failed (all of this small feed's) and those after it stay.
    std::set<int> kept;
    for (int b = 0; b < kBags; ++b)
      if (fs::exists(dir / ("in/" + bag_name(b)))) kept.insert(b);
    if (r.status == 1) {
      const bool journal = r.out.starts_with("Error opening the journal of NEWS");
      if (!journal) {
        EXPECT_NE(r.out.find("FILE ERROR IN GLEANER"), std::string::npos) << r.out;
        EXPECT_NE(r.err, "");
      }
      const std::size_t at = r.out.rfind("in/bag");
      EXPECT_TRUE(journal || at != std::string::npos) << r.out;
      const int failed_bag = at == std::string::npos ? 0 : r.out[at + 6] - '0';
      for (int b = failed_bag; b < kBags; ++b) EXPECT_EQ(kept.count(b), 1u) << b;
    } else if (r.status == 0) {
      EXPECT_TRUE(kept.empty());
    }
    const auto first = stored_lines(dir / "NEWS");
    for (const auto& [line, n] : first) EXPECT_EQ(n, 1) << line;
    for (int b = 0; b < kBags; ++b) {
      if (kept.count(b) == 1) continue;
      for (int i = 0; i < kPerBag; ++i) EXPECT_EQ(first.count("last-" + id(b, i)), 1u) << id(b, i);
    }

    // Without the limit the rest goes in: every article of a kept bag once
    // more, nothing else.
    const testrun::Result again = toss(dir, -1);
    EXPECT_EQ(again.status, 0) << again.out;
    msgscan::Summary stats;
    EXPECT_EQ(testrun::base_problems(dir / "NEWS", &stats), "");
    const auto second = stored_lines(dir / "NEWS");
    std::size_t messages = 0;
    for (int b = 0; b < kBags; ++b) {
      for (int i = 0; i < kPerBag; ++i) {
        for (const char* tag : {"first-", "last-"}) {
          const std::string line = tag + id(b, i);
          const int was = first.count(line) ? first.at(line) : 0;
          EXPECT_EQ(second.count(line) ? second.at(line) : 0, was + (kept.count(b) ? 1 : 0))
              << line;
        }
        const std::string line = "first-" + id(b, i);
        messages += static_cast<std::size_t>(second.count(line) ? second.at(line) : 0);
      }
    }
    // The long article is two messages; every other one, one.
    const std::string big = "last-" + id(1, 5);
    messages += static_cast<std::size_t>(second.count(big) ? second.at(big) : 0);
    EXPECT_EQ(stats.messages, messages);
    return r.status == 1;
  }
};

TEST_F(RollbackTest, FileSizeLimitAtManyCutOffs) {
  // How large the files of a complete run grow.
  std::uintmax_t largest = 0;
  {
    testrun::TempDir dir;
    prepare(dir);
    ASSERT_EQ(toss(dir, -1).status, 0);
    for (const auto& e : fs::recursive_directory_iterator(dir / "NEWS"))
      if (e.is_regular_file() && e.path().filename().string().rfind("GLEANER.", 0) != 0)
        largest = std::max(largest, e.file_size());  // the run's journal is cleared at the end
  }
  ASSERT_GT(largest, 32768u);  // the long article's base
  std::vector<long> cutoffs;
  for (long c = 0; c <= 16384 + 256; c += 128) cutoffs.push_back(c);
  for (long c = 16384 + 384; c <= static_cast<long>(largest) + 512; c += 448) cutoffs.push_back(c);
  // Around the size of a new index, and a block and a byte off the others.
  for (long c : {1L, 127L, 129L, 255L, 16383L, 16385L, 16386L, 16388L, 16400L})
    cutoffs.push_back(c);
  int failed = 0;
  for (long c : cutoffs) {
    testrun::TempDir dir;
    prepare(dir);
    if (cut_then_complete(dir, "limit " + std::to_string(c), [&] { return toss(dir, c); }))
      ++failed;
    if (HasFailure()) break;  // one cut-off's report is enough
  }
  // Nearly every cut-off lies inside the feed; each of them must have failed.
  EXPECT_GE(failed, static_cast<int>(cutoffs.size()) - 2);
}

// A small file system of its own, filled to several levels before the run.
TEST_F(RollbackTest, FullFileSystemAtSeveralFillLevels) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  constexpr long kPage = 4096, kPages = 48;
  int failed = 0, mounted = 0;
  for (long free_pages = 0; free_pages <= 40; ++free_pages) {
    testrun::TempDir dir;
    fs::create_directory(dir / "NEWS");
    const std::string opts = "size=" + std::to_string(kPages * kPage) + ",mode=0755";
    if (::mount("tmpfs", (dir / "NEWS").c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      if (mounted == 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      FAIL() << "mount failed after " << mounted << " mounts: " << std::strerror(errno);
    }
    ++mounted;
    prepare(dir);
    // The filler takes all but `free_pages` pages; it goes before the check.
    const std::string filler = dir / "NEWS/zzfiller";
    testrun::write_file(filler,
                        std::string(static_cast<std::size_t>((kPages - free_pages) * kPage), 'f'));
    if (cut_then_complete(
            dir, std::to_string(free_pages) + " pages free", [&] { return toss(dir, -1); },
            [&] { fs::remove(filler); }))
      ++failed;
    ::umount2((dir / "NEWS").c_str(), MNT_DETACH);
    if (HasFailure()) break;
  }
  EXPECT_GT(failed, 30);
}

// An article longer than two messages hold is one unit: a disk that fills
// while any part of it is written takes back every part, and once the
// disk is larger the article is stored once, whole (3 messages).
TEST_F(RollbackTest, ALongArticleIsStoredWholeOnceTheDiskIsLarger) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string text;
  for (int k = 0; k < 1400; ++k) text += "line " + std::to_string(k) + std::string(58, 'x') + "\n";
  const std::string article = "Newsgroups: misc\nSubject: long\nMessage-ID: <long@x>\n\n" + text;
  ASSERT_GT(article.size(), 89000u);
  int failed_inside = 0;
  for (const char* remember : {"60", "0"}) {
    for (long pages = 4; pages <= 64; pages += 3) {
      SCOPED_TRACE(std::string("--remember ") + remember + ", " + std::to_string(pages) + " pages");
      testrun::TempDir dir;
      fs::create_directories(dir / "NEWS");
      fs::create_directories(dir / "in");
      const std::string news = dir / "NEWS";
      const std::string opts = "size=" + std::to_string(pages * 4096) + ",mode=0755";
      if (::mount("tmpfs", news.c_str(), "tmpfs", 0, opts.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      testrun::write_file(dir / "in/a.bag",
                          "#! rnews " + std::to_string(article.size()) + "\n" + article);
      testrun::Options o;
      o.cwd = dir.path();
      const auto first = testrun::run(GLEANER_BIN, {"--remember", remember, "in", "NEWS", "y"}, o);
      if (first.status == 1 && first.out.find("FILE ERROR IN GLEANER") != std::string::npos)
        ++failed_inside;
      EXPECT_TRUE(first.status == 0 || first.status == 1) << first.out;
      EXPECT_EQ(fs::exists(dir / "in/a.bag"), first.status != 0);
      // Nothing of it stays unless all of it does.
      const std::string kept = fs::exists(news + "/misc") ? testrun::read_file(news + "/misc") : "";
      EXPECT_TRUE(kept.empty() || kept.find("line 1399") != std::string::npos) << first.out;
      // A larger disk: the article goes in once.
      ASSERT_EQ(::mount("tmpfs", news.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0)
          << std::strerror(errno);
      const auto again = testrun::run(GLEANER_BIN, {"--remember", remember, "in", "NEWS", "y"}, o);
      EXPECT_EQ(again.status, 0) << again.out;
      msgscan::Summary stats;
      EXPECT_EQ(testrun::base_problems(news, &stats), "");
      EXPECT_EQ(stats.messages, 3u);
      const auto lines = stored_lines_of(news + "/misc", {"line 0x", "line 700x", "line 1399x"});
      for (const auto& [line, n] : lines) EXPECT_EQ(n, 1) << line;
      ::umount2(news.c_str(), MNT_DETACH);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(failed_inside, 6);  // the disk filled inside the article at many sizes
}

// Out of files rather than bytes: an article whose base or directory cannot
// be made goes to junk; when junk cannot be made either, it is not stored,
// its bag is kept and the status is 1. What is made is whole, and a base
// whose index could not be made is not left behind. Without room for its
// journal a run begins nothing.
TEST_F(RollbackTest, NoRoomForAnotherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  for (int inodes = 2; inodes <= 16; ++inodes) {
    SCOPED_TRACE(std::to_string(inodes) + " files");
    testrun::TempDir dir;
    fs::create_directory(dir / "NEWS");
    const std::string opts = "size=1m,nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", (dir / "NEWS").c_str(), "tmpfs", 0, opts.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    prepare(dir);
    const testrun::Result r = toss(dir, -1);
    // Without room for the run's journal nothing is begun.
    const bool no_journal = r.out.starts_with("Error opening the journal of NEWS");
    if (no_journal || r.out.find(" not stored\n") != std::string::npos) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_FALSE(fs::is_empty(dir / "in"));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(testrun::base_problems(dir / "NEWS"), "") << r.out;
    EXPECT_EQ(without_index(dir / "NEWS"), std::vector<std::string>{}) << r.out;
    for (const auto& [line, n] : stored_lines(dir / "NEWS")) EXPECT_EQ(n, 1) << line;
    if (inodes <= 8 && !no_journal) {
      EXPECT_NE(r.out.find("ERROR CREATING FILE"), std::string::npos);
    }
    ::umount2((dir / "NEWS").c_str(), MNT_DETACH);
    if (HasFailure()) break;
  }
}

}  // namespace
