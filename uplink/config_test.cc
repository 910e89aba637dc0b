/*
 * Tests the reading of the configuration, the matching of group patterns and the making of From
 * lines, mostly on text held in memory. kGood is one sound configuration shared by several tests;
 * the error cases swap one piece of it and look for the message. The password test writes real
 * files into a temporary directory, because the outcome depends on their modes.
 */
#include "uplink/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/run.h"

namespace uplink {
namespace {

const std::string kGood =
    "# a comment\n"
    "[server]\n"
    "host = news.example.org\n"
    "tls = yes\n"
    "user = sysop\n"
    "password = \"s3cret word\"\n"
    "[groups]\n"
    "carry = comp.lang.*, !comp.lang.java.*\n"
    "carry = comp.lang.java.help\n"
    "[board]\n"
    "dir = /srv/bbs\n"
    "root = NEWS\n"
    "bags = /var/spool/news/bags\n"
    "domain = bbs.example.org\n"
    "from = {name} <{user}@{domain}>\n"
    "[limits]\n"
    "max-article-size = 512K\n"
    "bag-size = 4M\n";

TEST(ConfigTest, ASoundFileGivesEverySetting) {
  Config c;
  ASSERT_EQ(parse_config(kGood, "u.conf", c), "");
  EXPECT_EQ(c.host, "news.example.org");
  // No port is set, so it follows from tls: 563 here, and 119 further down once tls is STARTTLS.
  EXPECT_EQ(c.effective_port(), 563);
  // The quotes are gone and the blank inside is kept.
  EXPECT_EQ(c.password, "s3cret word");
  EXPECT_EQ(c.password_line, 6);
  // Two patterns from the first carry line and one from the second: the key adds to the list.
  EXPECT_EQ(c.carry.size(), 3u);
  EXPECT_EQ(c.root_dir(), "/srv/bbs/NEWS");
  EXPECT_EQ(c.max_article, 512u * 1024);
  EXPECT_EQ(c.bag_size, 4u * 1024 * 1024);
  // The default, as kGood sets no timeout.
  EXPECT_EQ(c.timeout, 60);
  c.tls = Tls::kStartTls;
  EXPECT_EQ(c.effective_port(), 119);
}

// Each bad setting: one line naming the file, the line and the key.
TEST(ConfigTest, ABadSettingNamesItsLineAndKey) {
  struct Case {
    std::string replace, with, says;
  };
  // A replacement that ends in a newline removes a whole line, so the lines behind it move up by
  // one.
  const Case cases[] = {
      {"tls = yes", "tls = maybe", "u.conf:4: tls: 'maybe' is none of yes, starttls, no"},
      {"tls = yes", "port = 70000", "u.conf:4: port: '70000' is no port"},
      {"tls = yes", "timeout = 0", "u.conf:4: timeout: '0' is no number of seconds"},
      {"tls = yes", "colour = blue", "u.conf:4: unknown key 'colour' in [server]"},
      {"[limits]", "[limit]", "u.conf:16: unknown section [limit]"},
      {"bag-size = 4M", "bag-size = 4X", "u.conf:18: bag-size: '4X' is no size of 1K or more"},
      {"root = NEWS", "root = NEWSROOTS", "u.conf:12: root: 'NEWSROOTS' is no root name"},
      {"carry = comp.lang.*, !comp.lang.java.*", "carry = comp.lang.*, ,x",
       "u.conf:8: carry: '' is no group"},
      {"domain = bbs.example.org", "domain = localhost",
       "u.conf:14: domain: 'localhost' is no domain name"},
      {"from = {name} <{user}@{domain}>", "from = {nick}@{domain}",
       "u.conf:15: from: '{nick}@{domain}': unknown placeholder {nick}"},
      {"from = {name} <{user}@{domain}>", "from = {name}",
       "u.conf:15: from: '{name}': it gives no address"},
      {"host = news.example.org", "host news.example.org", "u.conf:3: expected KEY = VALUE"},
      {"password = \"s3cret word\"\n", "", "u.conf:5: password: missing (a login needs both)"},
      {"tls = yes", "tls = no",
       "tls: 'no' would send the password in clear text to news.example.org"},
      {"bags = /var/spool/news/bags\n", "", "bags: missing in [board]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.with);
    std::string text = kGood;
    const std::size_t at = text.find(k.replace);
    // Stops a case whose text no longer stands in kGood, which would otherwise change nothing.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, k.replace.size(), k.with);
    Config c;
    const std::string err = parse_config(text, "u.conf", c);
    // A partial match, so a case may leave out the line number or the tail of the message.
    EXPECT_NE(err.find(k.says), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
  }
}

TEST(ConfigTest, APasswordIsNeverReadFromAFileOthersMayRead) {
  testrun::TempDir dir;
  const std::string login = dir / "login";
  testrun::write_file(login, "sysop\nsecret\n");
  const std::string conf = kGood.substr(0, kGood.find("user = ")) + "login-file = " + login + "\n" +
                           kGood.substr(kGood.find("[groups]"));
  Config c;
  ::chmod(login.c_str(), 0644);
  EXPECT_NE(parse_config(conf, "u.conf", c)
                .find("u.conf:5: login-file: " + login +
                      " holds a password but others may read it (mode 0644)"),
            std::string::npos);
  ::chmod(login.c_str(), 0600);
  // The same text passes once the mode is 0600; only the mode has changed.
  ASSERT_EQ(parse_config(conf, "u.conf", c), "");
  EXPECT_EQ(c.user, "sysop");
  EXPECT_EQ(c.password, "secret");

  // A password in uplink.conf itself: the same rule for that file.
  const std::string path = dir / "uplink.conf";
  // Tried with 0640 first: access for the group alone is enough to be refused.
  testrun::write_file(path, kGood);
  ::chmod(path.c_str(), 0640);
  EXPECT_NE(load_config(path, c).find(
                path + ":6: password: the file holds a password but others may read it"),
            std::string::npos);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(load_config(path, c), "");
}

TEST(ConfigTest, WildmatsMatchAsRfc3977Says) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  // The cases without a trailing '*' show that a pattern must cover the whole text: comp.lang.c
  // does not match comp.lang.c++.
  const Case cases[] = {
      {"comp.lang.*", "comp.lang.c", true},
      {"comp.lang.*", "comp.lang", false},
      {"comp.*.c", "comp.lang.c", true},
      {"comp.?ang.c", "comp.lang.c", true},
      {"alt.[a-c]*", "alt.binaries", true},
      {"alt.[^a-c]*", "alt.binaries", false},
      {"*", "anything.at.all", true},
      {"comp.lang.c", "comp.lang.c++", false},
      {"comp.lang.c*", "comp.lang.c++", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*.answers", "news.answers", true},
  };
  for (const Case& k : cases)
    EXPECT_EQ(wildmat_match(k.pattern, k.text), k.match) << k.pattern << " " << k.text;
}

TEST(ConfigTest, TheLastMatchingPatternDecides) {
  Config c;
  ASSERT_EQ(parse_config(kGood, "u.conf", c), "");
  EXPECT_TRUE(carried(c.carry, "comp.lang.c"));
  EXPECT_FALSE(carried(c.carry, "comp.lang.java.programmer"));  // refused after the wide match
  EXPECT_TRUE(carried(c.carry, "comp.lang.java.help"));         // carried again by a later line
  EXPECT_FALSE(carried(c.carry, "alt.test"));                   // matched by nothing
  EXPECT_TRUE(is_plain_group("comp.lang.java.help"));
  EXPECT_FALSE(is_plain_group("comp.lang.*"));
}

TEST(ConfigTest, TheFromPatternFillsInTheCaller) {
  EXPECT_EQ(format_from("{name} <{user}@{domain}>", "John Q. Doe", "bbs.example.org"),
            "John Q. Doe <john.q.doe@bbs.example.org>");
  // Nothing of "***" fits into an address, so the fallback name is used.
  EXPECT_EQ(format_from("{user}@{domain}", "***", "bbs.example.org"), "caller@bbs.example.org");
}

}  // namespace
}  // namespace uplink
