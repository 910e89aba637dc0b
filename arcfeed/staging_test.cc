// The moves into place, failed at every step in turn through the platform
// layer's seam: the target must come back exactly as it was.
#include "arcfeed/staging.h"
#include "dosio/testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "dosio/dosio.h"
#include "dosio/fsops.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> contents ("/" for a directory)

// Directories are recorded too, so an empty one left behind or lost makes two snapshots differ.
Tree snapshot(const fs::path& dir) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    t[e.path().lexically_relative(dir).string()] =
        e.is_directory() ? "/" : testrun::read_file(e.path().string());
  return t;
}

void stage(arcfeed::Staging& s, const Tree& files) {
  for (const auto& [rel, contents] : files) {
    const std::string& data = contents;  // older compilers capture no structured binding
    // The lambda may ignore what write() returns, because write_file() asks the sink itself
    // afterwards.
    const arcfeed::Problem p = s.write_file(rel, data.size(), -1, [&](arcfeed::EntrySink& sink) {
      sink.write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      return std::string();
    });
    // A fatal failure leaves only this helper; the calling test runs on.
    ASSERT_FALSE(p) << p.text;
  }
}

// Each round starts from a fresh target and lets the n-th change of the commit fail, until a round
// succeeds. The steps thus need no listing here, and a new one in commit() is covered by itself.
TEST(StagingCommit, AFailedMoveAtAnyStepPutsEverythingBack) {
  const Tree before = {
      {"a.bag", "old a"}, {"sub", "/"}, {"sub/c.bag", "old c"}, {"sub/keep.bag", "kept"}};
  // Covers a replaced file, new nested directories, a merge into an existing directory and, with
  // "sub/keep.bag", a file that must not be touched.
  const Tree staged = {{"a.bag", "new a"},
                       {"new/deep/x.bag", "x"},
                       {"sub/c.bag", "new c"},
                       {"sub/d.bag", "d"},
                       {"z.bag", "z"}};
  Tree after = before;
  for (const auto& [rel, data] : staged) after[rel] = data;
  // The staged tree names only files, while snapshot() also lists the directories made for them.
  after["new"] = after["new/deep"] = "/";

  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("change " + std::to_string(n) + " fails");
    testrun::TempDir dir;
    const fs::path target = dir.path();
    for (const auto& [rel, data] : before) {
      if (data == "/") {
        fs::create_directory(target / rel);
      } else {
        testrun::write_file((target / rel).string(), data);
      }
    }
    std::vector<std::string> placed;
    arcfeed::Problem p;
    {
      // The block destroys the Staging object before the target is compared, so its directory is
      // gone from the snapshot. The disk is declared first because the object still uses it in its
      // destructor.
      dosio::testing::FaultDisk disk;
      arcfeed::Staging s(disk);
      ASSERT_FALSE(s.create(target.string()));
      stage(s, staged);
      // Armed only after staging, so that the count starts with the first change made by commit().
      // Even rounds fail with an errno that blames the target, odd ones with one that blames the
      // archive.
      disk.fail_at(n, n % 2 == 0 ? ENOSPC : ENAMETOOLONG);
      p = s.commit(target.string(), placed);
      disk.fail_at(0, 0);
    }
    if (!p) {
      // The first success: the fault fell on removing the staging directory
      // (a leftover for the next run) or on nothing.
      Tree got = snapshot(target);
      std::erase_if(got, [](const auto& kv) { return kv.first.starts_with(".arcfeed-"); });
      EXPECT_EQ(got, after);
      EXPECT_EQ(placed, (std::vector<std::string>{"a.bag", "new/deep/x.bag", "sub/c.bag",
                                                  "sub/d.bag", "z.bag"}));
      break;
    }
    ++failures;
    EXPECT_EQ(p.kind,
              n % 2 == 0 ? arcfeed::Problem::Kind::kTarget : arcfeed::Problem::Kind::kArchive);
    EXPECT_EQ(snapshot(target), before) << p.text;
    // Ends the test if no round ever succeeds.
    ASSERT_LT(n, 100);
  }
  // Every rename, set-aside and new directory of the moves failed once.
  EXPECT_GE(failures, 9);
}

TEST(StagingWrite, AFileWrittenTwiceIsRefusedNotReplaced) {
  // What a file system that ignores case does with "a.bag" and "A.BAG".
  testrun::TempDir dir;
  arcfeed::Staging s(dosio::posix_disk());
  ASSERT_FALSE(s.create(dir.path()));
  stage(s, {{"sub/a.bag", "first"}});
  // The declared 6 bytes match "second", so a wrong length cannot be the cause of the refusal.
  const arcfeed::Problem p = s.write_file("sub/a.bag", 6, -1, [](arcfeed::EntrySink& sink) {
    sink.write(reinterpret_cast<const std::uint8_t*>("second"), 6);
    return std::string();
  });
  EXPECT_EQ(p.kind, arcfeed::Problem::Kind::kArchive);
  EXPECT_EQ(p.text, "sub/a.bag: the same file as an earlier entry");
  EXPECT_EQ(testrun::read_file(s.path() + "/e/sub/a.bag"), "first");
}

TEST(StagingLeftovers, OnlyDirectoriesNoRunHoldsAreRemoved) {
  testrun::TempDir dir;
  // Held by this same process, so the test also needs a lock that conflicts between two separate
  // opens within one process.
  arcfeed::Staging live(dosio::posix_disk());
  ASSERT_FALSE(live.create(dir.path()));
  fs::create_directories(fs::path(dir.path()) / ".arcfeed-dead01/e/sub");
  testrun::write_file(dir / ".arcfeed-dead01/e/sub/a.bag", "a");
  testrun::write_file(dir / ".arcfeed-file", "not a directory");
  fs::create_directory(fs::path(dir.path()) / "other");
  // The dead directory has only just been made, so it is the free lock and not its age that lets
  // it be removed.
  EXPECT_EQ(arcfeed::remove_leftovers(dosio::posix_disk(), dir.path()),
            std::vector<std::string>{dir / ".arcfeed-dead01"});
  EXPECT_TRUE(fs::exists(live.path()));
  EXPECT_TRUE(fs::exists(dir / ".arcfeed-file"));
  EXPECT_TRUE(fs::exists(dir / "other"));
}

}  // namespace
