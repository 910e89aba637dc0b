// uplink post end to end: a real news server (inn2 on 127.0.0.1 with TLS
// and a login); articles fetched with uplink and tossed with gleaner; the
// board's replies written into the bases as the board writes them; posted
// with the built uplink and read back with a newsreader of our own
// (nntpread.py), field by field.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dosio/dosio.h"
#include "dosio/testing.h"
#include "tests/support/boardpost.h"
#include "tests/support/run.h"
#include "tests/uplink/newsserver.h"
#include "uplink/config.h"
#include "uplink/post.h"

namespace fs = std::filesystem;

namespace {

testnews::NewsServer* g_server = nullptr;

// Registered during static initialisation, before the tests run; googletest owns the object. Its
// SetUp fills g_server through the reference and feeds the three groups. Articles that a test
// posts stay on this one server, so the tests compare with a count taken beforehand and not with 5
// or 3.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testnews::ServerEnvironment(
    g_server, NEWSSERVER_SH, NNTPFEED_PY,
    {{"local.test", 5, "lt"}, {"comp.lang.c", 3, "clc"}, {"local.noposts", 2, "np"}}));

// The headers of an article (LF line ends, folded lines joined), by name.
std::map<std::string, std::string> headers_of(const std::string& article) {
  std::map<std::string, std::string> h;
  std::string last;
  std::istringstream in(article);
  // The first empty line ends the headers. A name that occurs twice keeps its last value, and a
  // folded line is joined with its leading blank or tab kept.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if ((line[0] == ' ' || line[0] == '\t') && !last.empty()) {
      h[last] += line;
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    last = line.substr(0, colon);
    h[last] = line.substr(colon + 2);
  }
  return h;
}

std::string body_of(const std::string& article) {
  // The offset of 2 steps over both line feeds, so the body starts with its first own byte.
  const std::size_t at = article.find("\n\n");
  return at == std::string::npos ? "" : article.substr(at + 2);
}

