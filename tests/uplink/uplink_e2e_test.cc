// uplink fetch end to end: a real news server (inn2 on 127.0.0.1 with TLS
// and a login), the built uplink, gleaner and msgscan, as a sysop runs them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dosio/dosio.h"
#include "dosio/testing.h"
#include "tests/support/run.h"
#include "tests/uplink/newsserver.h"
#include "uplink/config.h"
#include "uplink/fetch.h"

namespace fs = std::filesystem;

namespace {

// Starts out null and is only handed to the environment below; SetUp fails a test that still finds
// it null, so no test body uses it unchecked.
testnews::NewsServer* g_server = nullptr;

// The articles on the server, fed once: local.test holds lt-1 .. lt-40 as
// articles 1 .. 40, comp.lang.c clc-1 .. clc-12, local.other lo-1 .. lo-6.
constexpr int kLocalTest = 40, kCompLangC = 12, kLocalOther = 6;

// Initialising this constant makes the call that registers the environment, before main runs the
// tests. googletest takes ownership of the environment, so nothing here deletes it. Each triple
// gives a group, its number of articles and the prefix that expected() puts into their
// Message-IDs.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testnews::ServerEnvironment(g_server, NEWSSERVER_SH, NNTPFEED_PY,
                                    {{"local.test", kLocalTest, "lt"},
                                     {"comp.lang.c", kCompLangC, "clc"},
                                     {"local.other", kLocalOther, "lo"}}));

// A board (BOARD/NEWS), a bag directory and an uplink.conf in a fresh
// directory.
class Fetch : public ::testing::Test {
 protected:
  // Each test gets settings that work against the real server and then changes only the members it
  // is about. A server with a skip reason skips the test, while one with an error fails it; in
  // both cases the test body does not run.
  void SetUp() override {
    ASSERT_NE(g_server, nullptr);
    if (!g_server->skip_reason().empty()) GTEST_SKIP() << g_server->skip_reason();
    ASSERT_EQ(g_server->error(), "");
    fs::create_directories(dir_ / "bbs/NEWS");
    fs::create_directories(dir_ / "bags");
    server_ = {{"host", "127.0.0.1"}, {"port", g_server->get("TLS_PORT")},
               {"tls", "yes"},        {"ca-file", g_server->get("CA_FILE")},
               {"user", "reader"},    {"password", "sesame-42"},
               {"timeout", "30"}};
    // `local.*` alone would take in local.other as well, so the exclusion is tested too: an lo-
    // article in a bag makes the comparison with the expected IDs fail.
    carry_ = "local.*, comp.lang.c, !local.other";
    // Far above the 40 articles of the largest group, so by default a new group is fetched from
    // its first article.
    limits_ = {{"new-group-articles", "1000"}};
  }

