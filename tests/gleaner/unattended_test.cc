// GLEANER left alone as a nightly job: a second run on the same root,
// batches framed by their byte counts, compressed and bare batches, refused
// articles, damaged bases, a reader of the output that goes away. Whatever
// happens, every article is stored once or its bag is kept and the status
// says so.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/mbfbytes.h"
#include "tests/support/run.h"
#include "tests/support/sound.h"
#include "tests/support/testbase.h"

namespace fs = std::filesystem;
using testrun::num;
using testrun::read_file;
using testrun::write_file;

namespace {

// The message bases below `root`: path -> bytes (the lock, the journal,
// the history and the list of bases left out).
std::map<std::string, std::string> bases(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.rfind("GLEANER.", 0) == 0 || name.rfind("HISTORY.", 0) == 0 || name == "GROUPS.LST")
      continue;
    out[fs::relative(e.path(), root).string()] = read_file(e.path().string());
  }
  return out;
}

// The stored text of every message of a base, lines joined by '\n'.
std::vector<std::string> texts(const std::string& msg) {
  std::vector<std::string> out;
  for (std::size_t at = 128; at + 128 <= msg.size();) {
    const auto blocks = static_cast<unsigned char>(msg[at + 9]);
    if (blocks == 0) break;
    std::string t = msg.substr(at + 128, 128u * (blocks - 1));
    t.erase(t.find_last_not_of(' ') + 1);
    for (char& c : t)
      if (c == '\xE3') c = '\n';
    out.push_back(t);
    at += 128u * blocks;
  }
  return out;
}

class UnattendedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "NEWS");
    fs::create_directory(dir_ / "in");
  }
  testrun::Result toss(std::vector<std::string> args = {"in", "NEWS", "y"}) {
    testrun::Options o;
    o.cwd = dir_.path();
    return testrun::run(GLEANER_BIN, args, o);
  }
  void bag(const std::string& name, const std::string& bytes) {
    write_file(dir_ / ("in/" + name), bytes);
  }
  std::string base(const std::string& rel) { return read_file(dir_ / ("NEWS/" + rel)); }
  bool kept(const std::string& name) { return fs::exists(dir_ / ("in/" + name)); }
  static std::string summary(const testrun::Result& r) {
    const std::size_t at = r.out.rfind("Summary: ");
    return at == std::string::npos ? "" : r.out.substr(at);
  }

  testrun::TempDir dir_;
};

std::string article(const std::string& group, const std::string& body, const std::string& id = "") {
  std::string a = "Newsgroups: " + group + "\nSubject: s\n";
  if (!id.empty()) a += "Message-ID: <" + id + ">\n";
  return a + "\n" + body;
}

std::string counted(const std::string& art) {
  return "#! rnews " + std::to_string(art.size()) + "\n" + art;
}

}  // namespace

TEST_F(UnattendedTest, SecondGleanerOnTheSameRootTouchesNothing) {
  bag("a.bag", counted(article("misc", "x\n")));
  // Another gleaner holds the lock.
  write_file(dir_ / "NEWS/GLEANER.LCK", "4242\n");
  const int fd = ::open((dir_ / "NEWS/GLEANER.LCK").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto r = toss();
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.out, "NEWS is being tossed by another gleaner (pid 4242)\n");
  EXPECT_TRUE(kept("a.bag"));
  EXPECT_FALSE(fs::exists(dir_ / "NEWS/misc"));
  ::close(fd);
  EXPECT_EQ(toss().status, 0);
  EXPECT_FALSE(kept("a.bag"));
}

