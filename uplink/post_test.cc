/*
 * Checks how board messages become news articles, from the small functions that build dates,
 * subjects, header words, bodies and Message-IDs up to a dry run over a board on disk. The first
 * tests call those functions directly and compare exact strings. The later ones build a board in a
 * temporary directory, append messages to it and read what `post` prints. Since dates depend on
 * the zone of the process, a test that compares an offset must hold a `Zone` while the date is
 * made. Nothing here reaches a news server: the scans all run with `dry_run` set.
 */
#include "uplink/post.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "tests/support/boardpost.h"
#include "tests/support/run.h"
#include "tests/support/testbase.h"

namespace uplink {
namespace {

// Sets TZ for one test and puts it back.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. The comma keeps both assignments under the one `if`.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs as well when a failed ASSERT leaves the test early, so later tests don't inherit the
  // zone. The tzset after the change makes the C library take up the restored value.
  ~Zone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was unset from one that was set but empty; `old_` is empty in both cases.
  bool had_ = false;
};

TEST(PostTest, OnlyPublicStatusBytesAndAnEchoMarkCount) {
  for (const int b : {' ', '-'}) EXPECT_TRUE(public_status(static_cast<std::uint8_t>(b))) << b;
  // NUL counts as private here, while in the echo byte it means "not marked": both tests fall on
  // the side of not sending.
  for (const int b : {'*', '+', '~', '`', '%', '^', '!', '#', '$', '\0', 'A'})
    EXPECT_FALSE(public_status(static_cast<std::uint8_t>(b))) << b;
  for (const int b : {'E', 'e', 'Y', '\1'})
    EXPECT_TRUE(marked_for_network(static_cast<std::uint8_t>(b)));
  for (const int b : {' ', '\0'}) EXPECT_FALSE(marked_for_network(static_cast<std::uint8_t>(b)));
}

TEST(PostTest, TheDateIsTheStoredLocalTimeWithItsOffset) {
  // Berlin appears in winter and summer, so the offset has to come from the date itself and not
  // from today's. The years 26 and 94 pin both centuries, 2026 and 1994.
  struct Case {
    const char *tz, *date, *time, *want;
  } cases[] = {
      {"UTC", "12-17-26", "21:20", "Thu, 17 Dec 2026 21:20:00 +0000"},
      {"Europe/Berlin", "12-17-26", "21:20", "Thu, 17 Dec 2026 21:20:00 +0100"},
      {"Europe/Berlin", "07-01-26", "08:05", "Wed, 01 Jul 2026 08:05:00 +0200"},
      {"America/New_York", "01-02-94", "00:00", "Sun, 02 Jan 1994 00:00:00 -0500"},
  };
  for (const Case& c : cases) {
    // Must be set before article_date is called; it is put back at the end of each round.
    Zone z(c.tz);
    std::string out;
    ASSERT_TRUE(article_date(c.date, c.time, out)) << c.tz << " " << c.date;
    EXPECT_EQ(out, c.want);
  }
  Zone z("UTC");
  std::string out;
  // Only the first element names std::pair; the others take their type from it. 31 February has to
  // be refused and not carried over into 3 March, as mktime would do.
  for (const auto& [d, t] : {std::pair{"02-31-26", "10:00"},
                             {"13-01-26", "10:00"},
                             {"12-17-26", "25:00"},
                             {"        ", "     "},
                             {"ab-cd-ef", "10:00"}})
    EXPECT_FALSE(article_date(d, t, out)) << d << " " << t;
}

TEST(PostTest, ARepliesSubjectGetsOneRe) {
  EXPECT_EQ(reply_subject("Hello world"), "Re: Hello world");
  EXPECT_EQ(reply_subject("Re: Hello world"), "Re: Hello world");
  EXPECT_EQ(reply_subject("RE: shouting"), "RE: shouting");
  EXPECT_EQ(reply_subject("re:tight"), "re:tight");
  // Begins with "Re" but has no colon, so it still gets the prefix.
  EXPECT_EQ(reply_subject("Reading list"), "Re: Reading list");
}

TEST(PostTest, HeaderTextIsEncodedOnlyWhenItIsNotAscii) {
  EXPECT_EQ(header_text("Re: plain"), "Re: plain");
  // Text that already holds an encoded word is plain ASCII and passes unchanged; encoding it again
  // would show the reader the raw code.
  EXPECT_EQ(header_text("=?ISO-8859-1?Q?Gr=FC=DFe?="), "=?ISO-8859-1?Q?Gr=FC=DFe?=");
  // Encoding starts at the first word that needs it and leaves "Re: " readable outside. Within the
  // encoded word a blank is written as an underscore.
  EXPECT_EQ(header_text("Re: Gr\xc3\xbc\xc3\x9f"
                        "e aus Bern"),
            "Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_Bern?=");
  // Bytes that are no UTF-8: Latin-1.
  EXPECT_EQ(header_text("Gr\xfc\xdf"
                        "e"),
            "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=");
  // Long text: several words, none over 75 characters, no character cut.
  std::string utf8;
  for (int i = 0; i < 60; ++i) utf8 += "\xc3\xa4";
  const std::string enc = header_text(utf8);
  std::istringstream words(enc);
  std::string w;
  int n = 0;
  // Extraction splits at any white space, so it finds the words whether blanks or folded lines
  // part them.
  while (words >> w) {
    ++n;
    EXPECT_LE(w.size(), 75u) << w;
    EXPECT_EQ(w.substr(0, 10), "=?UTF-8?Q?");
    // Each character takes 6 bytes as =C3=A4, the frame 10 + 2, so a whole word has 12 + 6k bytes.
    // The longest that fits into 75 is 72, with ten characters; another remainder would mean a
    // character cut in two.
    EXPECT_EQ(w.size() % 6, (10 + 2) % 6) << w;  // whole =C3=A4 pairs
  }
  EXPECT_GT(n, 1);
}

TEST(PostTest, TheBodyIsUtf8LinesWithoutTrailingBlanksAndNoneTooLong) {
  const char kEnd = '\xe3';
  // The literals are broken after the hex escapes because a following "e" would be read as another
  // hex digit. The last stored lines are empty or blank and must vanish, which leaves nine.
  std::string stored =
      "Gr\x81\xe1"
      "e  " +
      std::string(1, kEnd) + "." + kEnd + "-- " + kEnd + "tab\t" + kEnd + std::string(2500, 'x') +
      kEnd + std::string(900, 'a') + " " + std::string(300, 'b') + kEnd + kEnd + "   " + kEnd;
  const std::string body = body_text(stored);
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 9u) << body;
  EXPECT_EQ(lines[0],
            "Gr\xc3\xbc\xc3\x9f"
            "e");
  EXPECT_EQ(lines[1], ".");
  EXPECT_EQ(lines[2], "-- ");
  EXPECT_EQ(lines[3], "tab");
  // 2500 bytes without a blank are cut hard: 998 + 998 + 504.
  EXPECT_EQ(lines[4], std::string(998, 'x'));
  EXPECT_EQ(lines[5], std::string(998, 'x'));
  EXPECT_EQ(lines[6], std::string(504, 'x'));
  // The stored line has 900 + 1 + 300 = 1201 bytes. Its blank at offset 900 lies in the last
  // quarter of 998 (from about 749), so the split falls there and the blank is dropped.
  EXPECT_EQ(lines[7], std::string(900, 'a'));  // split at the blank
  EXPECT_EQ(lines[8], std::string(300, 'b'));
  EXPECT_EQ(body.back(), '\n');
  // A character is never cut: 500 umlauts are 1,000 bytes.
  const std::string wide = body_text(std::string(500, '\x84'));
  // 499 characters of two bytes fill the first line to 998 and the last one moves to the second.
  // With two line ends that makes 1002 bytes.
  EXPECT_EQ(wide.find('\n'), 998u);
  EXPECT_EQ(wide.size(), 1000u + 2u);
}

