/*
 * Checks the text helpers with tables of inputs and results, the file test on a real temporary
 * directory, and the error report in a child process. The tables lean on the edges: positions
 * outside the string, empty strings, overlapping matches and negative lengths.
 */
#include "textutil/textutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(StringHelpers, SubstrTable) {
  struct Case {
    const char* s;
    int start, len;
    const char* out;
  } cases[] = {
      {"abcdef", 2, 3, "cde"}, {"abcdef", 4, 10, "ef"}, {"abcdef", 6, 3, ""},  {"abcdef", 9, 3, ""},
      {"abcdef", 0, 0, ""},    {"abcdef", 0, -5, ""},   {"abcdef", -1, 3, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(substr(c.s, c.start, c.len), c.out) << c.s << c.start << c.len;
  // The length 5 is given because a view made from the bare literal would already end at the NUL.
  EXPECT_EQ(substr(std::string_view("ab\0cd", 5), 0, 5), "ab");  // a NUL ends the source
}

TEST(StringHelpers, AtAndRatTable) {
  struct Case {
    const char* find;
    const char* in;
    int at, rat;
  } cases[] = {
      {",", "a,b,c", 1, 3},
      {"x", "abc", -1, -1},
      {"ab", "abab", 0, 2},
      {"aa", "aaaa", 0, 2},
      {"\\", "ROOT\\COMP\\LANG", 4, 9},
      {"abcd", "abc", -1, -1},
  };
  // The row "aa" in "aaaa" separates the two: the first match starts at 0, the last at 2,
  // overlapping the one at 1.
  for (const auto& c : cases) {
    EXPECT_EQ(at(c.find, c.in), c.at) << c.find << " in " << c.in;
    EXPECT_EQ(rat(c.find, c.in), c.rat) << c.find << " in " << c.in;
  }
  EXPECT_EQ(at("", "abc"), 0);
  EXPECT_EQ(rat("", "abc"), -1);
}

TEST(StringHelpers, RtrimReplchrPadrTable) {
  struct Trim {
    // The tab row shows that a tab stops the trimming, and the last row that blanks and line ends
    // go in any mixture.
    std::string in, out;
  } trims[] = {{"abc  \r\n", "abc"}, {"\n", ""}, {"abc\t", "abc\t"}, {"", ""}, {" \r \n\r", ""}};
  for (auto& t : trims) {
    std::string s = t.in;
    rtrim(s);
    EXPECT_EQ(s, t.out);
  }
  std::string g = "comp.lang.c";
  replchr(g, '.', '\\');
  EXPECT_EQ(g, "comp\\lang\\c");
  struct Pad {
    std::string in;
    int len;
    std::string out;
  } pads[] = {
      {"abc", 5, "abc  "}, {"abcdef", 3, "abcdef"}, {"", 25, std::string(25, ' ')}, {"x", -1, "x"}};
  for (auto& p : pads) {
    std::string s = p.in;
    padr(s, p.len);
    EXPECT_EQ(s, p.out);
  }
}

TEST(FileTest, FindsOrdinaryFilesOnly) {
  // mkdtemp writes the chosen name into this array, so it cannot be a constant.
  char tmpl[] = "/tmp/filetestXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  fs::create_directory(d + "/sub");
  std::ofstream(d + "/plain") << "x";
  std::ofstream(d + "/ro") << "x";
  ::chmod((d + "/ro").c_str(), 0444);
  std::ofstream(d + "/.hidden") << "x";
  dosio::Platform platform;
  EXPECT_EQ(file(platform, d + "/plain"), 1);
  EXPECT_EQ(file(platform, d + "/ro"), 1);
  EXPECT_EQ(file(platform, d + "/p*"), 1);
  // Directories, dot files and a missing parent directory all count as "no file", not as errors.
  EXPECT_EQ(file(platform, d + "/sub"), 0);
  EXPECT_EQ(file(platform, d + "/.hidden"), 0);
  EXPECT_EQ(file(platform, d + "/missing"), 0);
  EXPECT_EQ(file(platform, d + "/nodir/plain"), 0);
  fs::remove_all(d);
}

TEST(PcbferrTest, BannerOnStandardOutputReasonOnStandardError) {
  // Run in a child with both streams in pipes, to check the exact lines.
  int out_fds[2], err_fds[2];
  ASSERT_EQ(::pipe(out_fds), 0);
  ASSERT_EQ(::pipe(err_fds), 0);
  // Text still in the buffer would be copied by fork, and the child's flush would send it into the
  // pipe ahead of the banner.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_fds[1], 1);
    ::dup2(err_fds[1], 2);
    // Needs no flush here: pcbferr flushes both streams itself, which matters because _exit does
    // not.
    pcbferr("PCBOPEN", 0, ENOSPC);
    ::_exit(0);
  }
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  // Reads until end of file, which comes only when no write end is open any more. That is why the
  // parent closes its own two first.
  const auto drain = [](int fd) {
    std::string s;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  // Emptying one pipe after the other works because the report is far too short to fill the second
  // meanwhile.
  const std::string out = drain(out_fds[0]), err = drain(err_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string rule(64, '=');
  EXPECT_EQ(out, rule + "\nFILE ERROR IN GLEANER, Function = PCBOPEN\nFerror = 0\n" + rule + "\n");
  EXPECT_EQ(err, ": No space left on device\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the report does not end the program
}
