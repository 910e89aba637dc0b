// gleaner --cp437 run as a user runs it on a bag of articles as they are
// posted today (MIME, charsets, encoded words); the bases are compared byte
// for byte. Without the option the same bag is stored as it always was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mbfbytes.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using testrun::mbf;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string field(const std::string& s, std::size_t width = 25) {
  std::string f = s.substr(0, width);
  f.resize(width, ' ');
  return f;
}

struct Message {
  std::string date, time, to, from, subject;
  std::vector<std::string> lines;  // the stored text lines, without their 227
};

// The messages as the base stores them, after its header block.
std::string base_bytes(const std::vector<Message>& messages) {
  const auto n = static_cast<std::uint32_t>(messages.size());
  std::string out = mbf(n) + mbf(0) + mbf(n) + std::string(4, '\0') + std::string(112, ' ');
  std::uint32_t number = 1;
  for (const Message& m : messages) {
    std::string text;
    for (const std::string& l : m.lines) text += l + "\xE3";
    text.resize((text.size() + 127) / 128 * 128, ' ');
    std::string h = " " + mbf(number++) + std::string(4, '\0');
    h += static_cast<char>(1 + text.size() / 128);
    h += field(m.date, 8) + field(m.time, 5) + field(m.to) + std::string(4, '\0') + "00:00 ";
    h += field(m.from) + field(m.subject) + std::string(12, ' ') + "\xE1" + std::string(7, ' ');
    out += h + text;
  }
  return out;
}

// The bag: one article of each kind, all in the group misc.
struct Article {
  std::string bytes;
  Message converted;  // what --cp437 stores
  Message raw;        // what gleaner stores without it
};