TEST(PostTest, WireFormDoublesLeadingDotsAndEndsWithADot) {
  EXPECT_EQ(wire_form("Subject: x\n\n.hidden\n..two\nplain\n"),
            "Subject: x\r\n\r\n..hidden\r\n...two\r\nplain\r\n.\r\n");
}

Config test_config() {
  Config c;
  // parse_config returns an empty string on success; otherwise the message shows up in the
  // failure.
  EXPECT_EQ(parse_config("[server]\nhost = 127.0.0.1\n[groups]\ncarry = local.*\n[board]\n"
                         "root = NEWS\nbags = /tmp\ndomain = bbs.example.org\n"
                         "from = {name} <{user}@{domain}>\n",
                         "uplink.conf", c),
            "");
  return c;
}

std::string header(const std::string& article, const std::string& name) {
  const std::string key = "\n" + name + ": ";
  // The newline put in front lets the first header match like the others. It also shifts the
  // offsets by one, so `at` is where the name starts in `article` itself.
  const std::size_t at = ("\n" + article).find(key);
  // A match behind the first empty line belongs to the body and is no header.
  if (at == std::string::npos || at > article.find("\n\n")) return "(none)";
  // For "From: x" the key has 7 bytes and `at` is 0: the value starts at 6 and is 7 - 0 - 7 + 1 =
  // 1 byte long. Only the first line of a folded header is returned.
  return article.substr(at + key.size() - 1, article.find('\n', at) - at - key.size() + 1);
}

