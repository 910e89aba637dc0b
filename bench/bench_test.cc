// Checks feedgen and floor by running the built programs on temporary directories.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "charset/article.h"
#include "tests/support/mime_environment.h"

namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for the length of one test. Copying is deleted because two owners would
// both remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench_test_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
    // buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code a failed removal is ignored instead of being thrown out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Returns the exit status of the command, or -1 when it did not end by a normal exit, such as
// after a signal or when system itself failed.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep the shell from splitting or expanding the path; the path must not hold a
// single quote itself.
std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

int feedgen(std::uint64_t seed, int articles, int groups, int bags, const fs::path& out) {
  std::ostringstream cmd;
  cmd << FEEDGEN_PATH << " --seed " << seed << " --articles " << articles << " --groups " << groups
      << " --bags " << bags << " --out " << quote(out);
  return run(cmd.str());
}

// Groups and bags are fixed here, so that only the seed, the number of articles and the share of
// modern ones vary.
int feedgen_modern(std::uint64_t seed, int articles, int percent, const fs::path& out) {
  std::ostringstream cmd;
  cmd << FEEDGEN_PATH << " --seed " << seed << " --articles " << articles
      << " --groups 50 --bags 2 --modern " << percent << " --out " << quote(out);
  return run(cmd.str());
}

// The options are pasted directly before the quoted source path, so a non-empty string must end in
// a space, as in "--sync ".
int floor_run(const fs::path& src, const fs::path& out, const std::string& options = "") {
  return run(std::string(FLOOR_PATH) + " " + options + quote(src) + " " + quote(out));
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes is
// what reveals it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Directory iteration has no fixed order; sorting by name makes runs comparable and gives the bags
// their sequence.
std::vector<fs::path> sorted_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// One parsed article: text holds exactly the bytes the batch line counted, and the other fields
// are cut out of it.
struct Article {
  std::string text;
  std::vector<std::string> header;  // lines without their LF
  std::string body;
  std::string newsgroups;
  std::string first_group;
};

// Splits a batch strictly by its byte counts, failing on anything else.
::testing::AssertionResult parse_batch(const std::string& data, std::vector<Article>& out) {
  // Articles are appended to out, so one vector can collect several batches; those parsed before a
  // failure remain in it.
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) return ::testing::AssertionFailure() << "no batch line end";
    std::string_view line(data.data() + pos, nl - pos);
    if (!line.starts_with("#! rnews "))
      return ::testing::AssertionFailure() << "expected a batch line at " << pos << ": " << line;
    // The prefix "#! rnews " is nine characters long, so "#! rnews 127" leaves "127". Text that is
    // no number makes stoul throw, which fails the test.
    std::size_t count = std::stoul(std::string(line.substr(9)));
    pos = nl + 1;
    if (pos + count > data.size())
      return ::testing::AssertionFailure() << "count " << count << " overruns the batch";
    Article a;
    a.text = data.substr(pos, count);
    pos += count;
    // A count that is too small lands in the middle of an article and one that is too large runs
    // past the next batch line; both are caught here, since only a batch line or the end of the
    // data may follow.
    if (pos < data.size() && data.compare(pos, 9, "#! rnews ") != 0)
      return ::testing::AssertionFailure() << "count " << count << " does not end at a batch line";

    std::size_t split = a.text.find("\n\n");
    if (split == std::string::npos) return ::testing::AssertionFailure() << "no empty line";
    std::istringstream head(a.text.substr(0, split));
    for (std::string h; std::getline(head, h);) {
      // Header lines must end in a bare LF, so a CR is an error here, while bodies may contain
      // CRLF.
      if (h.find(": ") == std::string::npos || h.find('\r') != std::string::npos)
        return ::testing::AssertionFailure() << "bad header line: " << h;
      a.header.push_back(h);
      if (h.starts_with("Newsgroups: ")) a.newsgroups = h.substr(12);
    }
    if (a.newsgroups.empty()) return ::testing::AssertionFailure() << "no Newsgroups line";
    // Without a comma find returns npos, and substr then takes the whole list.
    a.first_group = a.newsgroups.substr(0, a.newsgroups.find(','));
    a.body = a.text.substr(split + 2);
    out.push_back(std::move(a));
  }
  return ::testing::AssertionSuccess();
}

