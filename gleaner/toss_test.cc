// A run tossed in-process with a write made to fail at every point of it,
// as a disk that fills up or runs out of inodes would: the run ends with
// status 1 and the bag kept, every base is sound and holds each article
// once or not at all, and a second run completes the feed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "gleaner/gleaner.h"
#include "msgscan/check.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr int kArticles = 12;

std::string feed() {
  const char* groups[] = {"comp.lang.c", "misc", "rec.autos", "rec.autos.vw"};
  std::string bag;
  for (int i = 0; i < kArticles; ++i) {
    std::string art = std::string("Newsgroups: ") + groups[i % 4] + "\nMessage-ID: <" +
                      std::to_string(i) + "@test>\nSubject: " + std::to_string(i) + "\n\nfirst-" +
                      std::to_string(i) + "\n";
    for (int l = 0; l < (i * 7) % 5; ++l) art += std::string(70, static_cast<char>('a' + l)) + "\n";
    art += "last-" + std::to_string(i) + "\n";
    bag += "#! rnews " + std::to_string(art.size()) + "\n" + art;
  }
  return bag;
}

// An empty root and the feed's bag, in the current directory.
void lay_out_feed() {
  fs::create_directory("NEWS");
  fs::create_directory("in");
  testrun::write_file("in/a.bag", feed());
}

int toss_in_process(bool delete_bags) {
  auto run = std::make_unique<gleaner::Run>();
  gleaner::Options options;
  options.sourcedir = "in";
  options.rootdir = "NEWS";
  options.quiet = true;
  options.delete_bags = delete_bags;
  std::string error;
  if (!gleaner::init_run(*run, options, error)) std::abort();
  testing::internal::CaptureStdout();
  const int status = gleaner::toss(*run);
  testing::internal::GetCapturedStdout();
  return status;
}

// How often each article's first and last line are stored below NEWS.
std::map<std::string, int> stored() {
  std::map<std::string, int> seen;
  for (const auto& e : fs::recursive_directory_iterator("NEWS")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().extension() == ".ndx" ||
        name.find('.') != std::string::npos)
      continue;
    const std::string m = testrun::read_file(e.path().string());
    for (const char* tag : {"first-", "last-"})
      for (std::size_t p = m.find(tag); p != std::string::npos; p = m.find(tag, p + 1))
        ++seen[m.substr(p, m.find('\xE3', p) - p)];
  }
  return seen;
}

// Every file below NEWS that the board reads, by path: the bases and the
// list of groups.
std::map<std::string, std::string> board_files() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator("NEWS")) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "GLEANER.LCK" && name.rfind("HISTORY.", 0) != 0)
      files[e.path().string()] = testrun::read_file(e.path().string());
  }
  return files;
}

std::string unsound() {
  msgscan::Summary summary;
  std::string out;
  msgscan::check_path("NEWS", summary, [&](const std::string& l) { out += l + "\n"; });
  return summary.all_sound() ? "" : out;
}

// Tosses the feed into a root of its own with nothing failing: the count of
// its write-like operations (0 when the run failed), and the files it made
// into `files` when asked.
long run_that_goes_well(std::map<std::string, std::string>* files) {
  testrun::WorkDir work;
  lay_out_feed();
  dosio::testing::fail_nth_write(0, 0);
  const int status = toss_in_process(true);
  const long total = dosio::testing::writes();
  dosio::set_dos_root("");
  EXPECT_EQ(status, gleaner::kDone);
  if (files != nullptr) *files = board_files();
  return status == gleaner::kDone ? total : 0;
}

}  // namespace

TEST(TossTest, AFailedWriteAnywhereLosesAndDoublesNothing) {
  std::freopen("/dev/null", "r", stdin);
  const long total = run_that_goes_well(nullptr);
  ASSERT_GT(total, 2 * kArticles);
  for (int err : {ENOSPC, EFBIG, EIO}) {
    for (long nth = 1; nth <= total; ++nth) {
      testrun::WorkDir work;
      lay_out_feed();
      dosio::testing::fail_nth_write(nth, err);
      const int status = toss_in_process(true);
      dosio::testing::fail_nth_write(0, 0);
      dosio::set_dos_root("");
      SCOPED_TRACE("write " + std::to_string(nth) + " failing with " + std::strerror(err));
      EXPECT_EQ(unsound(), "");
      for (const auto& [line, count] : stored()) EXPECT_EQ(count, 1) << line;
      if (status == gleaner::kDone) {
        // A failure the run could get round (a base that could not be made
        // sends its article to junk).
        EXPECT_FALSE(fs::exists("in/a.bag"));
        EXPECT_EQ(stored().size(), 2u * kArticles);
        continue;
      }
      EXPECT_EQ(status, gleaner::kError);
      // A second run completes the feed (when the bag was kept), storing
      // nothing twice.
      EXPECT_EQ(toss_in_process(true), gleaner::kDone);
      dosio::set_dos_root("");
      const auto all = stored();
      EXPECT_EQ(all.size(), 2u * kArticles);
      for (const auto& [line, count] : all) EXPECT_EQ(count, 1) << line;
      EXPECT_EQ(unsound(), "");
    }
  }
}

// The same run killed just before any one of its writes (a base half made,
// a message without its index entry, a new base not yet listed, ...), then
// run again: the bases and GROUPS.LST are byte for byte those of a run that
// was never killed.
TEST(TossTest, AKillBeforeAnyWriteLeavesWhatAnUninterruptedRunMakes) {
  std::freopen("/dev/null", "r", stdin);
  std::map<std::string, std::string> want;
  const long total = run_that_goes_well(&want);
  ASSERT_GT(total, 2 * kArticles);
  for (long nth = 1; nth <= total; ++nth) {
    testrun::WorkDir work;
    lay_out_feed();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dosio::testing::kill_at_nth_write(nth);
      toss_in_process(true);
      _exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    SCOPED_TRACE("killed before write " + std::to_string(nth));
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 137);
    EXPECT_EQ(toss_in_process(true), gleaner::kDone);
    dosio::set_dos_root("");
    EXPECT_FALSE(fs::exists("in/a.bag"));
    const auto got = board_files();
    for (const auto& [path, bytes] : want) {
      const auto it = got.find(path);
      EXPECT_TRUE(it != got.end() && it->second == bytes) << path;
    }
    for (const auto& [path, bytes] : got) EXPECT_EQ(want.count(path), 1u) << path;
    EXPECT_EQ(unsound(), "");
  }
}