  // Writes the configuration anew from the members at each call, so a change to server_, carry_ or
  // limits_ counts from the next fetch() on. The maps write their keys in sorted order, which
  // fixes the line number of every setting; the test of a bad setting relies on that.
  std::string config_path() {
    std::string text = "[server]\n";
    for (const auto& [k, v] : server_) text += k + " = " + v + "\n";
    text += "[groups]\ncarry = " + carry_ + "\n";
    text += "[board]\ndir = " + (dir_ / "bbs") + "\nroot = NEWS\nbags = " + (dir_ / "bags") +
            "\ndomain = bbs.example.org\nfrom = {name} <{user}@{domain}>\n";
    text += "[limits]\n";
    for (const auto& [k, v] : limits_) text += k + " = " + v + "\n";
    const std::string path = dir_ / "uplink.conf";
    testrun::write_file(path, text);
    // The file carries the login's password, so its permissions are replaced by read and write for
    // the owner alone.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  testrun::Result fetch() { return testrun::run(UPLINK_BIN, {"-c", config_path(), "fetch"}); }

  // The base directory is given as the relative name NEWS, so the gleaner has to run inside bbs;
  // the bag directory does not depend on that.
  testrun::Result toss() {
    testrun::Options o;
    o.cwd = dir_ / "bbs";
    return testrun::run(GLEANER_BIN, {"-q", dir_ / "bags", "NEWS", "y"}, o);
  }

  // The Message-IDs in every .bag of the bag directory, with how often
  // each came; fails the test on a batch whose counts are not exact.
  std::map<std::string, int> bagged() {
    // Counts instead of a set, so that an article delivered twice shows up as a 2 and differs from
    // the 1 that expected() gives.
    std::map<std::string, int> ids;
    for (const auto& e : fs::directory_iterator(dir_ / "bags")) {
      const std::string name = e.path().filename();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
      if (name.size() < 4 || name.substr(name.size() - 4) != ".bag") continue;
      const std::string data = testrun::read_file(e.path());
      std::size_t pos = 0;
      // Walks the batch by its own byte counts. With "#! rnews 300" at 0 the line end is at 12,
      // the article fills 13 to 312 and the next header must stand at 313; a count that is off by
      // one makes the next header check fail.
      while (pos < data.size()) {
        const std::size_t nl = data.find('\n', pos);
        EXPECT_EQ(data.compare(pos, 9, "#! rnews "), 0) << name << " at " << pos;
        // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a
        // value, so the loop must leave by itself before it parses a count that is not there.
        if (nl == std::string::npos || data.compare(pos, 9, "#! rnews ") != 0) break;
        const std::size_t n = std::stoul(data.substr(pos + 9, nl - pos - 9));
        EXPECT_LE(nl + 1 + n, data.size()) << name << ": cut off";
        const std::string article = data.substr(nl + 1, n);
        EXPECT_EQ(article.find('\r'), std::string::npos) << "CR in " << name;
        EXPECT_EQ(article.back(), '\n');
        // The search text is 14 characters long, so the ID starts at id + 14 and runs up to the
        // next '>'. The leading line feed ties the match to the start of a line. An article
        // without a match is left out of the map and so turns up as a missing ID.
        const std::size_t id = article.find("\nMessage-ID: <");
        if (id != std::string::npos)
          ++ids[article.substr(id + 14, article.find('>', id) - id - 14)];
        pos = nl + 1 + n;
      }
    }
    return ids;
  }

  // The IDs `from` to `to`, both included, each expected exactly once: ("lt", 26, 35) gives ten
  // entries.
  static std::map<std::string, int> expected(const std::string& prefix, int from, int to) {
    std::map<std::string, int> ids;
    for (int k = from; k <= to; ++k) ids[prefix + "-" + std::to_string(k) + "@test.invalid"] = 1;
    return ids;
  }
  // insert keeps the entry of `a` when both maps hold a key and does not add the counts up. The
  // sets joined here have different prefixes, so they share no key.
  static std::map<std::string, int> merged(std::map<std::string, int> a,
                                           const std::map<std::string, int>& b) {
    a.insert(b.begin(), b.end());
    return a;
  }

  // The messages of a base as msgscan lists them.
  int messages(const std::string& base) {
    const testrun::Result r = testrun::run(MSGSCAN_BIN, {dir_ / ("bbs/" + base)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The text searched for is 16 characters long, and stoi reads the digits after it and stops at
    // the first other character. Without that text the result is -1, which no expected count
    // equals.
    const std::size_t at = r.out.find("active messages ");
    return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 16));
  }

  testrun::TempDir dir_;
  std::map<std::string, std::string> server_, limits_;
  std::string carry_;
};

TEST_F(Fetch, EveryArticleReachesItsBaseOnceAndASecondRunFetchesNothing) {
  const testrun::Result r = fetch();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("local.test: articles 1-40: 40 fetched"), std::string::npos) << r.out;
  // No lo- article is expected, because the default carry_ line excludes local.other.
  const auto want = merged(expected("lt", 1, kLocalTest), expected("clc", 1, kCompLangC));
  EXPECT_EQ(bagged(), want);

  const testrun::Result t = toss();
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_EQ(messages("NEWS/local/test"), kLocalTest);
  EXPECT_EQ(messages("NEWS/comp/lang/c"), kCompLangC);
  const testrun::Result check = testrun::run(MSGSCAN_BIN, {"--check", dir_ / "bbs/NEWS"});
  EXPECT_EQ(check.status, 0) << check.out;

  // Nothing changed on the server, so the second run must find nothing new. The empty bag
  // directory checked below also shows that the toss removed the bags it took in.
  const testrun::Result again = fetch();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("0 articles fetched into 0 bags"), std::string::npos) << again.out;
  EXPECT_TRUE(bagged().empty());
}