std::vector<Article> articles() {
  std::vector<Article> a;
  // Quoted-printable UTF-8; encoded From and Subject, the Subject longer
  // than the field once decoded.
  a.push_back(
      {"From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.org>\n"
       "Newsgroups: misc\n"
       "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?= und eine sehr lange Zeile\n"
       "Date: Tue, 15 Feb 1994 10:22:33 GMT\n"
       "MIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=UTF-8\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, 20 =E2=82=AC.\n"
       "Ein langer Satz, der weich=\n"
       " umbrochen ist.\n",
       {"02-15-94",
        "10:22",
        "ALL",
        "J\x81rgen M\x81ller",
        "Gr\x81\xE1"
        "e aus K\x94ln und eine sehr lange Zeile",
        {"",
         "Gr\x81\xE1"
         "e aus K\x94ln, 20 EUR.",
         "Ein langer Satz, der weich umbrochen ist."}},
       {"02-15-94",
        "10:22",
        "ALL",
        "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.org>",
        "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?= und eine sehr lange Zeile",
        {"", "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, 20 =E2=82=AC.",
         "Ein langer Satz, der weich=", " umbrochen ist."}}});
  // windows-1252 without MIME headers; ã (byte 227) in Subject and text; an
  // encoded Reply-To.
  a.push_back(
      {"From: Ana Silva <ana@example.br>\n"
       "Reply-To: =?ISO-8859-1?Q?Jo=E3o?= <joao@example.br>\n"
       "Newsgroups: misc\n"
       "Subject: S\xE3o Paulo\n"
       "\n"
       "S\xE3o Paulo \x80 20, \x93quoted\x94\n",
       {"", "", "Joao", "Ana Silva", "Sao Paulo", {"", "Sao Paulo EUR 20, \"quoted\""}},
       {"",
        "",
        "=?ISO-8859-1?Q?Jo=E3o?= <joao@example.br>",
        "Ana Silva <ana@example.br>",
        "S\xE3o Paulo",
        {"", "S\xE3o Paulo \x80 20, \x93quoted\x94"}}});
  // multipart/mixed with an attachment; B words, a Subject split inside a
  // UTF-8 character and folded; pi.
  a.push_back(
      {"From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.org>\n"
       "Newsgroups: misc\n"
       "Subject: =?UTF-8?B?R3LD?=\n =?UTF-8?B?vMOfZQ==?=\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\n"
       "\n"
       "--b1\n"
       "Content-Type: text/plain; charset=UTF-8\n"
       "Content-Transfer-Encoding: 8bit\n"
       "\n"
       "\xCF\x80 is about 3.14\n"
       "--b1\n"
       "Content-Type: image/png; name=\"cat.png\"\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "AAECAwQFBgcICQ==\n"
       "--b1--\n",
       {"",
        "",
        "ALL",
        "J\x81rgen M\x81ller",
        "Gr\x81\xE1"
        "e",
        {"", "pi is about 3.14", "[attachment: cat.png, image/png, 10 bytes]"}},
       {"",
        "",
        "ALL",
        "=?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.org>",
        "=?UTF-8?B?R3LD?=",
        {"", "--b1", "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: 8bit",
         "", "\xCF\x80 is about 3.14", "--b1", "Content-Type: image/png; name=\"cat.png\"",
         "Content-Transfer-Encoding: base64", "", "AAECAwQFBgcICQ==", "--b1--"}}});
  // multipart/alternative: the plain part alone; format=flowed.
  a.push_back(
      {"From: \"Dubois, Fran\xC3\xA7ois\" <fd@example.fr>\n"
       "Newsgroups: misc\n"
       "Subject: =?UTF-8?Q?caf=C3=A9?=\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/alternative; boundary=alt\n"
       "\n"
       "--alt\n"
       "Content-Type: text/plain; charset=UTF-8; format=flowed\n"
       "\n"
       "Un caf\xC3\xA9 \n"
       " From the stuffed line\n"
       "--alt\n"
       "Content-Type: text/html; charset=UTF-8\n"
       "\n"
       "<p>Un caf&eacute;</p>\n"
       "--alt--\n",
       {"",
        "",
        "ALL",
        "Dubois, Fran\x87ois",
        "caf\x82",
        {"", "Un caf\x82", "From the stuffed line"}},
       {"",
        "",
        "ALL",
        "\"Dubois, Fran\xC3\xA7ois\" <fd@example.fr>",
        "=?UTF-8?Q?caf=C3=A9?=",
        {"", "--alt", "Content-Type: text/plain; charset=UTF-8; format=flowed", "",
         "Un caf\xC3\xA9", " From the stuffed line", "--alt",
         "Content-Type: text/html; charset=UTF-8", "", "<p>Un caf&eacute;</p>", "--alt--"}}});
  // Plain 7-bit news: converted only in that From shows the name.
  a.push_back(
      {"From: Joe User <joe.user@a-very-long-domain.example.com>\n"
       "Newsgroups: misc\n"
       "Subject: Pointers to pointers, once more\n"
       "\n"
       "Hello,\n"
       "\tindented line\n",
       {"",
        "",
        "ALL",
        "Joe User",
        "Pointers to pointers, once more",
        {"", "Hello,", "\tindented line"}},
       {"",
        "",
        "ALL",
        "Joe User <joe.user@a-very-long-domain.example.com>",
        "Pointers to pointers, once more",
        {"", "Hello,", "\tindented line"}}});
  return a;
}

std::string bag_of(const std::vector<Article>& all) {
  std::string bag;
  for (const Article& a : all) bag += "#! rnews " + std::to_string(a.bytes.size()) + "\n" + a.bytes;
  return bag;
}

// Cases from trials with today's news: the article and what --cp437 stores.
struct Case {
  std::string bytes;
  Message converted;
};

std::string bag_of(const std::vector<Case>& all) {
  std::string bag;
  for (const Case& c : all) bag += "#! rnews " + std::to_string(c.bytes.size()) + "\n" + c.bytes;
  return bag;
}

