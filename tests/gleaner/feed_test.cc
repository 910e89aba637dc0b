// A real-sized generated feed tossed in one run: every base it makes must
// hold every invariant of the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace
