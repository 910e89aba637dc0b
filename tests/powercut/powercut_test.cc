// The power cut on the real kernel. The built gleaner tosses a feed of 20
// bags on lossyfs (lossyfs.cc: a FUSE file system that drops what was not
// fsynced when its power is cut), started from the mount as a sysop starts
// it. The power is cut at a change drawn at random, gleaner is killed, the
// file system is mounted again over the same directory and gleaner run
// until it ends well. Then every base and the groups list are byte for byte
// those of one run on a plain directory that nothing cut, every base is
// sound, and the bags are all gone (y) or all there (n).
//
// The feed crosses a unit of work (64 MB of messages): the first unit's
// barrier runs while the second is tossed, and bags are deleted in the
// middle of the run.
//
// A failure names the cut: the change it struck and the writeback seed.
//   POWERCUT_REPLAY=y:CHANGE:SEED[,n:CHANGE:SEED...]  makes just those cuts;
//   POWERCUT_SEED=N                                   draws other cuts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

// The feed: two units of work, 20 bags, 200 groups.
constexpr int kArticles = 36000;
constexpr int kGroups = 200;
constexpr int kBags = 20;
constexpr int kFeedSeed = 24;
// Cuts per delete flag; each must strike the run itself. The count of
// changes varies from run to run (a unit ends when the barrier before it
// has, whenever that is), so a cut drawn near the end may come after the
// run; it is drawn again, farther from the end, up to kTries times.
constexpr int kCuts = 12;
constexpr int kTries = 5;
constexpr std::uint64_t kPlanSeed = 1994;
// A generous bound for anything the test waits for: no test waits for time,
// but a hung program must not hang the test.
constexpr auto kDeadline = std::chrono::minutes(10);

int decode(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Starts `argv` in `cwd` with standard input from /dev/null, standard
// output and error to `out` (and `err`), and `notify` as descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int out, int err,
            int notify = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open("/dev/null", O_RDONLY);
  if (::chdir(cwd.c_str()) != 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
      ::dup2(err, 2) < 0 || (notify >= 0 && ::dup2(notify, 3) < 0))
    ::_exit(127);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Reads what is there on `fd` (a line of lossyfs), waiting up to `wait`
// for it; "" at its end or when nothing came.
std::string read_some(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// lossyfs mounted over a backing directory until unmount() or the end of
// this object.
class Mount {
 public:
  // `cut_at` 0: the power goes only when cut() says so. `log`: where
  // lossyfs's own messages go.
  Mount(std::string backing, std::string point, std::string log, long cut_at = 0,
        std::uint64_t seed = 0)
      : point_(std::move(point)), log_(std::move(log)) {
    fs::create_directories(point_);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      problem_ = "cannot make a pipe";
      return;
    }
    notify_ = pipe_fds[0];
    const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> argv{LOSSYFS_BIN, "--notify", "3"};
    if (cut_at > 0)
      argv.insert(argv.end(), {"--cut-at", std::to_string(cut_at), "--seed", std::to_string(seed)});
    argv.insert(argv.end(), {backing, point_});
    pid_ = spawn(argv, "/", err, err, pipe_fds[1]);
    ::close(pipe_fds[1]);
    ::close(err);
    if (read_some(notify_, kDeadline) == "ready\n") return;
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    skip_ = decode(wstatus) == 77;
    problem_ = "lossyfs could not mount " + backing + " on " + point_ + " (status " +
               std::to_string(decode(wstatus)) + "): " + testrun::read_file(log_);
    while (!problem_.empty() && problem_.back() == '\n') problem_.pop_back();
  }
  ~Mount() { unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Why it is not mounted ("" when it is), and whether that is this
  // machine's lack (no FUSE) rather than a fault.
  const std::string& problem() const { return problem_; }
  bool skip() const { return skip_; }
  int notify() const { return notify_; }

  // Cuts the power now.
  void cut(std::uint64_t seed) {
    testrun::write_file(point_ + "/.lossyfs", "cut " + std::to_string(seed) + "\n");
  }
  // The count of changes so far.
  long changes() const {
    std::istringstream text(testrun::read_file(point_ + "/.lossyfs"));
    std::string word;
    long n = -1;
    text >> word >> n;
    return word == "changes" ? n : -1;
  }
  // lossyfs's status once unmounted (0: all went well).
  int unmount() {
    if (pid_ < 0) return status_;
    ::kill(pid_, SIGTERM);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    status_ = decode(wstatus);
    if (notify_ >= 0) ::close(notify_);
    notify_ = -1;
    return status_;
  }

 private:
  std::string point_, log_, problem_;
  pid_t pid_ = -1;
  int notify_ = -1;
  int status_ = 0;
  bool skip_ = false;
};

// Why FUSE cannot be used here, or "" when it can: asked once, by
// mounting an empty directory.
std::string why_no_fuse() {
  static const std::string why = [] {
    if (std::string(LOSSYFS_BIN).empty())
      return std::string("libfuse3-dev was missing when this was built (tools/install-deps)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      return std::string("/dev/fuse cannot be used: ") + std::strerror(errno);
    testrun::TempDir dir;
    fs::create_directory(dir / "back");
    Mount m(dir / "back", dir / "mnt", dir / "lossyfs.log");
    if (m.problem().empty()) return std::string();
    if (m.skip()) return m.problem();
    ADD_FAILURE() << m.problem();
    return std::string();
  }();
  return why;
}

#define SKIP_WITHOUT_FUSE()                                                              \
  if (const std::string why = why_no_fuse(); !why.empty()) {                             \
    GTEST_SKIP() << "no FUSE file system can be mounted here, so no power cut: " << why; \
  }

// The files below a root that the board reads, by relative path: the bases
// and the groups list, whose dates (the day of the run) are left out.
std::map<std::string, std::string> board_files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind("GLEANER.", 0) == 0 || name.rfind("HISTORY.", 0) == 0)
      continue;
    std::string bytes = testrun::read_file(e.path().string());
    if (name == "GROUPS.LST") {
      // Each line ends in " YYYY-MM-DD\r\n".
      for (std::size_t end = bytes.find("\r\n"); end != std::string::npos;
           end = bytes.find("\r\n", end + 2))
        if (end >= 10) bytes.replace(end - 10, 10, "YYYY-MM-DD");
    }
    files[fs::relative(e.path(), root).string()] = std::move(bytes);
  }
  return files;
}

// The generated feed and what one run that nothing cut makes of it on a
// plain directory, for each delete flag; made once per process.
struct Suite {
  testrun::TempDir dir;
  std::string feed() const { return dir / "feed"; }
  std::map<std::string, std::map<std::string, std::string>> reference;  // by flag
};

const Suite& suite() {
  static const std::unique_ptr<Suite> s = [] {
    auto made = std::make_unique<Suite>();
    const auto gen =
        testrun::run(FEEDGEN_BIN, {"--seed", std::to_string(kFeedSeed), "--articles",
                                   std::to_string(kArticles), "--groups", std::to_string(kGroups),
                                   "--bags", std::to_string(kBags), "--out", made->feed()});
    EXPECT_EQ(gen.status, 0) << gen.err;
    for (const std::string flag : {"y", "n"}) {
      const std::string ref = made->dir / ("ref-" + flag);
      fs::create_directories(ref + "/NEWS");
      fs::copy(made->feed(), ref + "/in");
      testrun::Options o;
      o.cwd = ref;
      const auto r = testrun::run(GLEANER_BIN, {"in", "NEWS", flag}, o);
      EXPECT_EQ(r.status, 0) << r.err;
      made->reference[flag] = board_files(ref + "/NEWS");
    }
    return made;
  }();
  return *s;
}

// How the bases below `root` differ from `ref`: "" when byte for byte the
// same, else the count and the first few files.
std::string differences(const std::string& root, const std::map<std::string, std::string>& ref) {
  const auto got = board_files(root);
  std::vector<std::string> differ;
  for (const auto& [path, bytes] : ref) {
    const auto it = got.find(path);
    if (it == got.end())
      differ.push_back(path + " is missing");
    else if (it->second != bytes)
      differ.push_back(path + " differs (" + std::to_string(it->second.size()) + " bytes, " +
                       std::to_string(bytes.size()) + " in the reference)");
  }
  for (const auto& [path, bytes] : got)
    if (ref.count(path) == 0) differ.push_back(path + " is not in the reference");
  if (differ.empty()) return "";
  std::string text = std::to_string(differ.size()) + " files differ from the reference:";
  for (std::size_t i = 0; i < differ.size() && i < 5; ++i) text += "\n  " + differ[i];
  return text;
}