std::vector<Article> parse_feed(const fs::path& dir) {
  std::vector<Article> all;
  for (const fs::path& bag : sorted_files(dir)) {
    // An expectation rather than an assertion, because a function that returns a value cannot use
    // the fatal form. The callers notice lost articles by their count.
    EXPECT_TRUE(parse_batch(read_file(bag), all)) << bag;
  }
  return all;
}

// The colon must follow the name directly, so asking for "Date" does not match a longer name that
// begins the same way. A missing field gives an empty string.
std::string header_value(const Article& a, std::string_view name) {
  for (const std::string& h : a.header)
    if (h.starts_with(name) && h.size() > name.size() && h[name.size()] == ':')
      return h.substr(name.size() + 2);
  return {};
}

// ---------------------------------------------------------------------------

TEST(Feedgen, SameSeedSameBytesOtherSeedOtherBytes) {
  TempDir t;
  ASSERT_EQ(feedgen(42, 300, 40, 3, t / "a"), 0);
  ASSERT_EQ(feedgen(42, 300, 40, 3, t / "b"), 0);
  ASSERT_EQ(feedgen(43, 300, 40, 3, t / "c"), 0);
  auto a = sorted_files(t / "a"), b = sorted_files(t / "b"), c = sorted_files(t / "c");
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(c.size(), 3u);
  // Another seed need not change every bag, so one differing bag is enough; for the same seed each
  // bag must match.
  bool any_differs = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].filename(), b[i].filename());
    std::string bytes = read_file(a[i]);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole bags.
    EXPECT_TRUE(bytes == read_file(b[i])) << a[i].filename() << " differs for the same seed";
    any_differs = any_differs || bytes != read_file(c[i]);
  }
  EXPECT_TRUE(any_differs) << "seeds 42 and 43 gave the same feed";
}

// Parameters for feedgen, shared by the generator tests and the floor tests.
struct Shape {
  int articles, groups, bags;
};

class FeedgenShape : public ::testing::TestWithParam<Shape> {};

TEST_P(FeedgenShape, EveryArticleIsWellFormed) {
  const Shape s = GetParam();
  TempDir t;
  ASSERT_EQ(feedgen(7, s.articles, s.groups, s.bags, t / "feed"), 0);
  auto bags = sorted_files(t / "feed");
  // Bags that receive no article must exist as well: 5 articles over 9 bags still make 9 files.
  ASSERT_EQ(bags.size(), static_cast<std::size_t>(s.bags));
  EXPECT_EQ(bags.front().filename(), "batch00001.bag");

  std::vector<Article> all = parse_feed(t / "feed");
  ASSERT_EQ(all.size(), static_cast<std::size_t>(s.articles));
  std::set<std::string> groups;
  for (const Article& a : all) {
    EXPECT_EQ(a.header.front().substr(0, 6), "Path: ");
    // The field counts the LFs of the body. Comparing as text also fails an article that has no
    // Lines field, since an empty string equals no number.
    EXPECT_EQ(std::to_string(std::count(a.body.begin(), a.body.end(), '\n')),
              header_value(a, "Lines"));
    std::istringstream ng(a.newsgroups);
    for (std::string g; std::getline(ng, g, ',');) {
      groups.insert(g);
      auto dots = std::count(g.begin(), g.end(), '.');
      // One to four dots mean two to five name parts.
      EXPECT_TRUE(g.size() <= 35 && dots >= 1 && dots <= 4) << g;
    }
  }
  // An upper limit only, because with few articles some groups are never drawn.
  EXPECT_LE(groups.size(), static_cast<std::size_t>(s.groups));
}

