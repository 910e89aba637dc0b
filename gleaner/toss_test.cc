// A run tossed in-process on a disk that fails, ends the process or loses
// power at every point of it, then tossed again: every base is sound and
// holds each article exactly once, byte for byte as a run that nothing
// interrupted. The feed is small, with the flushes and units of work made
// small too, so that a run has many of each: bags finished inside and
// across units, a base made in a unit that is taken back, a long article
// over several messages and flushes, a duplicate, a group that is the
// parent of another.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "dosio/testing.h"
#include "gleaner/gleaner.h"
#include "msgscan/check.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr int kArticles = 24;

std::string article(int i, const std::string& group, int lines) {
  std::string art = "Newsgroups: " + group + "\nMessage-ID: <" + std::to_string(i) +
                    "@test>\nSubject: " + std::to_string(i) + "\n\nfirst-" + std::to_string(i) +
                    "\n";
  for (int l = 0; l < lines; ++l) art += std::string(70, static_cast<char>('a' + l % 26)) + "\n";
  art += "last-" + std::to_string(i) + "\n";
  return "#! rnews " + std::to_string(art.size()) + "\n" + art;
}

// Two bags: the first with a long article (over 32 KB, so several
// messages); the second with the first's article 3 again.
void lay_out_feed() {
  fs::create_directory("NEWS");
  fs::create_directory("in");
  const char* groups[] = {"comp.lang.c", "misc", "rec.autos", "rec.autos.vw", "misc"};
  std::string a, b;
  for (int i = 0; i < kArticles; ++i) {
    const int lines = i == 5 ? 700 : (i * 7) % 5;
    (i < kArticles / 2 ? a : b) += article(i, groups[i % 5], lines);
  }
  b += article(3, groups[3 % 5], (3 * 7) % 5);
  testrun::write_file("in/a.bag", a);
  testrun::write_file("in/b.bag", b);
}

struct Tossed {
  int status = -1;
  std::string out;
};

Tossed toss_in_process(dosio::Disk& disk, bool delete_bags) {
  auto run = std::make_unique<gleaner::Run>(disk);
  gleaner::Options options;
  options.sourcedir = "in";
  options.rootdir = "NEWS";
  options.quiet = true;
  options.delete_bags = delete_bags;
  std::string error;
  if (!gleaner::init_run(*run, options, error)) std::abort();
  run->stage_bytes = 2048;
  run->stage_hard_bytes = 8192;
  run->unit_bytes = 6144;
  testing::internal::CaptureStdout();
  Tossed t;
  t.status = gleaner::exit_status(gleaner::toss(*run));
  t.out = testing::internal::GetCapturedStdout();
  return t;
}

Tossed toss_in_process(bool delete_bags) {
  dosio::testing::FaultDisk disk;  // all goes through, without waiting for the real disk
  return toss_in_process(disk, delete_bags);
}

// How long barriers lag behind in a run: with `y` each says it is done
// only two articles after it is, so that the next unit is journaled and
// written while it is under way, as on a real disk; with `n` at once.
int lag(bool delete_bags) {
  return delete_bags ? 12 : 0;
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
    if (e.is_regular_file() && name.rfind("GLEANER.", 0) != 0 && name.rfind("HISTORY.", 0) != 0)
      files[e.path().string()] = testrun::read_file(e.path().string());
  }
  return files;
}

std::string unsound() {
  msgscan::Summary summary;
  std::string out;
  dosio::Platform platform;
  msgscan::check_path(platform, "NEWS", summary, [&](const std::string& l) { out += l + "\n"; });
  return summary.all_sound() ? "" : out;
}

// What a run that nothing interrupts makes (with `delete_bags`), and the
// count of its changing operations.
struct Reference {
  long ops = 0;
  std::map<std::string, std::string> files;
};
Reference reference(bool delete_bags) {
  testrun::WorkDir work;
  lay_out_feed();
  dosio::testing::FaultDisk disk;
  disk.lag_barriers(lag(delete_bags));
  const Tossed t = toss_in_process(disk, delete_bags);
  EXPECT_EQ(t.status, gleaner::kExitDone) << t.out;
  Reference r;
  r.ops = disk.ops();
  r.files = board_files();
  EXPECT_EQ(stored().size(), 2u * kArticles);
  return r;
}

// The tree below NEWS is what the reference run made; with `y` every bag
// went.
void expect_as_reference(const Reference& want, bool delete_bags) {
  const auto got = board_files();
  for (const auto& [path, bytes] : want.files) {
    const auto it = got.find(path);
    EXPECT_TRUE(it != got.end() && it->second == bytes) << path;
  }
  for (const auto& [path, bytes] : got) EXPECT_EQ(want.files.count(path), 1u) << path;
  EXPECT_EQ(unsound(), "");
  EXPECT_EQ(fs::exists("in/a.bag") || fs::exists("in/b.bag"), !delete_bags);
}

}  // namespace