// The bags left in a source directory, by name, with their sizes.
std::map<std::string, std::uintmax_t> bags(const std::string& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = e.file_size();
  return out;
}

struct Tossed {
  int status = -1;
  std::string head, tail;  // the beginning and the end of what it printed
  long struck = -1;        // the change the power cut struck during the run, else -1
};

// gleaner IN NEWS FLAG, started in `cwd`. With `watch`, it is killed as
// soon as that file system says its power was cut.
Tossed toss(const std::string& cwd, const std::string& flag, Mount* watch = nullptr) {
  Tossed t;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return t;
  const pid_t pid = spawn({GLEANER_BIN, "in", "NEWS", flag}, cwd, out[1], out[1]);
  ::close(out[1]);
  std::string said;  // what lossyfs said
  const auto struck = [&] {
    const std::size_t at = said.find("cut ");
    if (at != std::string::npos && said.find('\n', at) != std::string::npos)
      t.struck = std::strtol(said.c_str() + at + 4, nullptr, 10);
    return t.struck >= 0;
  };
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  bool killed = false, watching = watch != nullptr;
  for (;;) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {watching ? watch->notify() : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "gleaner in " << cwd << " did not end in time: killed";
      ::kill(pid, SIGKILL);
      break;
    }
    if (p[1].revents != 0) {
      char buf[64];
      const ssize_t n = ::read(p[1].fd, buf, sizeof buf);
      if (n > 0)
        said.append(buf, static_cast<std::size_t>(n));
      else
        watching = false;  // lossyfs is gone: gleaner's changes fail from here on
      if (!killed && struck()) {
        ::kill(pid, SIGKILL);  // right after the cut, as the machine stops
        killed = true;
      }
    }
    if (p[0].revents != 0) {
      char buf[65536];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      if (t.head.size() < 4096)
        t.head.append(buf,
                      std::min<std::size_t>(4096 - t.head.size(), static_cast<std::size_t>(n)));
      t.tail.append(buf, static_cast<std::size_t>(n));
      if (t.tail.size() > 8192) t.tail.erase(0, t.tail.size() - 4096);
    }
  }
  ::close(out[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  t.status = decode(wstatus);
  // The cut may have ended gleaner (its changes failing) before it was
  // killed: lossyfs said so before it answered the change.
  if (watching && !killed) {
    said += read_some(watch->notify(), std::chrono::milliseconds(0));
    struck();
  }
  return t;
}

// One power cut and what follows it, in `work`: the feed tossed with `flag`
// on a fresh mount until the power goes at change `at` (0: after the run,
// through the control file) with writeback `seed`; then gleaner run again
// on a new mount until it ends well, and the result compared. `changes` is
// set to the count of changes the run made (with `at` 0). Returns whether
// the cut struck the run itself.
bool cut_and_recover(const std::string& work, const std::string& flag, long at, std::uint64_t seed,
                     long* changes = nullptr) {
  const std::string back = work + "/back", point = work + "/mnt", log = work + "/lossyfs.log";
  fs::create_directories(back + "/NEWS");
  fs::copy(suite().feed(), back + "/in");
  bool in_run = false;
  {
    Mount m(back, point, log, at, seed);
    if (!m.problem().empty()) {
      ADD_FAILURE() << m.problem();
      return false;
    }
    const Tossed t = toss(point, flag, &m);
    in_run = t.struck >= 0;
    if (!in_run) {
      // The run ended before the cut: it ended well, and the cut comes now.
      EXPECT_EQ(t.status, 0) << t.tail;
      if (changes != nullptr) *changes = m.changes();
      m.cut(seed);
    }
    EXPECT_EQ(m.unmount(), 0) << testrun::read_file(log);
  }
  // The power is back: nothing is pending any more.
  {
    Mount m(back, point, log);
    if (!m.problem().empty()) {
      ADD_FAILURE() << m.problem();
      return in_run;
    }
    Tossed again;
    for (int run = 0; run < 3 && again.status != 0; ++run) again = toss(point, flag);
    EXPECT_EQ(again.status, 0) << "gleaner did not end well in 3 runs after the cut:\n"
                               << again.tail;
    if (!in_run) {  // everything was durable: nothing to recover
      EXPECT_EQ(again.head.find("Recovered"), std::string::npos) << again.head;
    }
    EXPECT_EQ(m.unmount(), 0) << testrun::read_file(log);
  }
  EXPECT_EQ(differences(back + "/NEWS", suite().reference.at(flag)), "");
  testrun::Options o;
  o.cwd = back;
  const auto check = testrun::run(MSGSCAN_BIN, {"--check", "NEWS"}, o);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const auto left = bags(back + "/in");
  if (flag == "y") {
    EXPECT_TRUE(left.empty()) << left.size() << " bags left, the first " << left.begin()->first;
  } else {
    EXPECT_EQ(left, bags(suite().feed())) << "the bags are not all there as they were";
  }
  return in_run;
}

struct Cut {
  long at = 0;
  std::uint64_t seed = 0;
};

// The cuts for `flag`: from POWERCUT_REPLAY when it names any, else drawn
// from the plan seed over the `changes` of a run, a third of them losing
// every page not durable (seed 0), and a third in the last twentieth of the
// run, where the last barrier, the bags' deletion and the history's commit
// lie.
std::vector<Cut> plan(const std::string& flag, long changes) {
  std::vector<Cut> cuts;
  if (const char* replay = std::getenv("POWERCUT_REPLAY")) {
    std::istringstream list(replay);
    for (std::string item; std::getline(list, item, ',');) {
      char f = 0;
      long at = 0;
      unsigned long long seed = 0;
      if (std::sscanf(item.c_str(), "%c:%ld:%llu", &f, &at, &seed) == 3 &&
          std::string(1, f) == flag)
        cuts.push_back({at, seed});
    }
    return cuts;
  }
  std::uint64_t plan_seed = kPlanSeed;
  if (const char* s = std::getenv("POWERCUT_SEED")) plan_seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 random(plan_seed + (flag == "y" ? 0 : 1));
  for (int i = 0; i < kCuts; ++i) {
    Cut c;
    if (i % 3 == 2)
      c.at = changes - 1 - static_cast<long>(random() % static_cast<std::uint64_t>(changes / 20));
    else
      c.at = 1 + static_cast<long>(random() % static_cast<std::uint64_t>(changes - 1));
    c.seed = i % 3 == 0 ? 0 : 1 + random() % 1000000000;
    cuts.push_back(c);
  }
  return cuts;
}

// The count of changes of a run on lossyfs that nothing cuts.
long count_changes(const std::string& flag) {
  testrun::TempDir work;
  fs::create_directories(work / "back/NEWS");
  fs::copy(suite().feed(), work / "back/in");
  Mount m(work / "back", work / "mnt", work / "lossyfs.log");
  if (!m.problem().empty()) {
    ADD_FAILURE() << m.problem();
    return 0;
  }
  const Tossed t = toss(work / "mnt", flag);
  EXPECT_EQ(t.status, 0) << t.tail;
  return m.changes();
}

void cuts_at_random_moments(const std::string& flag) {
  const long changes = count_changes(flag);
  ASSERT_GT(changes, 1000);
  const std::vector<Cut> cuts = plan(flag, changes);
  const bool replay = std::getenv("POWERCUT_REPLAY") != nullptr;
  long shortest = changes;  // the fewest changes a run was seen to make
  int missed = 0;           // cuts that came after the run in every try
  for (const Cut& planned : cuts) {
    Cut c = planned;
    for (int attempt = 1;; ++attempt) {
      const std::string name = "cut at change " + std::to_string(c.at) + " of about " +
                               std::to_string(changes) + ", writeback seed " +
                               std::to_string(c.seed) + ", with " + flag +
                               " (replay: POWERCUT_REPLAY=" + flag + ":" + std::to_string(c.at) +
                               ":" + std::to_string(c.seed) + ")";
      SCOPED_TRACE(name);
      testrun::TempDir work;
      long made = 0;
      const bool struck = cut_and_recover(work.path(), flag, c.at, c.seed, &made);
      std::printf("%s: %s\n", name.c_str(), struck ? "struck the run" : "came after the run");
      if (::testing::Test::HasFailure()) return;  // the first failing cut is the one to replay
      if (struck || replay) break;
      if (attempt == kTries) {
        ++missed;
        break;
      }
      // The run was shorter than the cut: the same cut again, as far before
      // the end of the shortest run seen as planned, and farther back with
      // each try (1, 3, 7, 15 fortieths of the run).
      shortest = std::min(shortest, made);
      const long back = (changes - planned.at) + changes / 40 * ((1L << attempt) - 1);
      c.at = std::max(1L, shortest - back);
    }
  }
  EXPECT_EQ(missed, 0) << "cuts that came after the run in " << kTries << " tries";
}

TEST(PowerCutTest, ACutRightAfterARunThatEndedWellLosesNothing) {
  SKIP_WITHOUT_FUSE();
  for (const std::string flag : {"y", "n"}) {
    SCOPED_TRACE("with " + flag);
    testrun::TempDir work;
    long changes = 0;
    EXPECT_FALSE(cut_and_recover(work.path(), flag, 0, 0, &changes));
    EXPECT_GT(changes, 1000);
  }
}

TEST(PowerCutTest, CutsAtRandomMomentsWithDeletingLoseAndDoubleNothing) {
  SKIP_WITHOUT_FUSE();
  cuts_at_random_moments("y");
}

TEST(PowerCutTest, CutsAtRandomMomentsWithKeepingLoseAndDoubleNothing) {
  SKIP_WITHOUT_FUSE();
  cuts_at_random_moments("n");
}

// ---- lossyfs itself: what the test above rests on ----

// Writes `bytes` at `offset` of a file of the mount (made when missing),
// then syncs it when `sync`.
void put(const std::string& path, const std::string& bytes, off_t offset, bool sync,
         int flags = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()))
      << path;
  if (sync) {
    EXPECT_EQ(::fsync(fd), 0) << path;
  }
  ::close(fd);
}

