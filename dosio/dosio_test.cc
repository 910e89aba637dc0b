#include "dosio/dosio.h"
#include "dosio/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

// A fresh temporary directory that is the current directory for the test,
// and a platform without a root.
class TempDirTest : public ::testing::Test {
 protected:
  static void touch(const std::string& p, const std::string& text = "x") {
    testrun::write_file(p, text);
  }
  std::vector<std::string> search_all(const std::string& pattern, int attrib) {
    std::vector<std::string> names;
    dosio::DirSearch s;
    for (bool ok = s.first(platform_, pattern, attrib); ok; ok = s.next())
      names.push_back(s.found().name);
    return names;
  }
  // Creates a file through the platform, as the programs do.
  bool create(const std::string& path) {
    dosio::RandomFile f;
    const std::string host = platform_.host_path(path);
    if (!f.create(platform_.disk(), host)) return false;
    platform_.note_made(host, false);
    return true;
  }
  testrun::WorkDir work_;
  dosio::Platform platform_;
};

}  // namespace

TEST(Cut83, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"c", "c"},
      {"programming", "programm"},
      {"programm", "programm"},
      {"c.ndx", "c.ndx"},
      {"programmer.ndx", "programm.ndx"},
      {"a.ndxx", "a.ndx"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dosio::cut83(c.in), c.out) << c.in;
}