// The byte count of "#! rnews N" delimits the article when it lands on the
// next "#! " line or the end of the file: no line of a body can end it.
TEST_F(UnattendedTest, ByteCountsFrameArticles) {
  const std::string quoted =
      article("misc", "a post about batches:\n#! rnews 1234\nFrom: forged\n");
  const std::string at299 =
      article("misc", std::string(298, 'x') + "#! rnews 5\nNewsgroups: alt\n");
  const std::string no_lf = article("misc", "last line without line feed");
  bag("a.bag", counted(quoted) + counted(at299) + counted(no_lf) + counted(article("misc", "z\n")));
  const auto r = toss();
  ASSERT_EQ(r.status, 0) << r.out;
  const auto t = texts(base("misc"));
  ASSERT_EQ(t.size(), 4u) << r.out;
  EXPECT_EQ(t[0], "\na post about batches:\n#! rnews 1234\nFrom: forged\n");
  EXPECT_EQ(t[1], "\n" + std::string(298, 'x') + "\n#! rnews 5\nNewsgroups: alt\n");
  EXPECT_EQ(t[2], "\nlast line without line feed\n");
  EXPECT_EQ(t[3], "\nz\n");
  EXPECT_FALSE(fs::exists(dir_ / "NEWS/alt"));

  // A count that lands elsewhere (line ends converted on the way): the
  // "#! rnews" lines frame the batch as they always did.
  fs::remove_all(dir_ / "NEWS/misc");
  fs::remove_all(dir_ / "NEWS/misc.ndx");
  bag("b.bag",
      "#! rnews 3\n" + article("misc", "one\n") + "#! rnews 999\n" + article("misc", "two\n"));
  ASSERT_EQ(toss().status, 0);
  EXPECT_EQ(texts(base("misc")), (std::vector<std::string>{"\none\n", "\ntwo\n"}));
}

// Compressed batches, with their "#! xunbatch" line or raw, give exactly
// the bases of the plain ones.
TEST_F(UnattendedTest, CompressedBatchesGiveTheSameBases) {
  const std::string samples = std::string(SAMPLES_DIR);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(samples))
    if (e.path().extension() == ".bag") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) fs::copy_file(samples + "/" + n, dir_ / ("in/" + n));
  ASSERT_EQ(toss({"in", "NEWS", "n", "--remember", "0"}).status, 2);  // options come first
  ASSERT_EQ(toss({"--remember", "0", "in", "NEWS", "n"}).status, 0);
  const auto plain = bases(dir_ / "NEWS");

  struct Tool {
    const char* program;
    const char* line;  // "" for a raw compressed file
  } tools[] = {
      {"/usr/bin/gzip", "#! gunbatch\n"},
      {"/usr/bin/gzip", "#! cunbatch\n"},
      {"/usr/bin/gzip", ""},
      {"/usr/bin/compress", "#! cunbatch\n"},
      {"/usr/bin/compress", ""},
      {"/usr/bin/bzip2", "#! bunbatch\n"},
      {"/usr/bin/bzip2", ""},
      {"/usr/bin/xz", ""},
  };
  for (const auto& t : tools) {
    if (!fs::exists(t.program)) {
      ADD_FAILURE() << t.program << " is missing (tools/install-deps installs it)";
      continue;
    }
    fs::remove_all(dir_ / "NEWS");
    fs::remove_all(dir_ / "in");
    fs::create_directory(dir_ / "NEWS");
    fs::create_directory(dir_ / "in");
    for (const auto& n : names) {
      const auto packed = testrun::run(t.program, {"-c", samples + "/" + n});
      ASSERT_EQ(packed.status, 0) << t.program;
      bag(n, t.line + packed.out);
    }
    const auto r = toss({"--remember", "0", "in", "NEWS", "y"});
    EXPECT_EQ(r.status, 0) << t.program << " " << t.line << r.out;
    EXPECT_EQ(bases(dir_ / "NEWS"), plain) << t.program << " " << t.line;
    EXPECT_TRUE(fs::is_empty(dir_ / "in")) << t.program;
  }
}