// Every kind of change, synced or not, then the power cut with nothing
// written back: each file is as it was when last synced, every directory
// operation stays, and the file system takes no change until mounted again.
TEST(LossyfsTest, ACutPutsBackAllThatWasNotSynced) {
  SKIP_WITHOUT_FUSE();
  testrun::TempDir dir;
  const std::string back = dir / "back", mnt = dir / "mnt";
  fs::create_directory(back);
  std::map<std::string, std::optional<std::string>> want;  // nullopt: no such file
  {
    Mount m(back, mnt, dir / "lossyfs.log");
    ASSERT_EQ(m.problem(), "");
    const std::string a(10000, 'a');
    put(mnt + "/synced", a, 0, true);
    put(mnt + "/synced", std::string(4000, 'b'), 5000, false);   // over the synced bytes
    put(mnt + "/synced", std::string(3000, 'c'), 10000, false);  // and past them
    want["synced"] = a;

    put(mnt + "/unsynced", std::string(5000, 'e'), 0, false);
    want["unsynced"] = "";  // made (a directory operation), never written durably

    put(mnt + "/other", std::string(9000, 'd'), 0, false);
    const int reader = ::open((mnt + "/other").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::fdatasync(reader), 0);  // any descriptor of the file makes it durable
    ::close(reader);
    want["other"] = std::string(9000, 'd');

    put(mnt + "/shrunk", std::string(9000, 'f'), 0, true);
    EXPECT_EQ(::truncate((mnt + "/shrunk").c_str(), 100), 0);
    want["shrunk"] = std::string(9000, 'f');

    put(mnt + "/emptied", std::string(8000, 'i'), 0, true);
    put(mnt + "/emptied", "j", 0, false, O_TRUNC);
    want["emptied"] = std::string(8000, 'i');

    put(mnt + "/replaced", std::string(5000, 'g'), 0, true);
    put(mnt + "/new", std::string(6000, 'h'), 0, false);
    EXPECT_EQ(::rename((mnt + "/new").c_str(), (mnt + "/replaced").c_str()), 0);
    want["replaced"] = "";  // the rename stays, the data it brought was never synced
    want["new"] = std::nullopt;

    put(mnt + "/gone", "k", 0, true);
    EXPECT_EQ(::unlink((mnt + "/gone").c_str()), 0);
    want["gone"] = std::nullopt;

    EXPECT_EQ(::mkdir((mnt + "/made").c_str(), 0755), 0);
    put(mnt + "/made/big", std::string(3 << 20, 'l'), 0, true);  // larger than one write
    put(mnt + "/made/big", std::string(70000, 'm'), 1 << 20, false);
    want["made/big"] = std::string(3 << 20, 'l');

    m.cut(0);
    // Off: every change fails, reading goes on.
    EXPECT_EQ(::mkdir((mnt + "/later").c_str(), 0755), -1);
    EXPECT_EQ(errno, EIO);
    const int fd = ::open((mnt + "/synced").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
    char c = 0;
    EXPECT_EQ(::pread(fd, &c, 1, 0), 1);
    ::close(fd);
    EXPECT_EQ(m.unmount(), 0);
  }
  for (const auto& [name, bytes] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::exists(back + "/" + name), bytes.has_value());
    if (bytes) {
      EXPECT_TRUE(testrun::read_file(back + "/" + name) == *bytes);
    }
  }
  EXPECT_TRUE(fs::is_directory(back + "/made"));
  EXPECT_FALSE(fs::exists(back + "/later"));
  // Mounted again, the power is back.
  Mount again(back, mnt, dir / "lossyfs.log");
  ASSERT_EQ(again.problem(), "");
  EXPECT_EQ(::mkdir((mnt + "/later").c_str(), 0755), 0);
}