INSTANTIATE_TEST_SUITE_P(Shapes, FeedgenShape,
                         ::testing::Values(Shape{1, 1, 1},      // smallest
                                           Shape{400, 60, 7},   // uneven split over bags
                                           Shape{5, 300, 9},    // empty bags, unused groups
                                           Shape{200, 5000, 2}  // more names than the vocabulary
                                           ));

TEST(Feedgen, FeedLooksLikeNews) {
  TempDir t;
  ASSERT_EQ(feedgen(1, 3000, 300, 2, t / "feed"), 0);
  std::vector<Article> all = parse_feed(t / "feed");
  ASSERT_EQ(all.size(), 3000u);
  std::size_t crossposts = 0, replies = 0, crlf = 0, long_lines = 0, large = 0;
  std::set<std::string> first_groups;
  std::set<std::string> date_layouts;
  for (const Article& a : all) {
    // The comparison adds 0 or 1, so this counts articles with more than one group, however many
    // they name.
    crossposts += a.newsgroups.find(',') != std::string::npos;
    if (header_value(a, "Subject").starts_with("Re: ")) {
      ++replies;
      EXPECT_FALSE(header_value(a, "References").empty());
    }
    crlf += a.body.find("\r\n") != std::string::npos;
    std::istringstream body(a.body);
    // Counts lines, not articles: one article with several long lines adds more than one.
    for (std::string l; std::getline(body, l);) long_lines += l.size() > 300;
    large += a.text.size() > 20000;
    first_groups.insert(a.first_group);
    std::string d = header_value(a, "Date");
    // Sorts dates by shape: "15 Feb 94 7:22:33 GMT" has no comma and starts with a digit, so it is
    // short; "Fri Nov 19 16:14:55 1982" is asctime; "Friday, 19-Nov-82 16:14:55 EST" has a comma
    // and a hyphen, so it is rfc850; "Tue, 15 Feb 1994 10:22:33 GMT" is rfc822.
    date_layouts.insert(d.find(", ") == std::string::npos
                            ? (d[0] >= '0' && d[0] <= '9' ? "short" : "asctime")
                        : d.find('-') != std::string::npos ? "rfc850"
                                                           : "rfc822");
  }
  // For 3000 articles the limits are more than 150 and fewer than 1000 crossposts, and below them
  // more than 300 replies.
  EXPECT_GT(crossposts, all.size() / 20);
  EXPECT_LT(crossposts, all.size() / 3);
  EXPECT_GT(replies, all.size() / 10);
  EXPECT_GT(crlf, 0u);
  EXPECT_GT(long_lines, 0u);
  EXPECT_GT(large, 0u);
  EXPECT_EQ(date_layouts.size(), 4u);
  // A group that is also the parent of another, both receiving articles.
  bool parent_and_child = false;
  // The added dot makes "comp.lang" the parent of "comp.lang.c" but not of "comp.language".
  for (const std::string& g : first_groups)
    parent_and_child = parent_and_child ||
                       std::any_of(first_groups.begin(), first_groups.end(),
                                   [&](const std::string& o) { return o.starts_with(g + "."); });
  EXPECT_TRUE(parent_and_child);
}

// FNV-1a over the bags in name order: a digest that any standard library
// computes the same.
std::uint64_t feed_digest(const fs::path& dir) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const fs::path& bag : sorted_files(dir))
    for (const char c : read_file(bag)) {
      // Without the cast a byte of 0x80 or more could be sign-extended and flip the upper bits of
      // h, giving another digest where char is signed.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3u;
    }
  return h;
}