TEST_F(Fetch, ArticlesTheHistoryHoldsAreNotDownloaded) {
  ASSERT_EQ(fetch().status, 0);
  ASSERT_EQ(toss().status, 0);
  // The state lost: every article is new by number, but the history knows
  // them; a gleaner holds the history meanwhile (its exclusive lock).
  fs::remove(dir_ / "bbs/NEWS/UPLINK.DAT");
  // An flock belongs to the open file, so the uplink process, which opens the history itself,
  // really meets a foreign lock. O_CLOEXEC keeps the descriptor out of the programs started
  // meanwhile.
  const int held = ::open((dir_ / "bbs/NEWS/HISTORY.DB").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const testrun::Result r = fetch();
  ::close(held);
  // Checked only after the descriptor is closed, so a failing assertion cannot leave the test
  // program holding the lock.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The history is held by a running gleaner: looked up without its lock"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0 articles fetched into 0 bags, " +
                       std::to_string(kLocalTest + kCompLangC) + " known"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(bagged().empty());
}

TEST_F(Fetch, StartTlsANewGroupStartsAtItsNewestAndTheLimitLeavesTheRestForLater) {
  server_["port"] = g_server->get("PLAIN_PORT");
  server_["tls"] = "starttls";
  carry_ = "local.test";
  // Of 40 articles a new group takes the newest 15, which are 26 to 40. The limit of 10 for a run
  // stops the first fetch at 35 and leaves 5.
  limits_ = {{"new-group-articles", "15"}, {"articles-per-group", "10"}, {"bag-size", "2K"}};
  testrun::Result r = fetch();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("local.test: articles 26-35: 10 fetched, 0 known, 0 too large, 0 gone; 5 left"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(bagged(), expected("lt", 26, 35));
  r = fetch();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // No toss ran in between, so the bags of both runs lie side by side: 26 to 35 from the first and
  // 36 to 40 from the second, with none fetched again.
  EXPECT_EQ(bagged(), expected("lt", 26, kLocalTest));
}

TEST_F(Fetch, TooLargeArticlesStayOnTheServer) {
  carry_ = "comp.lang.c";
  // Lower than the size of any of the 12 articles, so all are passed over; the run still counts as
  // a success with status 0.
  limits_["max-article-size"] = "100";
  const testrun::Result r = fetch();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("0 fetched, 0 known, 12 too large"), std::string::npos) << r.out;
  EXPECT_TRUE(bagged().empty());
}

// A fetch killed just before each of its writes in turn (as kill -9 would),
// then run again to the end: every article is delivered once, in a whole
// bag, and no temporary file is left.
TEST_F(Fetch, AKillBeforeAnyWriteLosesNothingAndFetchesNothingTwice) {
  carry_ = "comp.lang.c, alt.test.empty";  // a new empty group: a state written without a bag
  limits_["bag-size"] = "2K";              // several bags, so kills fall between them
  const std::string conf = config_path();
  uplink::Config config;
  ASSERT_EQ(uplink::load_config(conf, config), "");
  const auto want = expected("clc", 1, kCompLangC);
  bool finished = false;
  // Each round kills one write later than the round before, until a fetch ends without reaching
  // its kill. The bound of 400 ends the sweep if that never happens, and the check after the loop
  // then fails.
  for (long nth = 1; nth < 400 && !finished; ++nth) {
    SCOPED_TRACE("killed before write " + std::to_string(nth));
    // Bags and state are both wiped, so every round starts as a first fetch and the nth write
    // falls at a comparable place.
    fs::remove_all(dir_ / "bags");
    fs::remove_all(dir_ / "bbs/NEWS");
    fs::create_directories(dir_ / "bags");
    fs::create_directories(dir_ / "bbs/NEWS");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child runs the fetch through the library, because only there can the disk be replaced by
    // one that fails on demand. _exit leaves without the exit handlers and without writing out
    // stdio buffers copied from the parent.
    if (pid == 0) {
      dosio::testing::FaultDisk disk;
      disk.kill_at(nth);
      std::ostringstream sink;
      _exit(uplink::fetch(config, sink, sink, disk));
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    if (WEXITSTATUS(wstatus) == 0) {
      finished = true;  // fewer writes than nth: the sweep is complete
    } else {
      // 137 is 128 + 9, the status a shell reports for kill -9. Here it arrives as an ordinary
      // exit, which is why WIFEXITED is required above.
      ASSERT_EQ(WEXITSTATUS(wstatus), 137);
      // The recovery run is the real program on the directories the killed child left, with the
      // same settings.
      const testrun::Result r = fetch();
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Checked in the last round too, where no kill happened, so the plain run through the library
    // is held to the same result.
    ASSERT_EQ(bagged(), want);
  }
  EXPECT_TRUE(finished);
}

// A server on 127.0.0.1 that accepts and then says `greeting` (nothing at
// all when empty) and keeps the connection open until it is destroyed.
class FakeServer {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, and getsockname reads back
  // which one. If a step fails, port_ stays 0 and no thread is started.
  explicit FakeServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Serves a single connection. The thread uses the members through `this`, so the destructor
    // has to join it before they go away.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
      char b[256];
      // Discards what the client sends and returns only when the client closes or the connection
      // fails; this is what holds the connection open.
      while (::read(c, b, sizeof b) > 0) {
      }
      ::close(c);
    });
  }
  // The client has gone by now (its run ended), or never came: the
  // shutdown wakes an accept() that still waits.
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The order matters: without the shutdown before it, the join could wait forever for a client,
    // and closing the socket before the join would take it away under the thread. No thread exists
    // when the constructor gave up early.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// One row of the failure table: the label for the trace, the exit status wanted, and a piece of
// text the error line must contain.
struct FailureCase {
  const char* name;
  int status;
  const char* says;
};

TEST_F(Fetch, EachFailureGivesOneClearLineAndItsStatus) {
  // Restored before every case, so that one case's broken setting does not leak into the next.
  const std::map<std::string, std::string> good = server_;
  const std::vector<std::pair<FailureCase, std::function<void()>>> cases = {
      {{"wrong password", uplink::kLoginRefused, "refused the login of reader: 481"},
       [&] { server_["password"] = "wrong"; }},
      {{"no login at all", uplink::kLoginRefused, "the server wants a login"},
       [&] {
         server_.erase("user");
         server_.erase("password");
       }},
      {{"certificate for another host", uplink::kTlsFailed, "not trusted"},
       [&] { server_["port"] = g_server->get("OTHER_HOST_PORT"); }},
      {{"certificate of an unknown CA", uplink::kTlsFailed, "not trusted"},
       [&] { server_.erase("ca-file"); }},
      {{"nothing listens", uplink::kServerFailed, "cannot connect"},
       [&] {
         // `gone` is destroyed when this function returns, so its port is closed again before the
         // fetch starts.
         FakeServer gone("");  // a port that was just free
         server_["port"] = std::to_string(gone.port());
       }},
  };
  for (const auto& [c, change] : cases) {
    SCOPED_TRACE(c.name);
    server_ = good;
    change();
    const testrun::Result r = fetch();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Counts line ends, so a second message or a missing line end fails as well.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(bagged().empty());
  }
}

TEST_F(Fetch, AMissingGroupIsSkippedAndTheOthersAreFetched) {
  carry_ = "no.such.group, comp.lang.c";
  const testrun::Result r = fetch();
  // The status reports the skipped group although the run went on and delivered the other one.
  EXPECT_EQ(r.status, uplink::kGroupsSkipped) << r.out << r.err;
  EXPECT_NE(r.err.find("no group no.such.group on the server (411"), std::string::npos) << r.err;
  EXPECT_EQ(bagged(), expected("clc", 1, kCompLangC));
}

TEST_F(Fetch, AServerThatRefusesOrStopsAnsweringEndsTheRunWithStatus4) {
  // Without TLS the greeting is the first thing the client waits for, so the plain text of
  // FakeServer reaches it directly.
  server_["tls"] = "no";
  server_.erase("ca-file");
  // Keeps the wait for the silent server short; the message checked below repeats this number.
  server_["timeout"] = "2";
  {
    FakeServer silent("");  // accepts, then never says a word
    server_["port"] = std::to_string(silent.port());
    const testrun::Result r = fetch();
    EXPECT_EQ(r.status, uplink::kServerFailed) << r.out << r.err;
    EXPECT_NE(r.err.find("no answer within 2 seconds"), std::string::npos) << r.err;
  }
  {
    FakeServer busy("502 Too many connections\r\n");
    server_["port"] = std::to_string(busy.port());
    const testrun::Result r = fetch();
    EXPECT_EQ(r.status, uplink::kServerFailed) << r.out << r.err;
    EXPECT_NE(r.err.find("refused the connection: 502 Too many connections"), std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(bagged().empty());
}

TEST_F(Fetch, ABadSettingNamesItsKeyAndLineWithStatus2) {
  limits_["timeout-ish"] = "3";
  const testrun::Result r = fetch();
  EXPECT_EQ(r.status, uplink::kUsage);
  EXPECT_NE(r.err.find("uplink.conf:19: unknown key 'timeout-ish' in [limits]"), std::string::npos)
      << r.err;
}

}  // namespace