// The power cut at a given change (that change fails already), with a
// part of the pages written back: each page and the length are either as
// synced or as written last, never a mix within a page.
TEST(LossyfsTest, ACutAtAChangeWritesBackSomePagesWhole) {
  SKIP_WITHOUT_FUSE();
  constexpr int kPages = 64;
  testrun::TempDir dir;
  const std::string back = dir / "back", mnt = dir / "mnt";
  fs::create_directory(back);
  // Changes: the file made (1), its pages written (2..65) and synced (66),
  // written over (67..130), one page more (131); the power goes at 132.
  constexpr long kCutAt = 2 * kPages + 4;
  {
    Mount m(back, mnt, dir / "lossyfs.log", kCutAt, 7);
    ASSERT_EQ(m.problem(), "");
    const std::string path = mnt + "/pages";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int p = 0; p < kPages; ++p) ::pwrite(fd, std::string(4096, 'o').data(), 4096, p * 4096);
    EXPECT_EQ(::fsync(fd), 0);
    for (int p = 0; p < kPages; ++p) ::pwrite(fd, std::string(4096, 'n').data(), 4096, p * 4096);
    EXPECT_EQ(::pwrite(fd, std::string(4096, 'n').data(), 4096, kPages * 4096), 4096);
    EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);  // the change the power went at
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    // Said before the change was answered: nothing to wait for.
    EXPECT_EQ(read_some(m.notify(), std::chrono::milliseconds(0)),
              "cut " + std::to_string(kCutAt) + "\n");
    EXPECT_EQ(m.unmount(), 0);
  }
  const std::string got = testrun::read_file(back + "/pages");
  ASSERT_TRUE(got.size() == kPages * 4096 || got.size() == (kPages + 1) * 4096) << got.size();
  int kept = 0;
  for (std::size_t p = 0; p < got.size() / 4096; ++p) {
    const std::string page = got.substr(p * 4096, 4096);
    const bool old_page = page == std::string(4096, 'o'), new_page = page == std::string(4096, 'n');
    // The page past the synced length was nothing before: zeros.
    const bool nothing = p == kPages && page == std::string(4096, '\0');
    EXPECT_TRUE(old_page || new_page || nothing) << "page " << p << " is a mix";
    kept += new_page ? 1 : 0;
  }
  // Seed 7 keeps some pages and not others (a seed that kept all or none
  // would test nothing here).
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kPages);
}

}  // namespace