// A board (BOARD/NEWS) fed from the server, a bag directory and an
// uplink.conf in a fresh directory.
class Post : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_server, nullptr);
    // A server that cannot be had skips the test, while one that failed to start makes it fail on
    // the next line.
    if (!g_server->skip_reason().empty()) GTEST_SKIP() << g_server->skip_reason();
    ASSERT_EQ(g_server->error(), "");
    fs::create_directories(dir_ / "bbs/NEWS");
    fs::create_directories(dir_ / "bags");
  }

  // Writes the file anew on each call with the present value of domain_, so a test that changes
  // domain_ gets the new one with its next uplink() call. The file holds a password, hence the
  // permissions for the owner alone.
  std::string config_path() {
    const std::string text =
        "[server]\nhost = 127.0.0.1\nport = " + g_server->get("TLS_PORT") +
        "\ntls = yes\nca-file = " + g_server->get("CA_FILE") +
        "\nuser = reader\npassword = sesame-42\ntimeout = 30\n"
        "[groups]\ncarry = local.*, comp.lang.c\n"
        "[board]\ndir = " +
        (dir_ / "bbs") + "\nroot = NEWS\nbags = " + (dir_ / "bags") + "\ndomain = " + domain_ +
        "\nfrom = {name} <{user}@{domain}>\n[limits]\nnew-group-articles = 1000\n";
    const std::string path = dir_ / "uplink.conf";
    testrun::write_file(path, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  testrun::Result uplink(const std::string& command) {
    return testrun::run(UPLINK_BIN, {"-c", config_path(), command});
  }
  testrun::Result toss() {
    testrun::Options o;
    // The root is passed as the relative name NEWS, so gleaner has to start in the board's
    // directory.
    o.cwd = dir_ / "bbs";
    return testrun::run(GLEANER_BIN, {"-q", dir_ / "bags", "NEWS", "y"}, o);
  }
  // The board as the feed leaves it: fetched and tossed.
  void fetch_and_toss() {
    const testrun::Result f = uplink("fetch");
    ASSERT_EQ(f.status, 0) << f.out << f.err;
    const testrun::Result t = toss();
    ASSERT_EQ(t.status, 0) << t.out << t.err;
  }
  // `base` is the path below NEWS, with the group's dots as slashes: local.test is local/test. The
  // number returned is needed later to work out the Message-ID.
  std::uint32_t add(const std::string& base, const testrun::BoardPost& m) {
    const std::uint32_t n = testrun::append_board_message(dir_ / ("bbs/NEWS/" + base), m);
    EXPECT_NE(n, 0u) << base;
    return n;
  }

  testrun::Result read(const std::string& what, const std::string& arg) {
    return testrun::run("/usr/bin/env",
                        {"python3", NNTPREAD_PY, g_server->get("TLS_PORT"),
                         g_server->get("CA_FILE"), "reader", "sesame-42", what, arg});
  }
  long count(const std::string& group) {
    const testrun::Result r = read("count", group);
    EXPECT_EQ(r.status, 0) << r.err;
    // After a failure the output may hold no number, so std::stol is kept away from it.
    return r.status == 0 ? std::stol(r.out) : -1;
  }
  // A multiset, so that an article listed twice is counted twice and not folded into one.
  std::multiset<std::string> ids(const std::string& group) {
    const testrun::Result r = read("ids", group);
    EXPECT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  }

  testrun::TempDir dir_;
  std::string domain_ = "bbs.example.org";
};

TEST_F(Post, ThePublicNetworkRepliesGoOutOnceAndComeBackAsDuplicates) {
  fetch_and_toss();
  const long before = count("local.test");
  // A reply to a fetched article (lt-2 is message 2), with an umlaut and a
  // line longer than an article's line may be.
  testrun::BoardPost reply;
  // Code page 437: 0x94 is o with an umlaut and 0x81 is u with an umlaut.
  reply.from = "J\x94RG M\x81LLER";
  reply.subject = "Re: Article 2 of local.tes";  // the board's 25 bytes
  reply.reference = 2;
  // The literal is split after \xe1 because the e that follows would otherwise be read as a
  // further hex digit. The text also holds blanks at a line's end, a line that starts with a dot
  // and a line of 1,200 characters; the body check below shows what becomes of each.
  reply.text =
      "Gr\x81\xe1"
      "e vom Board.   \n.A dot first.\n" +
      std::string(1200, 'x') + "\n";
  const std::uint32_t n_reply = add("local/test", reply);
  testrun::BoardPost p;
  p.text = "Only for callers.\n";
  // The same post is added three times, each time with one thing that keeps it off the network: no
  // echo flag, then status '*', then a password. The earlier attribute is put back before the next
  // is set, so each message has a single reason to stay behind.
  p.echo = ' ';
  add("local/test", p);  // not marked for the network
  p.echo = 'E';
  p.status = '*';
  add("local/test", p);  // private
  p.status = ' ';
  p.password = "SESAME";
  add("local/test", p);  // under a password
  testrun::BoardPost thread;
  thread.from = "ANNA SYSOP";
  thread.subject = "A thread of the board";
  // A status that is neither blank nor '*'; this message is expected to go out.
  thread.status = '-';
  thread.text = "Who reads this?\n";
  const std::uint32_t n_thread = add("local/test", thread);
  testrun::BoardPost answer;
  answer.subject = "Re: A thread of the board";
  // Refers to a message written on the board and not to a fetched article, the opposite case to
  // the first reply.
  answer.reference = n_thread;
  answer.text = "I do.\n";
  const std::uint32_t n_answer = add("local/test", answer);

  const testrun::Result r = uplink("post");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Six messages were added and three may leave: the reply, the thread and its answer. The three
  // bases are those of the three fed groups.
  EXPECT_NE(r.out.find("Summary: 3 bases, 3 posted, 0 on the server already, 0 refused"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count("local.test"), before + 3);
  std::string made;  // the day GROUPS.LST gives the base
  {
    const std::string list = testrun::read_file(dir_ / "bbs/NEWS/GROUPS.LST");
    const std::size_t at = list.find("local.test NEWS\\LOCAL\\TEST ");
    ASSERT_NE(at, std::string::npos) << list;
    // 27 is the length of the text searched for, its last blank included. The ten characters after
    // it are the date, which loses its hyphens for use in the Message-ID.
    made = list.substr(at + 27, 10);
    made.erase(std::remove(made.begin(), made.end(), '-'), made.end());
  }
  const auto message_id = [&](std::uint32_t n) {
    return "<" + std::to_string(n) + "." + made + ".local.test@bbs.example.org>";
  };
  std::multiset<std::string> want_ids = ids("local.test");
  for (const std::uint32_t n : {n_reply, n_thread, n_answer})
    EXPECT_EQ(want_ids.count(message_id(n)), 1u) << message_id(n);

  // The reply, field by field.
  const testrun::Result a = read("article", message_id(n_reply));
  ASSERT_EQ(a.status, 0) << a.err;
  auto h = headers_of(a.out);
  // The name is sent as a Q encoded word, in which an underscore stands for a blank. The address
  // is made from the same name in plain letters: umlauts lose their dots, capitals become small
  // and the blank becomes a dot.
  EXPECT_EQ(h["From"], "=?UTF-8?Q?J=C3=B6RG_M=C3=BCLLER?= <jorg.muller@bbs.example.org>");
  EXPECT_EQ(h["Newsgroups"], "local.test");
  // Differs from the subject set on the reply above, so the board's shortened copy is not what
  // goes out.
  EXPECT_EQ(h["Subject"], "Re: Article 2 of lt");
  // The board's reference 2 has become the Message-ID of the article stored under that number.
  EXPECT_EQ(h["References"], "<lt-2@test.invalid>");
  EXPECT_EQ(h["In-Reply-To"], "<lt-2@test.invalid>");
  EXPECT_EQ(h["Message-ID"], message_id(n_reply));
  EXPECT_EQ(h["MIME-Version"], "1.0");
  EXPECT_EQ(h["Content-Type"], "text/plain; charset=UTF-8");
  EXPECT_EQ(h["Content-Transfer-Encoding"], "8bit");
  // The first 22 characters end with the minutes, because the board's date and time, here the
  // defaults of BoardPost, carry no seconds.
  EXPECT_EQ(h["Date"].substr(0, 22), "Thu, 17 Dec 2026 21:20");
  // The text arrives as UTF-8, the blanks before the line end are gone and the leading dot is
  // still a single one. The long line is cut at 998 characters, the most an article's line may
  // hold without its line end, which leaves 202 for the second piece.
  EXPECT_EQ(body_of(a.out),
            "Gr\xc3\xbc\xc3\x9f"
            "e vom Board.\n.A dot first.\n" +
                std::string(998, 'x') + "\n" + std::string(202, 'x') + "\n");
  // A reply to a board message: its own subject, no References.
  const testrun::Result b = read("article", message_id(n_answer));
  ASSERT_EQ(b.status, 0) << b.err;
  h = headers_of(b.out);
  EXPECT_EQ(h["Subject"], "Re: A thread of the board");
  // count() looks without adding, whereas h["References"] would create an empty entry.
  EXPECT_EQ(h.count("References"), 0u);
  EXPECT_EQ(h.count("In-Reply-To"), 0u);
  EXPECT_EQ(headers_of(read("article", message_id(n_thread)).out)["From"],
            "ANNA SYSOP <anna.sysop@bbs.example.org>");

  // The loop: the next fetch knows them from the history; a gleaner fed
  // them anyway skips them as duplicates.
  const testrun::Result f = uplink("fetch");
  ASSERT_EQ(f.status, 0) << f.out << f.err;
  // With the five fed articles alone on the server beforehand, this reads "articles 6-8: 0
  // fetched, 3 known".
  EXPECT_NE(f.out.find("local.test: articles " + std::to_string(before + 1) + "-" +
                       std::to_string(before + 3) + ": 0 fetched, 3 known"),
            std::string::npos)
      << f.out;
  std::string bag;
  for (const std::uint32_t n : {n_reply, n_thread, n_answer}) {
    const std::string art = read("article", message_id(n)).out;
    // An rnews batch gives the size in bytes before each article, so the size must be that of
    // exactly the text appended after it.
    bag += "#! rnews " + std::to_string(art.size()) + "\n" + art;
  }
  // Put straight into the bag directory, the articles go round uplink's history, and gleaner's own
  // check for duplicates has to catch them.
  testrun::write_file(dir_ / "bags/again.bag", bag);
  const testrun::Result t = toss();
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("0 articles stored, 0 new bases, 0 filed in junk, 3 duplicates skipped"),
            std::string::npos)
      << t.out;

  // A second post finds nothing new.
  const testrun::Result again = uplink("post");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("0 posted, 0 on the server already, 0 refused"), std::string::npos)
      << again.out;
  EXPECT_EQ(count("local.test"), before + 3);
}