TEST(TossTest, AFailedWriteAnywhereLosesAndDoublesNothing) {
  std::freopen("/dev/null", "r", stdin);
  const long total = reference(true).ops;
  ASSERT_GT(total, 2 * kArticles);
  struct Mode {
    int err;
    bool lasting;  // the disk stays full
  } modes[] = {{ENOSPC, false}, {EFBIG, false}, {EIO, false}, {ENOSPC, true}};
  for (const Mode& mode : modes) {
    for (long nth = 1; nth <= total; ++nth) {
      testrun::WorkDir work;
      lay_out_feed();
      dosio::testing::FaultDisk disk;
      disk.lag_barriers(lag(true));
      disk.fail_at(nth, mode.err, mode.lasting);
      const Tossed t = toss_in_process(disk, true);
      SCOPED_TRACE("change " + std::to_string(nth) + " failing with " + std::strerror(mode.err) +
                   (mode.lasting ? ", the disk staying full" : ""));
      EXPECT_EQ(unsound(), "");
      for (const auto& [line, count] : stored()) EXPECT_EQ(count, 1) << line;
      if (t.status == gleaner::kExitDone) {
        // A failure the run could get round (a base that could not be made
        // sends its article to junk).
        EXPECT_FALSE(fs::exists("in/a.bag"));
        EXPECT_EQ(stored().size(), 2u * kArticles);
        continue;
      }
      EXPECT_EQ(t.status, gleaner::kExitError) << t.out;
      // A second run completes the feed, storing nothing twice.
      EXPECT_EQ(toss_in_process(true).status, gleaner::kExitDone);
      const auto all = stored();
      EXPECT_EQ(all.size(), 2u * kArticles);
      for (const auto& [line, count] : all) EXPECT_EQ(count, 1) << line;
      EXPECT_EQ(unsound(), "");
    }
  }
}

// The same run killed just before any one of its changes (a base half
// made, a message without its index entry, a unit not yet done, a bag
// about to be deleted...), then run again: the bases and GROUPS.LST are
// byte for byte those of a run that was never killed.
TEST(TossTest, AKillBeforeAnyChangeLeavesWhatAnUninterruptedRunMakes) {
  std::freopen("/dev/null", "r", stdin);
  for (const bool delete_bags : {true, false}) {
    const Reference want = reference(delete_bags);
    ASSERT_GT(want.ops, 2 * kArticles);
    for (long nth = 1; nth <= want.ops; ++nth) {
      testrun::WorkDir work;
      lay_out_feed();
      std::fflush(nullptr);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        dosio::testing::FaultDisk disk;
        disk.lag_barriers(lag(delete_bags));
        disk.kill_at(nth);
        toss_in_process(disk, delete_bags);
        _exit(0);
      }
      int wstatus = 0;
      ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
      SCOPED_TRACE("killed before change " + std::to_string(nth) + (delete_bags ? " (y)" : " (n)"));
      ASSERT_TRUE(WIFEXITED(wstatus));
      EXPECT_EQ(WEXITSTATUS(wstatus), 137);
      const Tossed again = toss_in_process(delete_bags);
      EXPECT_EQ(again.status, gleaner::kExitDone) << again.out;
      expect_as_reference(want, delete_bags);
    }
  }
}

// The power cut: from a change on nothing reaches the disk, and of what
// the run wrote since its last sync of a file (or of the whole file
// system) all is lost, or a random part of it page by page, as a kernel
// that wrote its pages back in no order leaves it. Then the run is made
// again until it ends well: byte for byte what a run that nothing cut
// makes, every article once.
TEST(TossTest, APowerCutAnywhereLosesAndDoublesNothing) {
  std::freopen("/dev/null", "r", stdin);
  for (const bool delete_bags : {true, false}) {
    const Reference want = reference(delete_bags);
    for (long nth = 1; nth <= want.ops; ++nth) {
      for (std::uint64_t seed : {0, 1, 2}) {
        testrun::WorkDir work;
        lay_out_feed();
        // With `y` the file system is synced whole, with `n` file by file.
        dosio::testing::CrashDisk disk(delete_bags);
        disk.lag_barriers(lag(delete_bags));
        disk.power_off_at(nth);
        toss_in_process(disk, delete_bags);
        disk.cut(seed);
        SCOPED_TRACE("power cut at change " + std::to_string(nth) + ", seed " +
                     std::to_string(seed) + (delete_bags ? " (y)" : " (n)"));
        const Tossed again = toss_in_process(delete_bags);
        EXPECT_EQ(again.status, gleaner::kExitDone) << again.out;
        expect_as_reference(want, delete_bags);
        for (const auto& [line, count] : stored()) ASSERT_EQ(count, 1) << line;
      }
    }
  }
}

// A run that ended well has made everything durable: a cut right after it
// loses nothing.
TEST(TossTest, APowerCutAfterARunLosesNothing) {
  std::freopen("/dev/null", "r", stdin);
  for (const bool delete_bags : {true, false}) {
    const Reference want = reference(delete_bags);
    testrun::WorkDir work;
    lay_out_feed();
    dosio::testing::CrashDisk disk(delete_bags);
    disk.lag_barriers(12);
    EXPECT_EQ(toss_in_process(disk, delete_bags).status, gleaner::kExitDone);
    disk.cut(0);
    expect_as_reference(want, delete_bags);
    // And the run after it finds nothing to do over.
    const Tossed again = toss_in_process(delete_bags);
    EXPECT_EQ(again.status, gleaner::kExitDone);
    EXPECT_EQ(again.out.find("Recovered"), std::string::npos) << again.out;
    expect_as_reference(want, delete_bags);
  }
}