TEST(WildMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.bag", "a.bag", true},
      {"*.bag", "A.BAG", true},
      {"*.bag", "a.bagx", false},
      {"*.bag", "abag", false},
      {"*.*", "news0001", true},
      {"*.*", "x.zip", true},
      {"news????.zip", "NEWS0001.ZIP", true},
      {"news????.zip", "news01.zip", false},
      {"*", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dosio::wildmatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(TempDirTest, ZoneLookupIgnoresCaseAndCutsNames) {
  fs::create_directories("news/comp/lang");
  touch("news/comp/lang/c", "base");
  platform_.set_root("NEWS");
  EXPECT_EQ(platform_.host_path("NEWS/Comp/LANG/C"), "news/comp/lang/c");
  dosio::File f;
  ASSERT_TRUE(f.open(platform_, "NEWS/Comp/lang/C"));
  char buf[8] = {};
  EXPECT_EQ(f.read_at(0, buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "base");

  // Creation cuts to 8.3 and keeps the case as given; lookup finds it by any long name.
  ASSERT_TRUE(platform_.make_dir("NEWS/comp/programming"));
  EXPECT_TRUE(fs::is_directory("news/comp/programm"));
  ASSERT_TRUE(create("NEWS/comp/programming/languages.ndx"));
  EXPECT_TRUE(fs::exists("news/comp/programm/language.ndx"));
  EXPECT_EQ(platform_.host_path("news/COMP/Programmer/LANGUAGEs.NDX"),
            "news/comp/programm/language.ndx");

  // Outside the zone names are used as they are.
  fs::create_directory("LongSourceDirectory");
  EXPECT_EQ(platform_.host_path("LongSourceDirectory/x.bag"), "LongSourceDirectory/x.bag");
}

// Two platforms are two views of the tree: each with its own root and what
// it learned, neither disturbing the other.
TEST_F(TempDirTest, PlatformsAreIndependent) {
  fs::create_directories("news/comp");
  fs::create_directories("other/comp");
  dosio::Platform a, b;
  a.set_root("NEWS");
  b.set_root("OTHER");
  EXPECT_EQ(a.host_path("NEWS/COMP"), "news/comp");
  EXPECT_EQ(b.host_path("NEWS/COMP"), "NEWS/COMP");  // outside b's root
  EXPECT_EQ(b.host_path("OTHER/Comp"), "other/comp");
  const std::uint64_t before = b.generation();
  touch("news/comp/x");
  ASSERT_TRUE(a.remove_file("NEWS/comp/x"));
  EXPECT_EQ(b.generation(), before);
  // Only a removal below the root moves the generation.
  const std::uint64_t at = a.generation();
  touch("elsewhere");
  ASSERT_TRUE(a.remove_file("elsewhere"));
  EXPECT_EQ(a.generation(), at);
}

// A name not found is looked for in a listing of its directory, which is
// kept: what this program makes or removes is seen at once, what others make
// from the next forget_listings() on.
TEST_F(TempDirTest, ZoneLookupListingsFollowChanges) {
  fs::create_directories("news/rec");
  platform_.set_root("NEWS");
  EXPECT_EQ(platform_.host_path("NEWS/rec/Autos"), "news/rec/Autos");  // not there
  ASSERT_TRUE(platform_.make_dir("NEWS/rec/autos"));
  EXPECT_EQ(platform_.host_path("NEWS/rec/AUTOS"), "news/rec/autos");

  EXPECT_EQ(platform_.host_path("NEWS/rec/Bikes"), "news/rec/Bikes");
  fs::create_directory("news/rec/bikes");  // made by someone else
  platform_.forget_listings();
  EXPECT_EQ(platform_.host_path("NEWS/rec/Bikes"), "news/rec/bikes");

  EXPECT_EQ(platform_.host_path("NEWS/rec/Boats"), "news/rec/Boats");
  ASSERT_TRUE(create("NEWS/rec/boats"));
  EXPECT_EQ(platform_.host_path("NEWS/rec/Boats"), "news/rec/boats");
  ASSERT_TRUE(platform_.remove_file("NEWS/rec/BOATS"));
  EXPECT_EQ(platform_.host_path("NEWS/rec/Boats"), "news/rec/Boats");
}

TEST_F(TempDirTest, WildcardSearchIsSortedAndCaseBlind) {
  fs::create_directory("in");
  for (const char* n : {"b.bag", "A.BAG", "c.txt", "a.bag.old", ".hidden.bag"})
    touch(std::string("in/") + n);
  fs::create_directory("in/dir.bag");
  EXPECT_EQ(search_all("in/*.bag", 0), (std::vector<std::string>{"A.BAG", "b.bag"}));
  EXPECT_TRUE(search_all("missing/*.bag", 0).empty());
  EXPECT_TRUE(search_all("in/*.zip", 0).empty());
}

TEST_F(TempDirTest, AttributeFilter) {
  fs::create_directory("d");
  fs::create_directory(".hd");
  touch("f");
  touch("ro");
  ::chmod("ro", 0444);
  touch(".hf");
  ::mkfifo("pipe", 0600);
  struct Case {
    const char* name;
    int attrib;
    bool found;
    int reported;
  } cases[] = {
      {"f", 0, true, 0},
      {"ro", 0, true, dosio::kReadOnly},
      {"d", 0, false, 0},
      {".hf", 0, false, 0},
      {"pipe", 0, false, 0},
      {"d", dosio::kDirectory, true, dosio::kDirectory},
      {"f", dosio::kDirectory, true, 0},
      {".hd", dosio::kDirectory, true, dosio::kDirectory | dosio::kHidden},
      {"missing", dosio::kDirectory, false, 0},
  };
  for (const auto& c : cases) {
    dosio::DirSearch s;
    EXPECT_EQ(s.first(platform_, c.name, c.attrib), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(s.found().attrib, c.reported) << c.name;
    }
  }
  ::chmod("d", 0555);
  dosio::DirSearch s;
  ASSERT_TRUE(s.first(platform_, "d", dosio::kDirectory));
  EXPECT_EQ(s.found().attrib, dosio::kDirectory | dosio::kReadOnly);
}

// A directory reached under two names (a symbolic link, "..") is known as
// one by its device and inode, from a search and from stat_entry alike.
TEST_F(TempDirTest, EntriesCarryTheirIdentity) {
  fs::create_directories("d/sub");
  fs::create_directory("other");
  fs::create_directory_symlink("d", "link");
  ::mkfifo("pipe", 0600);
  auto id = [](const dosio::FindEntry& e) { return std::pair(e.dev, e.ino); };
  dosio::FindEntry d, e;
  ASSERT_TRUE(platform_.stat_entry("d", d));
  EXPECT_EQ(d.attrib, dosio::kDirectory);
  for (const char* same : {"link", "d/sub/..", "./d/", "link/sub/.."}) {
    ASSERT_TRUE(platform_.stat_entry(same, e)) << same;
    EXPECT_EQ(id(e), id(d)) << same;
    EXPECT_TRUE(e.attrib & dosio::kDirectory) << same;
  }
  ASSERT_TRUE(platform_.stat_entry("other", e));
  EXPECT_NE(id(e), id(d));
  ASSERT_TRUE(platform_.stat_entry("pipe", e));
  EXPECT_EQ(e.attrib, dosio::kSystem);
  EXPECT_FALSE(platform_.stat_entry("missing", e));
  ASSERT_TRUE(platform_.stat_entry("/", e));
  EXPECT_EQ(e.attrib, dosio::kDirectory);

  dosio::DirSearch s;
  ASSERT_TRUE(s.first(platform_, "link", dosio::kDirectory));
  EXPECT_EQ(id(s.found()), id(d));
}

// Lines as the reader of a batch takes them: at most `max` bytes, ending
// after a line feed; a NUL reads as a blank (the board's text would end
// there), wherever the NULs and the buffer's refills fall.
TEST_F(TempDirTest, LinesKeepTheirBytesAndNulsReadAsBlanks) {
  std::mt19937 rng(7);
  std::string data = std::string("x\0y\n", 4) + std::string(300, 'z') + "\n";
  while (data.size() < 300000) {
    const std::size_t len = rng() % (rng() % 8 == 0 ? 900 : 80);
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned r = rng() % 64;
      data += r == 0 ? '\0' : r == 1 ? '\r' : static_cast<char>('a' + r % 26);
    }
    data += '\n';
  }
  data += std::string("tail\0x", 6);  // no line feed at the end
  touch("t.bag", data);
  std::string expect = data;
  for (char& c : expect)
    if (c == '\0') c = ' ';

  dosio::File f;
  ASSERT_TRUE(f.open(platform_, "t.bag"));
  std::size_t pos = 0, lines = 0;
  std::string_view line;
  while (f.read_line(298, line)) {
    // The reference: at most 298 bytes, up to and including a line feed.
    std::string_view want = std::string_view(expect).substr(pos, 298);
    const std::size_t nl = want.find('\n');
    if (nl != std::string_view::npos) want = want.substr(0, nl + 1);
    pos += want.size();
    ASSERT_EQ(line, want) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(pos, data.size());
  EXPECT_GT(lines, 3000u);
  EXPECT_FALSE(f.error());
  // Reading at an offset gives the bytes as they are.
  char raw[3];
  dosio::File again;
  ASSERT_TRUE(again.open(platform_, "t.bag"));
  ASSERT_EQ(again.read_at(0, raw, 3), 3u);
  EXPECT_EQ(std::string_view(raw, 3), std::string_view("x\0y", 3));
}

TEST_F(TempDirTest, RandomFileReadsWritesAndGathers) {
  dosio::RandomFile f;
  EXPECT_FALSE(f.open(platform_.disk(), "missing"));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(f.create(platform_.disk(), "base"));
  ASSERT_TRUE(f.write_at(0, "0123456789", 10));
  const iovec pieces[] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cde"), 3}};
  ASSERT_TRUE(f.write_at(10, pieces));
  EXPECT_EQ(f.size(), 15);
  char back[15];
  EXPECT_EQ(f.read_at(0, back, 15), 15u);
  EXPECT_EQ(std::string_view(back, 15), "0123456789abcde");
  EXPECT_EQ(f.read_at(10, back, 15), 5u);  // the file ends there
  ASSERT_TRUE(f.truncate(4));
  EXPECT_EQ(f.size(), 4);
  EXPECT_TRUE(f.sync());
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.is_open());
  ASSERT_TRUE(platform_.remove_file("base"));
  EXPECT_FALSE(platform_.remove_file("base"));
}

// The fault disk fails the nth operation that changes the disk, as a disk
// that fills up then would: once, or from then on; truncating and
// removing, which free room, go through.
TEST_F(TempDirTest, FaultDiskFailsTheNthChange) {
  dosio::testing::FaultDisk disk;
  dosio::RandomFile f;
  ASSERT_TRUE(f.create(disk, "x"));  // 1
  disk.fail_at(2, ENOSPC);
  EXPECT_TRUE(f.write_at(0, "a", 1));   // 1
  EXPECT_FALSE(f.write_at(1, "b", 1));  // 2
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(f.write_at(1, "c", 1));  // once only
  disk.fail_at(1, EIO, true);
  EXPECT_TRUE(f.truncate(1));
  EXPECT_FALSE(f.write_at(1, "d", 1));
  EXPECT_FALSE(disk.make_dir("dir"));
  EXPECT_TRUE(f.sync());
  EXPECT_EQ(disk.failures(), 2);
  EXPECT_EQ(disk.ops(), 4);
  disk.fail_at(0, 0);
  EXPECT_TRUE(f.write_at(1, "e", 1));
  EXPECT_EQ(testrun::read_file("x"), "ae");
}

// The crash disk: what was synced survives a cut; what was not goes back
// to what was durable (wholly with seed 0, in part with another seed);
// names are durable at once; and once the power is off nothing changes.
TEST_F(TempDirTest, CrashDiskDropsWhatWasNotDurable) {
  dosio::testing::CrashDisk disk;
  const std::string page(4096, 'a');
  {
    dosio::RandomFile f;
    ASSERT_TRUE(f.create(disk, "kept"));
    ASSERT_TRUE(f.write_at(0, page.data(), page.size()));
    ASSERT_TRUE(f.sync());
    ASSERT_TRUE(f.write_at(0, std::string(4096, 'b').data(), 4096));   // over a durable page
    ASSERT_TRUE(f.write_at(4096, std::string(100, 'c').data(), 100));  // growing it
    dosio::RandomFile g;
    ASSERT_TRUE(g.create(disk, "new"));
    ASSERT_TRUE(g.write_at(0, "fresh", 5));
  }
  ASSERT_TRUE(disk.make_dir("dir"));
  disk.cut(0);
  EXPECT_EQ(testrun::read_file("kept"), page);
  EXPECT_EQ(testrun::read_file("new"), "");  // made, but nothing of it durable
  EXPECT_TRUE(fs::is_directory("dir"));

  // A random part: each page is the old or the new, the length one of the two.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    testrun::write_file("kept", page);
    dosio::RandomFile f;
    ASSERT_TRUE(f.open(disk, "kept"));
    ASSERT_TRUE(f.sync());
    ASSERT_TRUE(f.write_at(0, std::string(4096, 'b').data(), 4096));
    ASSERT_TRUE(f.write_at(4096, std::string(100, 'c').data(), 100));
    f.close();
    disk.cut(seed);
    const std::string got = testrun::read_file("kept");
    ASSERT_TRUE(got.size() == 4096 || got.size() == 4196) << seed;
    EXPECT_TRUE(got.substr(0, 4096) == page || got.substr(0, 4096) == std::string(4096, 'b'));
    if (got.size() == 4196) {
      const std::string tail = got.substr(4096);
      EXPECT_TRUE(tail == std::string(100, 'c') || tail == std::string(100, '\0')) << seed;
    }
  }

  disk.power_off_at(2);
  dosio::RandomFile f;
  ASSERT_TRUE(f.open(disk, "kept"));
  EXPECT_TRUE(f.write_at(0, "z", 1));   // 1
  EXPECT_FALSE(f.write_at(1, "z", 1));  // 2: the power is off
  EXPECT_FALSE(f.sync());
  EXPECT_TRUE(disk.is_off());
  disk.cut(0);
  EXPECT_EQ(testrun::read_file("kept").substr(0, 1), page.substr(0, 1));
}

TEST(GetKey, ReturnsAtOnceAtEndOfInput) {
  // Run in a child whose standard input is /dev/null: the wait must not block.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen("/dev/null", "r", stdin);
    ::_exit(dosio::getkey() == EOF ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