TEST_F(Post, ARefusedMessageIsOneLineStatus7AndNotTriedAgain) {
  fetch_and_toss();
  testrun::BoardPost p;
  p.text = "Posting where the server takes no posts.\n";
  const std::uint32_t n = add("local/noposts", p);
  p.text = "This one goes.\n";
  // A message in a second group shows that the refusal does not stop the rest of the run.
  const std::uint32_t m = add("comp/lang/c", p);
  const long before = count("comp.lang.c");
  testrun::Result r = uplink("post");
  EXPECT_EQ(r.status, uplink::kRefused) << r.out << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(
      r.err.find("uplink: NEWS\\LOCAL\\NOPOSTS message " + std::to_string(n) +
                 " (local.noposts) refused by 127.0.0.1:" + g_server->get("TLS_PORT") + ": 441 "),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("NEWS\\COMP\\LANG\\C message " + std::to_string(m) + ": posted"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count("comp.lang.c"), before + 1);
  // Status 0 and an empty error output show that the refused message was not offered to the server
  // again.
  r = uplink("post");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

// A post killed at each of its writes in turn (as kill -9 would), and at
// each of its steps on the network, then run again to the end: each
// message is on the server once, none is lost.
TEST_F(Post, AKillAtAnyMomentPostsNothingTwiceAndLosesNothing) {
  fetch_and_toss();
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < 2; ++i) {
    testrun::BoardPost p;
    p.text = "Board message " + std::to_string(i) + ".\n";
    p.reference = i == 0 ? 1 : 0;
    numbers.push_back(add("comp/lang/c", p));
  }
  const std::string template_dir = dir_ / "template";
  // Copied after the messages are added and before anything is posted, so each round can start
  // from the same unposted board. It lies beside bbs because bbs is removed in every round.
  fs::copy(dir_ / "bbs", template_dir, fs::copy_options::recursive);
  std::string made;
  {
    const std::string list = testrun::read_file(dir_ / "bbs/NEWS/GROUPS.LST");
    const std::size_t at = list.find("comp.lang.c NEWS\\COMP\\LANG\\C ");
    ASSERT_NE(at, std::string::npos) << list;
    // 29 is the length of the text searched for, its last blank included.
    made = list.substr(at + 29, 10);
    made.erase(std::remove(made.begin(), made.end(), '-'), made.end());
  }
  struct Kill {
    long write = 0;  // before the nth write, or
    long step = 0;   // at the nth step of a post
  };
  std::vector<Kill> kills;
  // Three steps for each message: two messages give the kills at steps 1 to 6.
  for (long s = 1; s <= 3 * static_cast<long>(numbers.size()); ++s) kills.push_back({0, s});
  // 199 is a ceiling and not the expected number of writes. The sweep ends once a round finishes
  // before its kill is reached.
  for (long w = 1; w < 200; ++w) kills.push_back({w, 0});
  int round = 0;
  // The board is reset in each round but the server is not, so this total is carried forward and
  // grows by two a round.
  std::size_t before = ids("comp.lang.c").size();
  bool writes_done = false;
  for (const Kill& k : kills) {
    if (k.write != 0 && writes_done) break;
    ++round;
    SCOPED_TRACE(k.write != 0 ? "killed before write " + std::to_string(k.write)
                              : "killed at step " + std::to_string(k.step));
    // Every round posts as a board of its own: Message-IDs of their own.
    domain_ = "round" + std::to_string(round) + ".example.org";
    fs::remove_all(dir_ / "bbs");
    fs::copy(template_dir, dir_ / "bbs", fs::copy_options::recursive);
    // Must come after domain_ is set, since the call writes the domain into the file that both the
    // child and the later runs use.
    const std::string conf = config_path();
    uplink::Config config;
    ASSERT_EQ(uplink::load_config(conf, config), "");
    // The child calls uplink::post directly instead of running the built program, because the
    // failing disk and the step hook can be handed over only within the process. It leaves through
    // _exit, so the test program's own exit handlers do not run a second time.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dosio::testing::FaultDisk disk;
      if (k.write != 0) disk.kill_at(k.write);
      long steps = 0;
      uplink::PostOptions o;
      o.step = [&](std::string_view) {
        // 137 is 128 + 9, the status a shell reports after kill -9. The parent expects the same
        // number from a kill at a write.
        if (++steps == k.step) _exit(137);
      };
      std::ostringstream sink;
      _exit(uplink::post(config, o, sink, sink, disk));
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    testrun::Result r;
    if (WEXITSTATUS(wstatus) == 0) {
      writes_done = k.write != 0;  // fewer writes than k.write: the sweep is complete
    } else {
      ASSERT_EQ(WEXITSTATUS(wstatus), 137);
      // The run after the kill uses the built program and must finish what the child left undone.
      r = uplink("post");
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The group's articles: those of the rounds before and this round's, each once.
    const std::multiset<std::string> on_server = ids("comp.lang.c");
    // The total catches an article posted twice under different Message-IDs; the loop below
    // catches one that is missing or listed twice under its own.
    EXPECT_EQ(on_server.size(), before + numbers.size()) << r.out;
    before = on_server.size();
    for (const std::uint32_t n : numbers) {
      const std::string id = "<" + std::to_string(n) + "." + made + ".comp.lang.c@" + domain_ + ">";
      EXPECT_EQ(on_server.count(id), 1u) << id;
    }
    // Once a round has finished, a further run must not even offer a message that the server
    // already has, so the count for those is 0 as well.
    const testrun::Result again = uplink("post");
    EXPECT_NE(again.out.find("0 posted, 0 on the server already"), std::string::npos) << again.out;
  }
  // Fails when all 199 kills were used up without a round that ran to its end, as the later writes
  // would then be untested.
  EXPECT_TRUE(writes_done);
}

// The loop as cron runs it: newsfeed -u fetches, tosses, posts.
TEST_F(Post, NewsfeedRunsTheWholeLoop) {
  ::setenv("GLEANER", GLEANER_BIN, 1);
  ::setenv("ARCFEED", ARCFEED_BIN, 1);
  ::setenv("UPLINK", UPLINK_BIN, 1);
  fs::create_directories(dir_ / "in");
  const std::string conf = config_path();
  const auto feed = [&] {
    // No shell is involved, so newsfeed receives the zip pattern unexpanded. The directory is
    // empty, and the articles come from the server alone.
    return testrun::run(NEWSFEED, {"-d", dir_ / "bbs", "-r", "NEWS", "-i", dir_ / "in/*.zip", "-b",
                                   dir_ / "bags", "-u", conf, "-l", dir_ / "feed.log"});
  };
  testrun::Result r = feed();
  ASSERT_EQ(r.status, 0) << r.out << r.err << testrun::read_file(dir_ / "feed.log");
  std::string log = testrun::read_file(dir_ / "feed.log");
  EXPECT_NE(log.find("newsfeed: uplink fetch: Summary: "), std::string::npos) << log;
  EXPECT_NE(log.find("newsfeed: bags fetched or left from an earlier run: Summary: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("newsfeed: uplink post: Summary: "), std::string::npos) << log;
  // The reply below is appended to this base, so the first round has to have made it.
  ASSERT_TRUE(fs::exists(dir_ / "bbs/NEWS/local/test")) << log;

  const long before = count("local.test");
  testrun::BoardPost reply;
  reply.reference = 1;
  reply.subject = "Re: Article 1 of lt";
  reply.text = "Sent by the loop.\n";
  add("local/test", reply);
  r = feed();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  log = testrun::read_file(dir_ / "feed.log");
  EXPECT_NE(log.find("uplink post: Summary: 3 bases, 1 posted"), std::string::npos) << log;
  // One more than before the reply: the loop posted it once.
  EXPECT_EQ(count("local.test"), before + 1);
  // The next round fetches the reply's number but not the reply.
  r = feed();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  log = testrun::read_file(dir_ / "feed.log");
  EXPECT_NE(log.find("uplink fetch: Summary: 5 groups, 0 articles fetched into 0 bags, 1 known"),
            std::string::npos)
      << log;
  EXPECT_NE(log.rfind("uplink post: Summary: 3 bases, 0 posted"), std::string::npos) << log;
}

TEST_F(Post, AnotherRunOnTheRootIsStatus75) {
  fetch_and_toss();
  dosio::Platform platform;
  dosio::LockFile held;
  long holder = 0;
  // The test process itself takes the lock in the board's root, and `held` lives to the end of the
  // test, so the lock is still taken while uplink runs.
  ASSERT_EQ(held.lock(platform, dir_ / "bbs/NEWS/GLEANER.LCK", holder), dosio::LockFile::kLocked);
  const testrun::Result r = uplink("post");
  EXPECT_EQ(r.status, uplink::kBusy);
  EXPECT_NE(r.err.find("another run holds the root"), std::string::npos) << r.err;
}

}  // namespace
