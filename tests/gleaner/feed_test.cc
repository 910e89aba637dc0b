// A real-sized generated feed tossed in one run: every base it makes must
// hold every invariant of the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "tests/support/run.h"
#include "tests/support/sound.h"

namespace fs = std::filesystem;

namespace {

// A real-sized feed: 50,000 articles over 300 groups. (Under the sanitizers
// the test takes about 25 s.)
constexpr int kArticles = 50000;

TEST(FeedTest, GeneratedFeedTossedAndEveryBaseSound) {
  const int n = kArticles;
  testrun::TempDir dir;
  fs::create_directory(dir / "NEWS");
  const auto gen =
      testrun::run(FEEDGEN_BIN, {"--seed", "1994", "--articles", std::to_string(n), "--groups",
                                 "300", "--bags", "10", "--out", dir / "in"});
  ASSERT_EQ(gen.status, 0) << gen.err;

  testrun::Options o;
  o.cwd = dir.path();
  const auto r = testrun::run(GLEANER_BIN, {"in", "NEWS", "y"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir / "in"));  // every .bag tossed whole and deleted

  msgscan::Summary stats;
  EXPECT_EQ(testrun::base_problems(dir / "NEWS", &stats), "");
  // Every message shows one progress line (they begin with a blank), and
  // every article is at least one message.
  std::istringstream lines(r.out);
  std::size_t progress = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == ' ') ++progress;
  EXPECT_EQ(stats.messages, progress);
  EXPECT_GE(stats.messages, static_cast<std::size_t>(n));
  EXPECT_GT(stats.bases, 100u);
  EXPECT_LE(stats.bases, 300u);

  // The sysop's own checker agrees.
  const auto check = testrun::run(MSGSCAN_BIN, {"--check", "NEWS"}, o);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find(std::to_string(stats.messages) + " messages: all sound"),
            std::string::npos)
      << check.out;
}

// The message bases below `root`: path -> bytes.
std::map<std::string, std::string> bases(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind("GLEANER.", 0) == 0 || name.rfind("HISTORY.", 0) == 0)
      continue;
    out[fs::relative(e.path(), root).string()] = testrun::read_file(e.path().string());
  }
  return out;
}

// kill -9 at random moments of a toss, each followed by a rerun: at the end
// the bases are byte for byte those of one toss that was never interrupted,
// so every article is stored exactly once, in its place.
TEST(FeedTest, KilledAtRandomMomentsStoresEveryArticleOnce) {
  testrun::TempDir dir;
  const auto gen = testrun::run(FEEDGEN_BIN, {"--seed", "7", "--articles", "20000", "--groups",
                                              "200", "--bags", "8", "--out", dir / "feed"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  testrun::Options o;
  o.cwd = dir.path();
  fs::create_directory(dir / "REF");
  ASSERT_EQ(testrun::run(GLEANER_BIN, {"feed", "REF", "n"}, o).status, 0);

  fs::create_directory(dir / "NEWS");
  fs::copy(dir / "feed", dir / "in");
  std::mt19937 rng(1994);
  int kills = 0;
  for (int round = 0; round < 8; ++round) {
    const std::size_t at = 20000 + rng() % 1500000;  // bytes of output before the kill
    testrun::Options k = o;
    bool sent = false;
    k.on_output = [&](const std::string& so_far, int pid) {
      if (!sent && so_far.size() > at) {
        ::kill(pid, SIGKILL);
        sent = true;
      }
    };
    const auto r = testrun::run(GLEANER_BIN, {"in", "NEWS", "y"}, k);
    if (sent) {
      ++kills;
      EXPECT_EQ(r.status, 128 + SIGKILL);
    } else {
      EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    }
  }
  EXPECT_GE(kills, 4);
  const auto last = testrun::run(GLEANER_BIN, {"in", "NEWS", "y"}, o);
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(fs::is_empty(dir / "in"));
  // Compared file by file (a difference names the file, not its bytes);
  // the lists of bases differ only in the root's name.
  auto got = bases(dir / "NEWS"), want = bases(dir / "REF");
  auto list = got["GROUPS.LST"], ref_list = want["GROUPS.LST"];
  for (std::size_t p; (p = ref_list.find(" REF\\")) != std::string::npos;)
    ref_list.replace(p, 5, " NEWS\\");
  EXPECT_EQ(list, ref_list);
  std::vector<std::string> differ;
  for (const auto& [path, bytes] : want)
    if (path != "GROUPS.LST" && got[path] != bytes) differ.push_back(path);
  for (const auto& [path, bytes] : got)
    if (want.count(path) == 0) differ.push_back(path + " (not in the reference)");
  EXPECT_TRUE(differ.empty()) << differ.size() << " files differ, the first: " << differ.front();
  const auto check = testrun::run(MSGSCAN_BIN, {"--check", "NEWS"}, o);
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