class Cp437Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "NEWS");
    fs::create_directory(dir_ / "in");
    testrun::write_file(dir_ / "in/a.bag", bag_of(articles()));
  }
  testrun::Result toss(const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    for (const char* a : {"in", "NEWS", "n"}) args.push_back(a);
    testrun::Options o;
    o.cwd = dir_.path();
    return testrun::run(GLEANER_BIN, args, o);
  }
  std::string misc() { return testrun::read_file(dir_ / "NEWS/misc"); }
  // Tosses `cases` alone with --cp437; the base must hold what they say.
  void expect_stored(const std::vector<Case>& cases) {
    testrun::write_file(dir_ / "in/a.bag", bag_of(cases));
    const testrun::Result r = toss({"--cp437"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Message> expected;
    for (const Case& c : cases) expected.push_back(c.converted);
    EXPECT_EQ(misc(), base_bytes(expected));
  }
  testrun::TempDir dir_;
};

TEST_F(Cp437Test, ModernArticlesStoredInCodePage437) {
  const testrun::Result r = toss({"--cp437"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Message> expected;
  for (const Article& a : articles()) expected.push_back(a.converted);
  const std::string got = misc();
  EXPECT_EQ(got, base_bytes(expected));
  // The only 227s of the text are line ends: every stored text line above
  // is free of them, so counting them counts the lines.
  std::size_t lines = 0;
  for (const Message& m : expected) lines += m.lines.size();
  std::size_t text_227 = 0;
  for (std::size_t at = 128; at + 128 <= got.size();) {
    const std::size_t blocks = static_cast<unsigned char>(got[at + 9]);
    for (std::size_t i = at + 128; i < at + blocks * 128; ++i) text_227 += got[i] == '\xE3';
    at += blocks * 128;
  }
  EXPECT_EQ(text_227, lines);
}

TEST_F(Cp437Test, OptionMayStandWithTheOthers) {
  const testrun::Result r = toss({"-q", "--cp437"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Message> expected;
  for (const Article& a : articles()) expected.push_back(a.converted);
  EXPECT_EQ(misc(), base_bytes(expected));
}

TEST_F(Cp437Test, WithoutTheOptionTheBytesAreStoredAsTheyCome) {
  const testrun::Result r = toss({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Message> expected;
  for (const Article& a : articles()) expected.push_back(a.raw);
  EXPECT_EQ(misc(), base_bytes(expected));
}

// Adjacent encoded words whatever their padding, names without the blanks
// before them, a name sent as one encoded word alone.
TEST_F(Cp437Test, EncodedWordsAndNamesDecodedWhole) {
  expect_stored({
      {"From: =?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?TcO8bGxlcg==?= <jm@example.org>\n"
       "Newsgroups: misc\n"
       "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?UTF-8?B?IGF1cyBLw7Zsbg==?=\n"
       "\n"
       "Hallo\n",
       {"",
        "",
        "ALL",
        "J\x81rgen M\x81ller",
        "Gr\x81\xE1"
        "e aus K\x94ln",
        {"", "Hallo"}}},
      {"From:  cdi <cdi@example.org>\nNewsgroups: misc\nSubject: two blanks\n\ntext\n",
       {"", "", "ALL", "cdi", "two blanks", {"", "text"}}},
      {"From:   \"Vincenzo Palazzo\" <vp@example.org>\nNewsgroups: misc\nSubject: three\n\ntext\n",
       {"", "", "ALL", "Vincenzo Palazzo", "three", {"", "text"}}},
      {"From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=\nNewsgroups: misc\nSubject: alone\n\ntext\n",
       {"", "", "ALL", "J\x81rgen M\x81ller", "alone", {"", "text"}}},
  });
}

// A NUL that a transfer encoding gives is stored as a blank; the rest of its
// line and the line end stay.
TEST_F(Cp437Test, EncodedNulStoredAsBlank) {
  const std::string mime = "Newsgroups: misc\nMIME-Version: 1.0\nContent-Type: text/plain\n";
  expect_stored({
      {"From: qp@example.org\n" + mime +
           "Content-Transfer-Encoding: quoted-printable\n\nplain a=00b text\nnext line\n",
       {"", "", "ALL", "qp@example.org", "", {"", "plain a b text", "next line"}}},
      {"From: b64@example.org\n" + mime +
           "Content-Transfer-Encoding: base64\n\ncGxhaW4gYQBiIHRleHQKbmV4dCBsaW5lCg==\n",
       {"", "", "ALL", "b64@example.org", "", {"", "plain a b text", "next line"}}},
  });
}

// An article of 200,000 MIME parts, under a memory limit that taking them
// apart would overrun many times: the article is stored as it came, after a
// line saying so, and the run ends well.
TEST_F(Cp437Test, ArticleOfVeryManyPartsStoredUnderMemoryLimit) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << prlimit << " (util-linux) is missing: no memory limit";
  std::string article =
      "From: x@example.org\nNewsgroups: misc\nSubject: parts\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 200000; ++i) article += "--b\nContent-Type: text/plain\n\nx\n";
  article += "--b--\n";
  testrun::write_file(dir_ / "in/a.bag",
                      "#! rnews " + std::to_string(article.size()) + "\n" + article);
  // 256 MiB: taking the parts apart took well over 400 MB.
  std::string program = prlimit;
  std::vector<std::string> args = {"--as=268435456", GLEANER_BIN, "-q", "--cp437", "in",
                                   "NEWS",           "n"};
  if (kAddressSanitizer) {
    // It reserves far more address space than any such limit allows.
    std::printf("no memory limit under AddressSanitizer: only the stored article is checked\n");
    program = GLEANER_BIN;
    args.erase(args.begin(), args.begin() + 2);
  }
  testrun::Options o;
  o.cwd = dir_.path();
  const testrun::Result r = testrun::run(program, args, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 article stored"), std::string::npos) << r.out;
  const std::string base = misc();
  ASSERT_GT(base.size(), 256u);
  EXPECT_TRUE(base.substr(256).starts_with(
      "\xE3[MIME structure too large to decode: stored as received]\xE3--b\xE3"
      "Content-Type: text/plain\xE3\xE3x\xE3--b\xE3"))
      << base.substr(256, 200);
}

// An article that ends every run before anything of it is written (here:
// one too large for the memory a run may have) does not stop the feed for
// good: the run after the crash reads with care, and once two runs in a row
// ended at the same article its bag is set aside, and the feed goes on.
TEST_F(Cp437Test, AnArticleThatEndsEveryRunHasItsBagSetAside) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << prlimit << " (util-linux) is missing: no memory limit";
  if (kAddressSanitizer)
    GTEST_SKIP() << "no memory limit under AddressSanitizer: it reserves far more address space";
  const auto article = [](const std::string& subject, const std::string& text) {
    const std::string a =
        "From: x@example.org\nNewsgroups: misc\nSubject: " + subject + "\n\n" + text;
    return "#! rnews " + std::to_string(a.size()) + "\n" + a;
  };
  std::string huge;
  for (int i = 0; i < 700000; ++i) huge += std::string(70, 'y') + "\n";  // 49 MB
  testrun::write_file(dir_ / "in/a.bag", article("before", "text\n") + article("huge", huge) +
                                             article("after", "text\n"));
  testrun::write_file(dir_ / "in/b.bag", article("other bag", "text\n"));
  testrun::Options o;
  o.cwd = dir_.path();
  // 64 MiB: enough for a run, not for the article read whole.
  const std::vector<std::string> args = {"--as=67108864", GLEANER_BIN, "-q", "--cp437", "in",
                                         "NEWS",          "y"};
  std::vector<int> statuses;
  testrun::Result r;
  for (int run = 0; run < 5 && (statuses.empty() || statuses.back() != 3); ++run) {
    r = testrun::run(prlimit, args, o);
    statuses.push_back(r.status);
  }
  // The first run, and the two that read with care.
  EXPECT_EQ(statuses, (std::vector<int>{134, 134, 134, 3})) << r.out << r.err;
  EXPECT_NE(r.out.find("in/a.bag ended the last two runs at its article at byte 71 (a crash, an "
                       "abort or no memory left): set aside as in/a.bag.bad\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "in/a.bag.bad"));
  EXPECT_FALSE(fs::exists(dir_ / "in/b.bag"));
  // "before" once, from the run that set the bag aside; "other bag" once.
  const std::string base = misc();
  const auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t at = base.find(s); at != std::string::npos; at = base.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("before"), 1u);
  EXPECT_EQ(count("other bag"), 1u);
  EXPECT_EQ(count("huge"), 0u);
  // The next run has nothing left to do.
  EXPECT_EQ(testrun::run(prlimit, args, o).status, 0);
}

}  // namespace