// A bag in which no article is found is set aside as NAME.bad, so that the
// feed goes on without it; the status says that something was set aside.
TEST_F(UnattendedTest, BagsWithoutArticlesAreSetAside) {
  testrun::Options in;
  in.input = "#! cunbatch\nnested\n";
  const auto gz = testrun::run("/usr/bin/gzip", {"-c"}, in);
  bag("a.bag", "no batch line at all\njust text\n");
  bag("b.bag", "#! gunbatch\n" + gz.out);  // a batch inside a batch
  bag("c.bag", "#! gunbatch\nthis is not gzip data\n");
  bag("d.bag", "Path: a!b\nNewsgroups: misc\nSubject: bare\n\na bare article\n");
  bag("e.bag", "");
  testrun::write_file(dir_ / "in/c.bag.bad", "an older one");
  const auto r = toss();
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("in/a.bag holds no articles: set aside as in/a.bag.bad\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("in/b.bag holds no articles: set aside as in/b.bag.bad\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("in/c.bag holds no articles: set aside as in/c.bag.bad2\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir_ / "in/c.bag.bad"), "an older one");
  EXPECT_FALSE(kept("a.bag") || kept("b.bag") || kept("c.bag"));
  EXPECT_TRUE(fs::exists(dir_ / "in/a.bag.bad") && fs::exists(dir_ / "in/b.bag.bad"));
  EXPECT_FALSE(kept("d.bag"));  // one article, stored
  EXPECT_FALSE(kept("e.bag"));  // nothing in it to lose
  EXPECT_EQ(texts(base("misc")), std::vector<std::string>{"\na bare article\n"});
  EXPECT_NE(summary(r).find("2 bags tossed, 0 kept, 3 set aside"), std::string::npos) << summary(r);
  // The next run finds nothing in the way.
  const auto again = toss();
  EXPECT_EQ(again.status, 0) << again.out;
}

// A fetcher's batches under other names are not tossed, but each is named,
// in -q too: news must not lie unseen in the source directory.
TEST_F(UnattendedTest, BatchesUnderOtherNamesAreNamed) {
  const std::string one = counted(article("misc", "x\n"));
  bag("batch", one);
  bag("batch1.txt", "#! cunbatch\n\x1f\x9d");
  bag("a.bag", one);
  bag("old.bag.bad2", one);  // set aside by an earlier run: known
  bag("notes.txt", "#!rnews is what a batch begins with\n");
  bag(".uplink-1-1.tmp", one);  // hidden: a fetch still writing
  const auto r = toss({"-q", "in", "NEWS", "y"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find("Summary")),
            "in/batch looks like a batch of news but is not named NAME.bag: not tossed\n"
            "in/batch1.txt looks like a batch of news but is not named NAME.bag: not tossed\n"
            "in/a.bag\n");
  EXPECT_TRUE(kept("batch") && kept("batch1.txt"));
}

// An article whose groups cannot have a base is filed in junk, its text
// beginning with its Newsgroups line and why; each refused name is told
// once a run. Only when junk cannot take it is its bag kept.
TEST_F(UnattendedTest, RefusedArticlesGoToJunk) {
  const std::string dos_long = "comp.os.ms-windows.programmer.tools.mfc";  // 39, 40 on DOS
  const std::string too_long =
      "alt.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abcdefghij.abc.de";  // 69
  bag("a.bag",
      counted(article(too_long, "too long\n")) + counted(article(too_long, "too long again\n")) +
          counted(article("alt.?x", "wildcard\n")) + counted(article("a..b", "empty level\n")) +
          counted(article("alt.?x,misc", "cross-posted\n")) +
          counted("Subject: none\n\nno newsgroup\n") + counted(article("misc", "fine\n")) +
          counted(article(dos_long, "long but fits\n")));
  const auto r = toss();
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string said =
      "Error, NEWS/ + alt/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abc/de greater "
      "than 64 characters\n";
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(said), r.out.rfind(said));
  const std::string wildcard = "Error, echoname alt.?x is no name for a message base\n";
  EXPECT_NE(r.out.find(wildcard), std::string::npos);
  EXPECT_EQ(r.out.find(wildcard), r.out.rfind(wildcard));
  const std::string no_path =
      "[Filed in junk: the path of its newsgroup's base is too long for DOS]";
  const std::string no_name = "[Filed in junk: its newsgroup is no name for a message base]";
  EXPECT_EQ(texts(base("junk")),
            (std::vector<std::string>{
                "Newsgroups: " + too_long + "\n" + no_path + "\n\ntoo long\n",
                "Newsgroups: " + too_long + "\n" + no_path + "\n\ntoo long again\n",
                "Newsgroups: alt.?x\n" + no_name + "\n\nwildcard\n",
                "Newsgroups: a..b\n" + no_name + "\n\nempty level\n",
                "[Filed in junk: the article names no newsgroup]\n\nno newsgroup\n"}));
  EXPECT_EQ(texts(base("misc")), (std::vector<std::string>{"\ncross-posted\n", "\nfine\n"}));
  EXPECT_EQ(texts(base("comp/os/ms-windo/programm/tools/mfc")),
            std::vector<std::string>{"\nlong but fits\n"});
  EXPECT_NE(summary(r).find("3 articles stored, 3 new bases, 5 filed in junk (1 no newsgroup, 4 "
                            "bad newsgroup)"),
            std::string::npos)
      << summary(r);
  EXPECT_FALSE(fs::exists(dir_ / "NEWS/alt/?x"));

  // junk cannot be written (a directory is in its way): the bag is kept.
  fs::remove(dir_ / "NEWS/junk");
  fs::remove(dir_ / "NEWS/junk.ndx");
  fs::create_directory(dir_ / "NEWS/junk");
  fs::create_directory(dir_ / "NEWS/junk2");  // and in the way of its renamed file too
  bag("b.bag", counted(article("alt.*", "nowhere to go\n")));
  const auto again = toss();
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(kept("b.bag"));
  EXPECT_NE(summary(again).find("1 article not stored"), std::string::npos) << summary(again);
}

// A base whose numbers cannot be trusted is left as it is; its articles go
// to junk and the run says which base.
TEST_F(UnattendedTest, UntrustedBaseIsLeftAlone) {
  bag("a.bag", counted(article("misc", "one\n")));
  ASSERT_EQ(toss().status, 0);
  std::string damaged = base("misc");
  damaged[3] = '\xFF';  // the highest number's exponent: unreadable
  write_file(dir_ / "NEWS/misc", damaged);
  bag("b.bag", counted(article("misc", "two\n")));
  const auto r = toss();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("NEWS/misc cannot be trusted, its highest number cannot be read: left as "
                       "it is\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(base("misc"), damaged);
  EXPECT_EQ(texts(base("junk")),
            std::vector<std::string>{"Newsgroups: misc\n[Filed in junk: the base of its newsgroup "
                                     "cannot be trusted]\n\ntwo\n"});
}

// A base at the end of what its numbers hold exactly (16,777,216) takes no
// message past it: the rest of its articles go to junk, the base is named
// once, every article is stored once, and a second run changes nothing.
TEST_F(UnattendedTest, ABaseAtTheEndOfItsNumbers) {
  struct Case {
    std::uint32_t high;
    int fit;  // of the three articles
  } cases[] = {{16777214, 2}, {16777215, 1}, {16777216, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.high);
    fs::remove_all(dir_ / "NEWS");
    fs::create_directories(dir_ / "NEWS/pre");
    testrun::BaseBuilder(c.high - 2).add("a\n").add("b\n").write(dir_ / "NEWS/pre/big");
    bag("a.bag", counted(article("pre.big", "one\n", "1@x")) +
                     counted(article("pre.big", "two\n", "2@x")) +
                     counted(article("pre.big", "three\n", "3@x")));
    const auto r = toss({"in", "NEWS", "n"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string said =
        "NEWS/pre/big cannot be trusted, its highest number 16777217 is beyond what the base can "
        "count: left as it is\n";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said), r.out.rfind(said));
    const std::vector<std::string> all = {"\none\n", "\ntwo\n", "\nthree\n"};
    std::vector<std::string> stored = texts(base("pre/big"));
    EXPECT_EQ(stored.size(), 2u + static_cast<std::size_t>(c.fit));
    EXPECT_EQ(num(base("pre/big"), 0), c.high + static_cast<std::uint32_t>(c.fit));
    stored.erase(stored.begin(), stored.begin() + 2);  // the two it held
    const std::vector<std::string> junk =
        c.fit < 3 ? texts(base("junk")) : std::vector<std::string>{};
    ASSERT_EQ(stored.size() + junk.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i < stored.size())
        EXPECT_EQ(stored[i], all[i]);
      else
        EXPECT_EQ(junk[i - stored.size()],
                  "Newsgroups: pre.big\n[Filed in junk: the base of its newsgroup cannot be "
                  "trusted]\n" +
                      all[i]);
    }
    EXPECT_NE(summary(r).find(std::to_string(3 - c.fit) + " filed in junk (" +
                              std::to_string(3 - c.fit) + " damaged base)"),
              std::string::npos)
        << summary(r);
    EXPECT_EQ(testrun::base_problems(dir_ / "NEWS"), "");
    const auto before = bases(dir_ / "NEWS");
    const auto again = toss({"in", "NEWS", "y"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(summary(again).find("3 duplicates skipped"), std::string::npos) << summary(again);
    EXPECT_EQ(bases(dir_ / "NEWS"), before);
  }
}

// Key waits need a terminal: from cron or a pipe the run goes on at once.
TEST_F(UnattendedTest, NoKeyWaitWithoutATerminal) {
  fs::create_directory(dir_ / "NEWS/misc.ndx");  // the index cannot be made
  bag("a.bag", counted(article("misc", "x\n")));
  testrun::Options o;
  o.cwd = dir_.path();
  o.input = "";  // standard input at its end
  const auto r =
      testrun::run("/bin/bash", {"-c", GLEANER_BIN " in NEWS y < <(sleep 30 2>/dev/null)"}, o);
  EXPECT_NE(r.out.find("ERROR CREATING FILE NEWS/misc.ndx, press any key...\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(texts(base("junk")),
            std::vector<std::string>{"Newsgroups: misc\n[Filed in junk: the base of its newsgroup "
                                     "could not be made or opened]\n\nx\n"});
}

// A reader of standard output that goes away ends the run like a break.
TEST_F(UnattendedTest, ReaderGoingAwayEndsTheRunLikeABreak) {
  std::string feed;
  for (int i = 0; i < 3000; ++i)
    feed += counted(article("misc", "article " + std::to_string(i) + "\n"));
  bag("a.bag", feed);
  testrun::Options o;
  o.cwd = dir_.path();
  const auto r = testrun::run(
      "/bin/bash", {"-c", GLEANER_BIN " in NEWS y | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}"},
      o);
  EXPECT_EQ(r.out, "130\n");
  EXPECT_TRUE(kept("a.bag"));
}

// GROUPS.LST names each new base as the board does: levels cut to 8.3, in
// capitals, backslashes; one line per base, when its first message comes.
TEST_F(UnattendedTest, GroupsListNamesBasesAsTheBoardDoes) {
  bag("a.bag", counted(article("comp.programming.languages", "one\n")) +
                   counted(article("comp.programming.languages", "two\n")) +
                   counted(article("misc", "three\n")));
  ASSERT_EQ(toss().status, 0);
  const std::string list = read_file(dir_ / "NEWS/GROUPS.LST");
  const std::size_t first = list.find("comp.programming.languages NEWS\\COMP\\PROGRAMM\\LANGUAGE ");
  EXPECT_EQ(first, 0u) << list;
  EXPECT_NE(list.find("\r\nmisc NEWS\\MISC "), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);
}

// Groups whose names DOS cuts alike get a base each, for good: the group
// GROUPS.LST gives a base keeps it, the other gets a name of its own. In a
// root that lists no owner, the group that comes first takes the base.
TEST_F(UnattendedTest, NoTwoGroupsShareABase) {
  const std::string y = "alt.fan.conspiracy", ies = "alt.fan.conspiracies";
  bag("a.bag", counted(article(y, "y 1\n")) + counted(article(ies, "ies 1\n")));
  auto r = toss();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Group collision, NEWS/alt/fan/conspira is the base of alt.fan.conspiracy, "
                       "new name is NEWS/alt/fan/conspir2\n"),
            std::string::npos)
      << r.out;
  bag("b.bag", counted(article(ies, "ies 2\n")) + counted(article(y, "y 2\n")));
  ASSERT_EQ(toss().status, 0);
  EXPECT_EQ(texts(base("alt/fan/conspira")), (std::vector<std::string>{"\ny 1\n", "\ny 2\n"}));
  EXPECT_EQ(texts(base("alt/fan/conspir2")), (std::vector<std::string>{"\nies 1\n", "\nies 2\n"}));
  std::string list = read_file(dir_ / "NEWS/GROUPS.LST");
  EXPECT_NE(list.find("alt.fan.conspiracy NEWS\\ALT\\FAN\\CONSPIRA "), std::string::npos) << list;
  EXPECT_NE(list.find("alt.fan.conspiracies NEWS\\ALT\\FAN\\CONSPIR2 "), std::string::npos);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);

  // A root from before the list: its base goes to the first group that
  // comes, and the list says so from then on.
  fs::remove(dir_ / "NEWS/GROUPS.LST");
  fs::remove(dir_ / "NEWS/alt/fan/conspir2");
  fs::remove(dir_ / "NEWS/alt/fan/conspir2.ndx");
  fs::remove(dir_ / "NEWS/alt/fan/conspir2.ids");
  bag("c.bag", counted(article(ies, "ies 3\n")) + counted(article(y, "y 3\n")));
  r = toss();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(texts(base("alt/fan/conspira")),
            (std::vector<std::string>{"\ny 1\n", "\ny 2\n", "\nies 3\n"}));
  EXPECT_EQ(texts(base("alt/fan/conspir2")), std::vector<std::string>{"\ny 3\n"});
  list = read_file(dir_ / "NEWS/GROUPS.LST");
  EXPECT_NE(list.find("alt.fan.conspiracies NEWS\\ALT\\FAN\\CONSPIRA "), std::string::npos) << list;
  EXPECT_NE(list.find("alt.fan.conspiracy NEWS\\ALT\\FAN\\CONSPIR2 "), std::string::npos);
  EXPECT_EQ(testrun::base_problems(dir_ / "NEWS"), "");
}

// The history stores each article once: a feed tossed again, articles with
// and without a Message-ID, articles filed in junk. Without the history
// (--remember 0) the same feed is stored again.
TEST_F(UnattendedTest, EachArticleOnceByTheHistory) {
  const std::string feed = counted(article("misc", "with an id\n", "1@x")) +
                           counted(article("misc", "no id\n")) +
                           counted(article("alt.?x", "to junk\n", "2@x")) +
                           counted("Subject: none\n\nno newsgroup, no id\n");
  bag("a.bag", feed);
  const auto first = toss();
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(summary(first).find("2 articles stored, 2 new bases, 2 filed in junk"),
            std::string::npos)
      << summary(first);
  const std::string misc = base("misc"), junk = base("junk");

  bag("b.bag", feed);
  const auto again = toss();
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Duplicate <1@x>, skipped\n"), std::string::npos) << again.out;
  EXPECT_NE(summary(again).find("0 articles stored, 0 new bases, 0 filed in junk, 4 duplicates"),
            std::string::npos)
      << summary(again);
  EXPECT_EQ(base("misc"), misc);
  EXPECT_EQ(base("junk"), junk);

  bag("c.bag", feed);
  const auto without = toss({"--remember", "0", "in", "NEWS", "y"});
  ASSERT_EQ(without.status, 0) << without.out;
  EXPECT_EQ(texts(base("misc")).size(), 4u);
}