TEST(PostTest, AnArticleOfAReplyToAFetchedArticle) {
  Zone z("UTC");
  const Config c = test_config();
  const Destination to{"local.test", "NEWS\\LOCAL\\TEST", "2026-12-17"};
  BoardMessage m;
  m.number = 42;
  m.reference = 7;
  m.from = testrun::field("J\x94RG M\x81LLER", 25);
  // Exactly 25 bytes, so the field ends in mid-word; the full subject can only come from
  // `answered`.
  m.subject = testrun::field("Re: A long subject that w", 25);
  m.date = "12-17-26";
  m.time = "21:20";
  m.text =
      "Hello\xe3"
      "there\xe3";
  const Answered answered{"<orig-7@test.invalid>", "A long subject that was cut on the board"};
  std::string note;
  const std::string a = make_article(c, to, m, answered, note);
  EXPECT_EQ(note, "");
  // The name keeps its umlauts in an encoded word, while the address is lowered to plain ASCII
  // with a dot for the blank.
  EXPECT_EQ(header(a, "From"), "=?UTF-8?Q?J=C3=B6RG_M=C3=BCLLER?= <jorg.muller@bbs.example.org>");
  EXPECT_EQ(header(a, "Newsgroups"), "local.test");
  EXPECT_EQ(header(a, "Subject"), "Re: A long subject that was cut on the board");
  EXPECT_EQ(header(a, "Date"), "Thu, 17 Dec 2026 21:20:00 +0000");
  EXPECT_EQ(header(a, "Message-ID"), "<42.20261217.local.test@bbs.example.org>");
  EXPECT_EQ(header(a, "References"), "<orig-7@test.invalid>");
  EXPECT_EQ(header(a, "In-Reply-To"), "<orig-7@test.invalid>");
  EXPECT_EQ(header(a, "MIME-Version"), "1.0");
  EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(header(a, "Content-Transfer-Encoding"), "8bit");
  EXPECT_EQ(a.substr(a.find("\n\n")), "\n\nHello\nthere\n");

  // The same message answering one that PATH.ids does not know, with a
  // date the board never writes: no References, its own subject, dated now.
  m.date = "xx-yy-zz";
  // `m.reference` is still 7; it is the empty `Answered` that leaves out both reply headers.
  const std::string b = make_article(c, to, m, Answered{}, note);
  EXPECT_EQ(header(b, "References"), "(none)");
  EXPECT_EQ(header(b, "In-Reply-To"), "(none)");
  EXPECT_EQ(header(b, "Subject"), "Re: A long subject that w");
  EXPECT_NE(note.find("is no date"), std::string::npos);
  EXPECT_NE(header(b, "Date"), "(none)");
}

TEST(PostTest, TheMessageIdIsStableAndNamesBaseAndNumber) {
  const Destination a{"comp.lang.c", "NEWS\\COMP\\LANG\\C", "2026-01-05"};
  EXPECT_EQ(post_message_id("bbs.example.org", a, 3), "<3.20260105.comp.lang.c@bbs.example.org>");
  EXPECT_EQ(post_message_id("bbs.example.org", a, 3), post_message_id("bbs.example.org", a, 3));
  Destination made_anew = a;
  made_anew.made = "2026-02-01";
  // The day the base was made is part of the ID, so message 3 of a base made anew doesn't collide
  // with the earlier message 3.
  EXPECT_NE(post_message_id("bbs.example.org", made_anew, 3),
            post_message_id("bbs.example.org", a, 3));
  const Destination odd{"alt.a<b>..c", "NEWS\\ALT\\A", "2026-01-05"};
  // Angle brackets would end the ID early and two dots in a row are not allowed in it, so both
  // brackets and the second dot become underscores.
  EXPECT_EQ(post_message_id("d.org", odd, 1), "<1.20260105.alt.a_b_._c@d.org>");
}