TEST(Feedgen, WithoutModernArticlesTheFeedIsAsBefore) {
  TempDir t;
  ASSERT_EQ(feedgen(1, 300, 40, 3, t / "plain"), 0);
  ASSERT_EQ(
      run(std::string(FEEDGEN_PATH) +
          " --seed 1 --articles 300 --groups 40 --bags 3 --modern 0 --out " + quote(t / "zero")),
      0);
  // The digest of this feed before --modern existed.
  EXPECT_EQ(feed_digest(t / "plain"), 0xd43fbbe769d96270u);
  // Passing --modern 0 must give the same bytes as leaving the option out.
  EXPECT_EQ(feed_digest(t / "zero"), 0xd43fbbe769d96270u);
}

bool has_8bit(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

TEST(Feedgen, ModernArticlesHaveEveryFeatureAndConvert) {
  TempDir t;
  ASSERT_EQ(feedgen_modern(9, 3000, 40, t / "feed"), 0);
  ASSERT_EQ(feedgen_modern(9, 3000, 40, t / "again"), 0);
  EXPECT_EQ(feed_digest(t / "feed"), feed_digest(t / "again")) << "not reproducible";
  std::vector<Article> all = parse_feed(t / "feed");  // byte counts checked strictly
  ASSERT_EQ(all.size(), 3000u);
  // Adding to an entry creates it even when the amount is 0, so a feature that never turns up is
  // still listed and fails the check at the end.
  std::map<std::string, int> seen;
  int modern = 0;
  for (const Article& a : all) {
    EXPECT_EQ(std::to_string(std::count(a.body.begin(), a.body.end(), '\n')),
              header_value(a, "Lines"));
    const std::string from = header_value(a, "From"), subject = header_value(a, "Subject");
    const std::string type = header_value(a, "Content-Type");
    const std::string encoding = header_value(a, "Content-Transfer-Encoding");
    const bool mime = !header_value(a, "MIME-Version").empty();
    const bool words =
        from.find("=?") != std::string::npos || subject.find("=?") != std::string::npos;
    // An article counts as plain when it has no MIME-Version, no encoded word in From or Subject
    // and no byte above 0x7F. charset::is_plain has to agree in both directions, here and after
    // the branch.
    if (!mime && !words && !has_8bit(a.text)) {
      EXPECT_TRUE(charset::is_plain(a.text));
      continue;
    }
    ++modern;
    EXPECT_FALSE(charset::is_plain(a.text));
    seen["quoted-printable"] += encoding == "quoted-printable";
    seen["base64 text"] += encoding == "base64";
    seen["8-bit UTF-8"] +=
        encoding == "8bit" && type.starts_with("text/plain; charset=UTF-8") &&
        g_utf8_validate(a.body.data(), static_cast<gssize>(a.body.size()), nullptr);
    seen["format=flowed"] += type.find("format=flowed") != std::string::npos;
    seen["alternative"] += type.starts_with("multipart/alternative");
    seen["mixed with attachment"] +=
        type.starts_with("multipart/mixed") &&
        a.body.find("Content-Disposition: attachment") != std::string::npos;
    // Bytes that do not form valid UTF-8 tell this kind from the others without MIME; an article
    // that is modern only for its encoded words has an ASCII body, which is valid UTF-8 and is not
    // counted.
    seen["windows-1252 without MIME"] +=
        !mime && !g_utf8_validate(a.body.data(), static_cast<gssize>(a.body.size()), nullptr);
    seen["Q word in From"] += from.starts_with("=?UTF-8?Q?");
    seen["B word in From"] += from.starts_with("=?UTF-8?B?");
    // Looks for two encoded words side by side, with the space or the tab of a folded line between
    // them.
    seen["split word in Subject"] +=
        subject.find("?= =?") != std::string::npos || subject.find("?=\t=?") != std::string::npos;

    // Every modern article converts: no line end inside the text, no encoded
    // word left in the header fields.
    const std::string converted = charset::to_cp437(a.text);
    EXPECT_EQ(converted.find('\xE3'), std::string::npos) << a.text.substr(0, 300);
    // Only the header is searched for leftover encoded words, since a body may contain such text
    // in its own right.
    const std::size_t header_end = converted.find("\n\n");
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_EQ(converted.substr(0, header_end).find("?Q?"), std::string::npos);
    EXPECT_EQ(converted.substr(0, header_end).find("?B?"), std::string::npos);
  }
  // 40 percent, give or take what chance does to 3,000 draws.
  EXPECT_GT(modern, 1000);
  // The expected number is 1200. If the draws are independent, the standard deviation is about 27,
  // so limits 200 away leave ample room; the fixed seed makes the outcome repeatable anyway.
  EXPECT_LT(modern, 1400);
  for (const auto& [feature, count] : seen) EXPECT_GT(count, 10) << feature;
}

TEST(Feedgen, RejectsBadArguments) {
  TempDir t;
  EXPECT_NE(run(std::string(FEEDGEN_PATH) + " --articles 10"), 0);  // no --out
  EXPECT_NE(run(std::string(FEEDGEN_PATH) + " --articles ten --out " + quote(t / "x")), 0);
  EXPECT_NE(run(std::string(FEEDGEN_PATH) + " --groups 0 --out " + quote(t / "x")), 0);
  EXPECT_NE(run(std::string(FEEDGEN_PATH) + " --modern 101 --out " + quote(t / "x")), 0);
  // The first run must succeed, so that the refusal that follows can only come from the directory
  // already being filled.
  ASSERT_EQ(feedgen(1, 3, 2, 1, t / "y"), 0);
  EXPECT_NE(feedgen(1, 3, 2, 1, t / "y"), 0) << "must not mix with an earlier feed";
}

// ---------------------------------------------------------------------------

std::string padded(const std::string& text) {
  // Rounds up to whole 128-byte records with NULs: 127 bytes become 128, 128 stay 128, and 129
  // become 256. This is the model for what floor should write.
  std::string s = text;
  s.resize((s.size() + 127) / 128 * 128, '\0');
  return s;
}

// A suite of its own, so that floor gets other shapes than the generator tests.
class FloorShape : public ::testing::TestWithParam<Shape> {};

TEST_P(FloorShape, WritesEachArticlePaddedToItsFirstGroup) {
  const Shape s = GetParam();
  TempDir t;
  ASSERT_EQ(feedgen(5, s.articles, s.groups, s.bags, t / "feed"), 0);
  ASSERT_EQ(floor_run(t / "feed", t / "out"), 0);

  std::map<std::string, std::string> expected;
  // Articles are joined in bag name order and, within a bag, in file order, the sequence floor has
  // to keep. A crosspost is expected in its first group alone.
  for (const Article& a : parse_feed(t / "feed")) expected[a.first_group] += padded(a.text);
  auto files = sorted_files(t / "out");
  // Equal numbers of files, together with the lookup by name below, show that no group is missing.
  ASSERT_EQ(files.size(), expected.size());
  for (const fs::path& f : files) {
    std::string got = read_file(f);
    EXPECT_EQ(got.size() % 128, 0u) << f;
    EXPECT_TRUE(got == expected[f.filename().string()]) << f << " holds the wrong bytes";
  }
}

// The floor with barriers writes the same bytes; with --delete every bag
// goes once a barrier covers it.
TEST(Floor, WithBarriersTheSameBytesAndTheBagsDeleted) {
  TempDir t;
  ASSERT_EQ(feedgen(5, 600, 80, 4, t / "feed"), 0);
  ASSERT_EQ(floor_run(t / "feed", t / "plain"), 0);
  ASSERT_EQ(floor_run(t / "feed", t / "synced", "--sync "), 0);
  // Barriers alone must leave the bags in place. The deleting run comes last because it uses up
  // the feed.
  EXPECT_EQ(sorted_files(t / "feed").size(), 4u);
  ASSERT_EQ(floor_run(t / "feed", t / "deleted", "--sync --delete "), 0);
  EXPECT_TRUE(sorted_files(t / "feed").empty());
  const auto plain = sorted_files(t / "plain");
  for (const char* other : {"synced", "deleted"}) {
    const auto files = sorted_files(t / other);
    ASSERT_EQ(files.size(), plain.size()) << other;
    for (std::size_t i = 0; i < files.size(); ++i)
      EXPECT_TRUE(read_file(files[i]) == read_file(plain[i])) << files[i];
  }
  EXPECT_NE(floor_run(t / "feed", t / "x", "--delete "), 0);  // deleting needs barriers
}

INSTANTIATE_TEST_SUITE_P(Shapes, FloorShape,
                         ::testing::Values(Shape{600, 80, 4},
                                           // More groups than floor keeps open at once.
                                           Shape{4000, 3000, 3}));

// Builds an article of exactly size bytes, the last one an LF. For "a.b" and 127 the header takes
// 17 bytes, the fill 109 and the LF 1. The size must exceed the header's length, or the header
// itself is cut.
std::string article_of_size(std::string_view group, std::size_t size, char fill) {
  std::string a = "Newsgroups: " + std::string(group) + "\n\n";
  a.resize(size - 1, fill);
  return a + "\n";
}

TEST(Floor, BlockBoundariesMissingCountsAndJunk) {
  TempDir t;
  fs::create_directory(t / "src");
  // One byte below, exactly at and one byte above the 128-byte record, where rounding mistakes
  // would show.
  const std::string a127 = article_of_size("a.b", 127, 'x');
  const std::string a128 = article_of_size("a.b", 128, 'y');
  const std::string a129 = article_of_size("a.b, c.d", 129, 'z');
  // Exactly 20 bytes long, to match the counts written into the batch lines below.
  const std::string nogroup = "Subject: none\n\nbody\n";
  // Goes under a batch line without a count, so its end has to be found from the next batch line.
  const std::string nocount = "Newsgroups: c.d\n\nno count here\n";
  // Written in reverse name order: floor must still take "1.bag" first.
  write_file(t / "src" / "2.bag", "#! rnews\n" + nocount + "#! rnews 20\n" + nogroup);
  write_file(t / "src" / "1.bag",
             "#! rnews 127\n" + a127 + "#! rnews 128\n" + a128 + "#! rnews 129\n" + a129);
  // Holds a valid batch but is not named .bag. If floor read it, the junk file would contain the
  // article twice.
  write_file(t / "src" / "notes.txt", "#! rnews 20\n" + nogroup);
  ASSERT_EQ(floor_run(t / "src", t / "out"), 0);

  // 128 + 128 + 256 bytes in all; the article of 128 bytes gets no padding, and the crossposted
  // one appears here and not in c.d.
  EXPECT_TRUE(read_file(t / "out" / "a.b") == padded(a127) + a128 + padded(a129));
  EXPECT_TRUE(read_file(t / "out" / "c.d") == padded(nocount));
  // An article without a Newsgroups line belongs in the file named junk.
  EXPECT_TRUE(read_file(t / "out" / "junk") == padded(nogroup));
  EXPECT_EQ(sorted_files(t / "out").size(), 3u);
}

TEST(Floor, FailsLoudlyOnBadInput) {
  TempDir t;
  EXPECT_NE(floor_run(t / "missing", t / "out"), 0);
  EXPECT_NE(run(std::string(FLOOR_PATH) + " " + quote(t.path())), 0);  // too few arguments
  fs::create_directory(t / "src");
  // The count promises far more bytes than the file has, and floor must fail rather than write a
  // shortened article as if it were whole.
  write_file(t / "src" / "a.bag", "#! rnews 99999999999999\nNewsgroups: a.b\n\n");
  EXPECT_NE(floor_run(t / "src", t / "out"), 0);
}

}  // namespace
