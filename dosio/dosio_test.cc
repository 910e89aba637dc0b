#include "dosio/dosio.h"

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

// A fresh temporary directory that is the current directory for the test.
class TempDirTest : public ::testing::Test {
 protected:
  void TearDown() override { dosio::set_dos_root(""); }
  static void touch(const std::string& p, const std::string& text = "x") {
    testrun::write_file(p, text);
  }
  testrun::WorkDir work_;
};

std::vector<std::string> search_all(const std::string& pattern, int attrib) {
  std::vector<std::string> names;
  dosio::DirSearch s;
  for (bool ok = s.first(pattern, attrib); ok; ok = s.next()) names.push_back(s.found().name);
  return names;
}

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
  dosio::set_dos_root("NEWS");
  EXPECT_EQ(dosio::host_path("NEWS/Comp/LANG/C"), "news/comp/lang/c");
  dosio::File f;
  ASSERT_TRUE(f.open("NEWS/Comp/lang/C", "rb"));
  char buf[8] = {};
  EXPECT_EQ(f.read(buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "base");

  // Creation cuts to 8.3 and keeps the case as given; lookup finds it by any long name.
  ASSERT_EQ(dosio::make_dir("NEWS/comp/programming"), 0);
  EXPECT_TRUE(fs::is_directory("news/comp/programm"));
  ASSERT_TRUE(f.open("NEWS/comp/programming/languages.ndx", "wb"));
  f.close();
  EXPECT_TRUE(fs::exists("news/comp/programm/language.ndx"));
  EXPECT_EQ(dosio::host_path("news/COMP/Programmer/LANGUAGEs.NDX"),
            "news/comp/programm/language.ndx");

  // Outside the zone names are used as they are.
  fs::create_directory("LongSourceDirectory");
  EXPECT_EQ(dosio::host_path("LongSourceDirectory/x.bag"), "LongSourceDirectory/x.bag");
}

// A name not found is looked for in a listing of its directory, which is
// kept: what this program makes or removes is seen at once, what others make
// from the next forget_listings() on.
TEST_F(TempDirTest, ZoneLookupListingsFollowChanges) {
  fs::create_directories("news/rec");
  dosio::set_dos_root("NEWS");
  EXPECT_EQ(dosio::host_path("NEWS/rec/Autos"), "news/rec/Autos");  // not there
  ASSERT_EQ(dosio::make_dir("NEWS/rec/autos"), 0);
  EXPECT_EQ(dosio::host_path("NEWS/rec/AUTOS"), "news/rec/autos");

  EXPECT_EQ(dosio::host_path("NEWS/rec/Bikes"), "news/rec/Bikes");
  fs::create_directory("news/rec/bikes");  // made by someone else
  dosio::forget_listings();
  EXPECT_EQ(dosio::host_path("NEWS/rec/Bikes"), "news/rec/bikes");

  dosio::File f;
  EXPECT_EQ(dosio::host_path("NEWS/rec/Boats"), "news/rec/Boats");
  ASSERT_TRUE(f.open("NEWS/rec/boats", "wb"));
  f.close();
  EXPECT_EQ(dosio::host_path("NEWS/rec/Boats"), "news/rec/boats");
  ASSERT_EQ(dosio::remove_file("NEWS/rec/BOATS"), 0);
  EXPECT_EQ(dosio::host_path("NEWS/rec/Boats"), "news/rec/Boats");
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
    EXPECT_EQ(s.first(c.name, c.attrib), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(s.found().attrib, c.reported) << c.name;
    }
  }
  ::chmod("d", 0555);
  dosio::DirSearch s;
  ASSERT_TRUE(s.first("d", dosio::kDirectory));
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
  ASSERT_TRUE(dosio::stat_entry("d", d));
  EXPECT_EQ(d.attrib, dosio::kDirectory);
  for (const char* same : {"link", "d/sub/..", "./d/", "link/sub/.."}) {
    ASSERT_TRUE(dosio::stat_entry(same, e)) << same;
    EXPECT_EQ(id(e), id(d)) << same;
    EXPECT_TRUE(e.attrib & dosio::kDirectory) << same;
  }
  ASSERT_TRUE(dosio::stat_entry("other", e));
  EXPECT_NE(id(e), id(d));
  ASSERT_TRUE(dosio::stat_entry("pipe", e));
  EXPECT_EQ(e.attrib, dosio::kSystem);
  EXPECT_FALSE(dosio::stat_entry("missing", e));
  ASSERT_TRUE(dosio::stat_entry("/", e));
  EXPECT_EQ(e.attrib, dosio::kDirectory);

  dosio::DirSearch s;
  ASSERT_TRUE(s.first("link", dosio::kDirectory));
  EXPECT_EQ(id(s.found()), id(d));
}

TEST_F(TempDirTest, ReadLineKeepsBytesAndSplitsLongLines) {
  std::string data = "ab\r\n";
  data += std::string("x\0y\n", 4);
  data += std::string(300, 'z') + "\n";
  data +=
      "\x1a"
      "last";
  touch("t.bag", data);
  dosio::File f;
  ASSERT_TRUE(f.open("t.bag", "rb"));
  char buf[300];
  EXPECT_EQ(f.read_line(buf, 299), 4u);
  EXPECT_STREQ(buf, "ab\r\n");
  EXPECT_EQ(f.read_line(buf, 299), 4u);
  EXPECT_STREQ(buf, "x");  // text ends at the NUL
  EXPECT_EQ(f.read_line(buf, 299), 298u);
  EXPECT_EQ(f.read_line(buf, 299), 3u);
  EXPECT_STREQ(buf, "zz\n");
  EXPECT_EQ(f.read_line(buf, 299), 5u);
  EXPECT_STREQ(buf,
               "\x1a"
               "last");
  EXPECT_EQ(f.read_line(buf, 299), 0u);
}

// Text lines cut at their first NUL must come out as a line-by-line cut
// would give them, wherever the NULs and the buffer's refills fall.
TEST_F(TempDirTest, TextLinesEndAtNulAcrossBufferRefills) {
  std::mt19937 rng(7);
  std::string data;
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

  dosio::File f;
  ASSERT_TRUE(f.open("t.bag", "rb"));
  std::size_t pos = 0, lines = 0;
  std::string_view text;
  while (f.read_text_line(298, text)) {
    // The reference: at most 298 bytes, up to and including a line feed, cut at a NUL.
    std::string_view rest = std::string_view(data).substr(pos, 298);
    const std::size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) rest = rest.substr(0, nl + 1);
    pos += rest.size();
    ASSERT_EQ(text, rest.substr(0, rest.find('\0'))) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(pos, data.size());
  EXPECT_GT(lines, 3000u);
}

// Updates through a mapped page land in the file as writes do; bytes that
// are not inside the file and one page are refused, for write_at to do.
TEST_F(TempDirTest, RandomFileMappedWrites) {
  touch("base", std::string(3 * 4096 + 100, '\0'));
  dosio::RandomFile f;
  EXPECT_FALSE(f.open("missing"));
  ASSERT_TRUE(f.open("base"));
  const std::int64_t len = f.size();
  ASSERT_EQ(len, 3 * 4096 + 100);

  struct Case {
    std::int64_t offset;
    std::size_t n;
    bool mapped;
  } cases[] = {
      {0, 12, true},           // a header's numbers
      {4092, 4, true},         // the last entry of a page
      {4094, 4, false},        // across two pages
      {8192, 4, true},         // another page: the mapping moves
      {len - 4, 4, true},      // the last bytes of the file
      {len - 2, 4, false},     // past its end: the file would not grow
      {len + 4096, 4, false},  // a page the file does not reach
  };
  for (const Case& c : cases) {
    const std::string bytes(c.n, static_cast<char>('A' + c.offset % 26));
    const bool mapped = f.write_mapped(c.offset, bytes.data(), c.n, len);
    EXPECT_EQ(mapped, c.mapped) << c.offset;
    if (!mapped) continue;
    EXPECT_TRUE(f.has_mapping());
    // Another reader sees the bytes at once.
    std::ifstream in("base", std::ios::binary);
    in.seekg(c.offset);
    std::string got(c.n, '?');
    in.read(got.data(), static_cast<std::streamsize>(c.n));
    EXPECT_EQ(got, bytes) << c.offset;
  }
  EXPECT_EQ(f.size(), len);  // mapped writes never change the length

  // Plain writes and reads go through the same file.
  ASSERT_TRUE(f.write_at(len, "tail", 4));
  char back[4];
  EXPECT_EQ(f.read_at(len, back, 4), 4u);
  EXPECT_EQ(std::string_view(back, 4), "tail");
  ASSERT_TRUE(f.truncate(100));
  EXPECT_EQ(f.size(), 100);
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.is_open());
}

TEST_F(TempDirTest, FileSeekTruncateAndErrors) {
  dosio::File f;
  EXPECT_FALSE(f.open("nope/x", "r+b"));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(f.open("x", "wb"));
  ASSERT_TRUE(f.write("0123456789", 10));
  ASSERT_TRUE(f.seek(0, SEEK_END));
  EXPECT_EQ(f.tell(), 10);
  ASSERT_TRUE(f.truncate(4));
  ASSERT_TRUE(f.close());
  EXPECT_EQ(fs::file_size("x"), 4u);
  ASSERT_EQ(dosio::remove_file("x"), 0);
  EXPECT_NE(dosio::remove_file("x"), 0);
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