// A board: a root with one base gleaner made (three fetched articles with
// their lines in PATH.ids), GROUPS.LST, and the board's own messages
// appended as the board writes them.
class PostScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "NEWS/local");
    testrun::BaseBuilder base;
    for (int i = 1; i <= 3; ++i) {
      testrun::TestMessage t;
      t.text = "Fetched article " + std::to_string(i) + "\n";
      t.subject = "Fetched article " + std::to_string(i);
      base.add(t);
    }
    base.write(path_);
    testrun::write_file(path_ + ".ids",
                        "1\t<f-1@test.invalid>\tFetched article 1, whole subject\n"
                        "2\t<f-2@test.invalid>\tFetched article 2, whole subject\n"
                        "3\t<f-3@test.invalid>\tFetched article 3, whole subject\n");
    // The second base is listed but has no files, for the case of a base that is gone.
    testrun::write_file(dir_ / "NEWS/GROUPS.LST",
                        "local.test NEWS\\LOCAL\\TEST 2026-12-17\r\n"
                        "local.gone NEWS\\LOCAL\\GONE 2026-12-17\r\n");
    config_ = test_config();
    config_.board = dir_.path();
  }

  std::uint32_t add(const testrun::BoardPost& m) {
    const std::uint32_t n = testrun::append_board_message(path_, m);
    EXPECT_NE(n, 0u);
    return n;
  }

  testrun::Result dry_run() {
    std::ostringstream out, err;
    PostOptions o;
    o.dry_run = true;
    testrun::Result r;
    r.status = post(config_, o, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  testrun::TempDir dir_;
  // Built from `dir_`, so it has to be declared after it.
  std::string path_ = dir_ / "NEWS/local/test";
  Config config_;
};

TEST_F(PostScan, OnlyPublicNetworkMessagesOfTheBoardGoOut) {
  testrun::BoardPost reply;
  reply.subject = "Re: Fetched article 2";
  reply.reference = 2;
  reply.text = "A reply.\n";
  const std::uint32_t n_reply = add(reply);  // 4
  testrun::BoardPost p;
  p.text = "To the board only.\n";
  // `p` is reused and each step spoils one thing after mending the last, so every refusal has a
  // single cause.
  p.echo = ' ';
  add(p);  // 5: not marked for the network
  p.echo = 'E';
  p.status = '*';
  add(p);  // 6: private
  p.status = ' ';
  p.password = "SECRET";
  add(p);  // 7: under a password
  p.password.clear();
  p.status = '-';
  p.subject = "A new thread";
  p.text = "Public, read.\n";
  const std::uint32_t n_new = add(p);  // 8
  testrun::BoardPost board_reply;
  board_reply.reference = n_new;
  board_reply.subject = "Re: A new thread";
  board_reply.text = "Answer to a board message.\n";
  const std::uint32_t n_board_reply = add(board_reply);  // 9

  const testrun::Result r = dry_run();
  EXPECT_EQ(r.status, kDone) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("NEWS\\LOCAL\\GONE (local.gone): no such base any more, skipped"),
            std::string::npos)
      << r.out;
  std::vector<std::uint32_t> shown;
  // The marker is 28 characters long, so the number starts at `at + 28`; stoul stops at the first
  // character that is no digit.
  for (std::size_t at = r.out.find("--- NEWS\\LOCAL\\TEST message "); at != std::string::npos;
       at = r.out.find("--- NEWS\\LOCAL\\TEST message ", at + 1))
    shown.push_back(static_cast<std::uint32_t>(std::stoul(r.out.substr(at + 28))));
  EXPECT_EQ(shown, (std::vector<std::uint32_t>{n_reply, n_new, n_board_reply}));
  // The text ends before the offset because this test sets no zone.
  EXPECT_NE(r.out.find("Subject: Re: Fetched article 2, whole subject\n"
                       "Date: Thu, 17 Dec 2026 21:20:00"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("References: <f-2@test.invalid>\n"), std::string::npos);
  // Message 9 answers message 8, which the board wrote itself and PATH.ids doesn't list, so it
  // keeps its own subject.
  EXPECT_EQ(r.out.find("References: <f-8"), std::string::npos);
  EXPECT_NE(r.out.find("Subject: Re: A new thread\n"), std::string::npos);
  EXPECT_NE(r.out.find("From: JOHN DOE <john.doe@bbs.example.org>\n"), std::string::npos);
  // The base that was skipped still counts among the 2.
  EXPECT_NE(r.out.find("Summary: 2 bases, 3 messages to post (dry run: nothing sent)"),
            std::string::npos);
  // A dry run changes nothing: the same again.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NEWS/POSTED.DAT"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NEWS/HISTORY.DB"));
  // Equal output also shows that the first run left no mark that would hold messages back.
  EXPECT_EQ(dry_run().out, r.out);
}

TEST_F(PostScan, WhatIsWrongWithTheBoardIsOneLineEach) {
  testrun::write_file(dir_ / "NEWS/GROUPS.LST",
                      "local.test NEWS\\LOCAL\\TEST 2026-12-17\r\n"
                      "garbage\r\n"
                      "other.group OTHER\\OTHER\\GROUP 2026-12-17\r\n");
  testrun::BoardPost p;
  p.text = "Text.\n";
  add(p);
  testrun::Result r = dry_run();
  // Bad lines in the list go to `err` but don't fail the run; the good first line is still
  // scanned. A missing root, below, ends it with kUsage.
  EXPECT_EQ(r.status, kDone);
  EXPECT_NE(r.err.find("GROUPS.LST:2: not a line of the list, skipped: garbage\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("GROUPS.LST:3: OTHER\\OTHER\\GROUP is not below the root NEWS, skipped\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("1 messages to post"), std::string::npos) << r.out;

  config_.board = dir_ / "nowhere";
  r = dry_run();
  EXPECT_EQ(r.status, kUsage);
  EXPECT_NE(r.err.find("the root does not exist"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace uplink
