// The message base on real files: the bytes of a new base and of the
// messages appended to it, the index as it grows, opening (with its
// repairs and refusals), changes by others, failed writes and cutting back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dosio/testing.h"
#include "msgbase/base.h"
#include "msgbase/check.h"
#include "msgbase/mbf.h"
#include "tests/support/mbfbytes.h"
#include "tests/support/run.h"
#include "tests/support/testbase.h"

namespace fs = std::filesystem;

namespace {

using testrun::mbf;
using testrun::num;
using testrun::read_file;

class MsgBaseTest : public ::testing::Test {
 protected:
  void create(const std::string& name = "base") {
    ASSERT_FALSE(msgbase::newpcbmsg(platform_, name));
    ASSERT_FALSE(msgbase::newpcbndx(platform_, name, 4));
  }

  // Opens "base" in `table`: the problem, with `notes` filled.
  Problem open(msgbase::BaseTable& table, msgbase::Base*& b, msgbase::OpenNotes* notes = nullptr) {
    msgbase::OpenNotes mine;
    bool full = false;
    return table.pcbopen("base", platform_.host_path("base"), b, notes ? *notes : mine, full);
  }

  // Stages one message whose text is `text` (its lines; a last line
  // without '\n' counts too) in "base" through `table`.
  Problem stage(const std::string& text, msgbase::BaseTable& table, std::string_view id = {},
                std::string_view subject = {}, const std::string& name = "base") {
    msgbase::Base* b = nullptr;
    msgbase::OpenNotes notes;
    bool full = false;
    if (Problem p = table.pcbopen(name, platform_.host_path(name), b, notes, full)) return p;
    msgbase::Message m;
    m.date = "02-15-94";
    m.time = "10:22";
    m.to = "ALL";
    m.from = "someone@example.com";
    m.subject = "A subject";
    draft_.begin(m);
    std::size_t from = 0;
    do {
      std::size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      draft_.add_line(std::string_view(text).substr(from, nl - from));
      from = nl + 1;
    } while (from < text.size());
    last_start_ = b->after_write().msg_len;
    return table.append(*b, draft_, id, subject);
  }
  // Stages it and writes it at once, as a flush does: after the check for
  // changes others made.
  Problem append(const std::string& text, msgbase::BaseTable& table) {
    if (Problem p = stage(text, table)) return p;
    std::vector<msgbase::Base*> changed;
    if (Problem p = table.prepare(changed)) return p;
    return table.write_staged();
  }
  Problem append(const std::string& text) { return append(text, table_); }

  std::string problems(const std::string& name = "base") {
    const auto r = msgbase::check_base(platform_, name, name + ".ndx", name);
    std::string out;
    for (const auto& l : r.problems.lines()) out += l + "\n";
    return out;
  }

  testrun::WorkDir work_;
  dosio::Platform platform_;
  msgbase::BaseTable table_{platform_};
  msgbase::Draft draft_;
  std::int64_t last_start_ = 0;
};

}  // namespace

TEST_F(MsgBaseTest, NewBaseLayout) {
  create();
  EXPECT_EQ(read_file("base"), std::string(16, '\0') + std::string(112, ' '));
  EXPECT_EQ(read_file("base.ndx"), std::string(16384, '\0'));
  EXPECT_FALSE(msgbase::newpcbndx(platform_, "other", 0));
  EXPECT_EQ(fs::file_size("other.ndx"), 0u);
  // An index made anew over an old one holds only zero entries.
  std::ofstream("base.ndx", std::ios::binary) << "garbage";
  EXPECT_FALSE(msgbase::newpcbndx(platform_, "base", 1));
  EXPECT_EQ(read_file("base.ndx"), std::string(4096, '\0'));
}

TEST_F(MsgBaseTest, CreationFailureSaysWhatCouldNotBeMade) {
  for (const Problem& p : {msgbase::newpcbmsg(platform_, "nodir/base"),
                           msgbase::newpcbndx(platform_, "nodir/base", 4)}) {
    EXPECT_EQ(p.fault, Problem::Fault::kCreate);
    EXPECT_EQ(p.err, ENOENT);
  }
  EXPECT_EQ(msgbase::newpcbmsg(platform_, "nodir/base").path, "nodir/base");
  EXPECT_EQ(msgbase::newpcbndx(platform_, "nodir/base", 4).path, "nodir/base.ndx");
  EXPECT_FALSE(fs::exists("nodir"));
}

TEST_F(MsgBaseTest, FirstAndSecondMessageBytes) {
  create();
  msgbase::Base* b = nullptr;
  ASSERT_FALSE(open(table_, b));
  EXPECT_EQ(b->high(), 0);
  EXPECT_TRUE(b->empty());
  ASSERT_FALSE(append(std::string(300, 'x')));
  EXPECT_EQ(last_start_, 128);

  std::string m = read_file("base");
  ASSERT_EQ(m.size(), 640u);
  EXPECT_EQ(m.substr(0, 12), std::string("\x00\x00\x00\x81\x00\x00\x00\x00\x00\x00\x00\x81", 12));
  std::string expect = " " + mbf(1) + std::string(4, '\0') + '\x04' + "02-15-94" + "10:22" +
                       "ALL                      " + std::string(4, '\0') + "00:00 " +
                       "someone@example.com      " + "A subject                " +
                       std::string(12, ' ') + '\xE1' + std::string(7, ' ');
  EXPECT_EQ(m.substr(128, 128), expect);
  EXPECT_EQ(m.substr(256, 301), std::string(300, 'x') + '\xE3');
  EXPECT_EQ(m.substr(557), std::string(83, ' '));
  std::string x = read_file("base.ndx");
  EXPECT_EQ(x.substr(4, 4), std::string("\x00\x00\x00\x82", 4));
  EXPECT_EQ(x.find_first_not_of('\0', 8), std::string::npos);
  EXPECT_EQ(x.substr(0, 4), std::string(4, '\0'));

  ASSERT_FALSE(append(std::string(255, 'y')));
  EXPECT_EQ(b->high(), 2);
  EXPECT_EQ(b->active(), 2);
  EXPECT_EQ(last_start_, 640);
  x = read_file("base.ndx");
  EXPECT_EQ(x.substr(8, 4), std::string("\x00\x00\x40\x83", 4));  // block 6
  m = read_file("base");
  EXPECT_EQ(m.size(), 640u + 128 + 256);
  EXPECT_EQ(m[640 + 9], 3);
  EXPECT_EQ(problems(), "");
}

// Messages staged for a base are written together: their bytes, entries
// and numbers as appended one by one would leave them.
TEST_F(MsgBaseTest, StagedMessagesAreWrittenAsOne) {
  testrun::BaseBuilder expect;
  create();
  for (int i = 0; i < 20; ++i) {
    const std::string text = "message " + std::to_string(i) + "\n" +
                             std::string(static_cast<std::size_t>(i) * 50, 'q') + "\n";
    expect.add(text);
    ASSERT_FALSE(stage(text, table_));
  }
  EXPECT_EQ(read_file("base").size(), 128u);  // nothing written yet
  EXPECT_EQ(table_.staged().size(), 1u);
  msgbase::Base* b = table_.staged()[0];
  const msgbase::State after = b->after_write();
  ASSERT_FALSE(table_.write_staged());
  EXPECT_TRUE(b->on_disk() == after);
  EXPECT_EQ(table_.staged_bytes(), 0u);
  expect.write("want");
  std::string want = read_file("want");
  EXPECT_EQ(read_file("base"), want);
  EXPECT_EQ(read_file("base.ndx"), read_file("want.ndx"));
  // Taking staged messages back leaves the base as written.
  ASSERT_FALSE(stage("one more\n", table_));
  ASSERT_FALSE(stage("and another\n", table_));
  EXPECT_TRUE(table_.unstage(*b, 2));
  EXPECT_TRUE(table_.staged().empty());
  EXPECT_EQ(b->high(), 20);
  ASSERT_FALSE(table_.write_staged());
  EXPECT_EQ(read_file("base"), want);
}

// A flush seals what is staged, and messages staged while it waits for
// its journal go with the next one: in a base the flush writes to, and in
// one it does not.
TEST_F(MsgBaseTest, MessagesStagedAfterASealWaitForTheNextWrite) {
  create("base");
  create("other");
  ASSERT_FALSE(stage("one\n", table_));
  table_.seal();
  ASSERT_FALSE(stage("two\n" + std::string(300, 'x') + "\n", table_));
  ASSERT_FALSE(stage("first\n", table_, {}, {}, "other"));
  msgbase::Base* b = table_.find(platform_.host_path("base"));
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(table_.unstage(*b, 2));  // the sealed one cannot be taken back
  ASSERT_FALSE(table_.write_sealed());
  EXPECT_EQ(b->on_disk().high(), 1);
  EXPECT_EQ(read_file("other").size(), 128u);
  ASSERT_FALSE(stage("three\n", table_));  // where the sealed bytes were
  ASSERT_FALSE(table_.write_staged());
  testrun::BaseBuilder want_base, want_other;
  want_base.add("one\n").add("two\n" + std::string(300, 'x') + "\n").add("three\n").write("want");
  want_other.add("first\n").write("want_other");
  EXPECT_EQ(read_file("base"), read_file("want"));
  EXPECT_EQ(read_file("base.ndx"), read_file("want.ndx"));
  EXPECT_EQ(read_file("other"), read_file("want_other"));
  EXPECT_EQ(problems("base") + problems("other"), "");
}

TEST_F(MsgBaseTest, LowestNumberPlacesTheEntryAndStaysUnchanged) {
  for (std::uint32_t low : {1u, 5u}) {
    testrun::BaseBuilder(low).add("one\n").write("base");
    msgbase::BaseTable table(platform_);
    ASSERT_FALSE(append("", table));
    const std::string m = read_file("base"), x = read_file("base.ndx");
    EXPECT_EQ(m.substr(4, 4), mbf(low));
    EXPECT_EQ(num(m, 0), low + 2);
    EXPECT_EQ(x.substr(8, 4), mbf(4)) << low;  // entry (low+2) - low = 2, at block 4
    EXPECT_EQ(problems(), "") << low;
  }
}

TEST_F(MsgBaseTest, ActiveCountCarriesOnFromWhatIsStored) {
  testrun::BaseBuilder builder;
  for (int i = 0; i < 10; ++i) builder.add("text\n");
  builder.write("base");
  // Three messages deleted on the board: the active count says 7.
  std::fstream f("base", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(8);
  f << mbf(7);
  f.close();
  ASSERT_FALSE(append(""));
  const std::string m = read_file("base");
  EXPECT_EQ(num(m, 0), 11u);
  EXPECT_EQ(num(m, 8), 8u);
  EXPECT_EQ(num(m, static_cast<std::size_t>(last_start_) + 1), 11u);
}

TEST_F(MsgBaseTest, IndexGrowsPastItsInitialSize) {
  testrun::BaseBuilder builder;
  for (int i = 0; i < 4095; ++i) builder.add("x\n");
  builder.write("base");
  ASSERT_EQ(fs::file_size("base.ndx"), 16384u);
  ASSERT_FALSE(append(""));
  const std::string x = read_file("base.ndx");
  ASSERT_EQ(x.size(), 16388u);  // message 4,096 has the entry at byte 16,384
  EXPECT_EQ(x.substr(16384, 4), mbf(static_cast<std::uint32_t>(last_start_ / 128 + 1)));
  ASSERT_FALSE(append(""));
  EXPECT_EQ(fs::file_size("base.ndx"), 16392u);
  EXPECT_EQ(problems(), "");
}

// Numbers above 16,777,216 are no longer exact: a base never counts past
// it, whatever was staged, and says so.
TEST_F(MsgBaseTest, ABaseNeverCountsPastWhatItsNumbersHold) {
  struct Case {
    std::uint32_t high;
    int fit;  // messages it still takes
  } cases[] = {{16777214, 2}, {16777215, 1}, {16777216, 0}};
  for (const Case& c : cases) {
    testrun::BaseBuilder builder(c.high - 2);
    builder.add("a\n").add("b\n").write("base");
    msgbase::BaseTable table(platform_);
    int taken = 0;
    for (int i = 0; i < 3; ++i) {
      const Problem p = stage("text\n", table);
      if (!p) {
        ++taken;
        continue;
      }
      EXPECT_EQ(p.fault, Problem::Fault::kTrust);
      EXPECT_EQ(p.why, "its highest number 16777217 is beyond what the base can count");
    }
    EXPECT_EQ(taken, c.fit) << c.high;
    ASSERT_FALSE(table.write_staged());
    EXPECT_EQ(num(read_file("base"), 0), c.high + static_cast<std::uint32_t>(c.fit));
    EXPECT_EQ(problems(), "") << c.high;
  }
}

TEST_F(MsgBaseTest, OpenFailuresNameTheFileAndItsReason) {
  struct Case {
    const char* setup;  // which files exist
    const char* path;
    int err;
    const char* why;
  } cases[] = {
      {"none", "base", ENOENT, ""},
      {"msg", "base.ndx", ENOENT, ""},
      {"short", "base", EINVAL, "file too short to be a message base"},
  };
  for (const auto& c : cases) {
    fs::remove("base");
    fs::remove("base.ndx");
    if (std::string(c.setup) == "msg") {
      create();
      fs::remove("base.ndx");
    }
    if (std::string(c.setup) == "short") std::ofstream("base", std::ios::binary) << "short";
    msgbase::BaseTable table(platform_);
    msgbase::Base* b = nullptr;
    const Problem p = open(table, b);
    EXPECT_EQ(p.fault, Problem::Fault::kOpen) << c.setup;
    EXPECT_EQ(p.path, c.path) << c.setup;
    EXPECT_EQ(p.err, c.err) << c.setup;
    EXPECT_EQ(p.why, c.why) << c.setup;
  }
  EXPECT_EQ(read_file("base"), "short");  // nothing appended to a file that is no base
}

// What a kill can leave of an append (message, index entry, numbers, in
// that order) is completed or removed when the base is opened next; a
// whole message its numbers do not count is never removed.
TEST_F(MsgBaseTest, AppendCutOffIsRepairedAtOpen) {
  testrun::BaseBuilder two;
  two.add("first\n").add("second\n");
  testrun::BaseBuilder three = two;
  three.add(std::string(300, 'c') + "\n");
  testrun::BaseBuilder four = three;
  four.add("fourth\n");
  const std::string msg2 = two.msg(), ndx2 = two.ndx();
  const std::string msg3 = three.msg(), ndx3 = three.ndx();
  // The base of three messages with the header block of the base of two.
  const std::string tail = msg3.substr(msg2.size());
  const std::string uncounted = msg2.substr(0, 128) + msg3.substr(128);
  const std::string two_uncounted = msg2.substr(0, 128) + four.msg().substr(128);
  struct Case {
    const char* what;
    std::string msg, ndx;
    std::uint32_t high;  // after the repair
    std::string repaired;
    std::string untrusted;
  } cases[] = {
      {"whole message, no entry, no numbers", uncounted, ndx2, 3,
       "message 3, cut off before it was counted, completed", ""},
      {"whole message and entry, no numbers", uncounted, ndx3, 3,
       "message 3, cut off before it was counted, completed", ""},
      {"half a message", msg2 + tail.substr(0, 200), ndx2, 2,
       "200 bytes of an unfinished message removed", ""},
      {"header only", msg2 + tail.substr(0, 128), ndx2, 2,
       "128 bytes of an unfinished message removed", ""},
      {"a few bytes", msg2 + tail.substr(0, 5), ndx2, 2, "5 bytes of an unfinished message removed",
       ""},
      {"two whole messages", two_uncounted, ndx2, 2, "",
       "past its last message 2 it holds the whole message 3, which its numbers do not count"},
  };
  for (const auto& c : cases) {
    testrun::write_file("base", c.msg);
    testrun::write_file("base.ndx", c.ndx);
    msgbase::BaseTable table(platform_);
    msgbase::Base* b = nullptr;
    msgbase::OpenNotes notes;
    const Problem p = open(table, b, &notes);
    EXPECT_EQ(num(read_file("base"), 0), c.high) << c.what;
    if (!c.untrusted.empty()) {
      EXPECT_EQ(p.fault, Problem::Fault::kTrust) << c.what;
      EXPECT_EQ(p.why, c.untrusted) << c.what;
      EXPECT_EQ(read_file("base"), c.msg) << c.what;
      continue;
    }
    ASSERT_FALSE(p) << c.what << ": " << p.text();
    EXPECT_EQ(notes.repaired, c.repaired) << c.what;
    EXPECT_EQ(problems(), "") << c.what;
    // Opened again, it is sound and says nothing more.
    msgbase::BaseTable again(platform_);
    notes = {};
    ASSERT_FALSE(open(again, b, &notes));
    EXPECT_EQ(notes.repaired, "") << c.what;
  }
}

// A base whose numbers or index cannot be trusted is left as it is; an
// exponent no number has is noted for the report.
TEST_F(MsgBaseTest, UntrustedBasesAreLeftAlone) {
  testrun::BaseBuilder two;
  two.add("first\n").add("second\n");
  const std::string msg = two.msg(), ndx = two.ndx();
  const auto with_numbers = [&](const std::string& numbers) {
    return numbers + msg.substr(numbers.size());
  };
  struct Case {
    const char* what;
    std::string msg, ndx, why;
    std::vector<int> powers;
  } cases[] = {
      {"highest unreadable",
       with_numbers(std::string("\0\0\0\xFF", 4)),
       ndx,
       "its highest number cannot be read",
       {126}},
      {"highest beyond counting",
       with_numbers(mbf(20000000)),
       ndx,
       "its highest number 20000000 is beyond what the base can count",
       {}},
      {"highest below lowest",
       with_numbers(mbf(2) + mbf(5)),
       ndx,
       "its highest number 2 lies below its lowest number 5",
       {}},
      {"entry of the highest wrong",
       msg,
       ndx.substr(0, 8) + mbf(2) + ndx.substr(12),
       "the index entry of its highest number 2 does not lead to that message",
       {}},
      {"index too short",
       msg,
       ndx.substr(0, 8),
       "the index has no entry for its highest number 2",
       {}},
      {"shorter than a block",
       msg.substr(0, 100),
       ndx,
       "the file is shorter than its header block",
       {}},
  };
  for (const auto& c : cases) {
    testrun::write_file("base", c.msg);
    testrun::write_file("base.ndx", c.ndx);
    msgbase::BaseTable table(platform_);
    msgbase::Base* b = nullptr;
    msgbase::OpenNotes notes;
    const Problem p = open(table, b, &notes);
    EXPECT_EQ(p.fault, Problem::Fault::kTrust) << c.what;
    EXPECT_EQ(p.why, c.why) << c.what;
    EXPECT_EQ(notes.powers, c.powers) << c.what;
    EXPECT_EQ(read_file("base"), c.msg) << c.what;
    EXPECT_EQ(read_file("base.ndx"), c.ndx) << c.what;
  }
}

// Another program appending to an open base (the board, when a caller
// posts) is noticed before our next write: the messages we staged follow
// what it wrote.
TEST_F(MsgBaseTest, ChangesByOthersAreNoticed) {
  create();
  msgbase::BaseTable board(platform_);
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(stage("ours " + std::to_string(i) + "\n", table_));
    if (i % 3 == 1) {
      ASSERT_FALSE(append("the board's " + std::to_string(i) + "\n", board));
      std::vector<msgbase::Base*> changed;
      ASSERT_FALSE(table_.prepare(changed));
      EXPECT_EQ(changed.size(), 1u);
      ASSERT_FALSE(table_.write_staged());
    }
  }
  std::vector<msgbase::Base*> changed;
  ASSERT_FALSE(table_.prepare(changed));
  EXPECT_TRUE(changed.empty());
  ASSERT_FALSE(table_.write_staged());
  EXPECT_EQ(problems(), "");
  EXPECT_EQ(num(read_file("base"), 0), 16u);
  EXPECT_EQ(num(read_file("base"), 8), 16u);
}

// A write that fails anywhere while staged messages are written (a full
// disk) leaves what cut_back puts back as it was before, and a base that
// takes appends again.
TEST_F(MsgBaseTest, AFailedWriteIsCutBackToTheMark) {
  for (long nth = 1; nth <= 3; ++nth) {
    fs::remove("base");
    create();
    dosio::testing::FaultDisk disk;
    dosio::Platform platform(disk);
    {
      msgbase::BaseTable table(platform);
      for (int i = 0; i < 3; ++i) ASSERT_FALSE(append("x\n", table));
    }
    const std::string msg = read_file("base"), ndx = read_file("base.ndx");
    msgbase::BaseTable table(platform);
    ASSERT_FALSE(stage(std::string(5000, 'y'), table));
    ASSERT_FALSE(stage("and more\n", table));
    msgbase::Base* b = table.staged()[0];
    const msgbase::State mark = b->on_disk(), after = b->after_write();
    disk.fail_at(nth, ENOSPC);
    const Problem p = table.write_staged();
    disk.fail_at(0, 0);
    EXPECT_EQ(p.fault, Problem::Fault::kDisk) << nth;
    table.discard();
    bool left = true;
    ASSERT_FALSE(msgbase::cut_back(platform, "base", mark, std::span(&after, 1), left));
    EXPECT_FALSE(left);
    EXPECT_EQ(read_file("base"), msg) << nth;
    EXPECT_EQ(read_file("base.ndx"), ndx) << nth;
    ASSERT_FALSE(append("z\n", table));
    EXPECT_EQ(problems(), "") << nth;
  }
}

// Cutting back takes back exactly what our writes added, and nothing of a
// base that someone else wrote since.
TEST_F(MsgBaseTest, CutBackTakesBackOnlyOurOwn) {
  create();
  ASSERT_FALSE(append("kept\n"));
  const std::string msg = read_file("base"), ndx = read_file("base.ndx");
  msgbase::Base* b = nullptr;
  ASSERT_FALSE(open(table_, b));
  const msgbase::State mark = b->on_disk();
  std::vector<msgbase::State> ours;
  ASSERT_FALSE(append(std::string(30000, 'a')));
  ours.push_back(b->on_disk());
  ASSERT_FALSE(append(std::string(300, 'b')));
  ours.push_back(b->on_disk());
  table_.discard();
  bool left = true;
  ASSERT_FALSE(msgbase::cut_back(platform_, "base", mark, ours, left));
  EXPECT_FALSE(left);
  EXPECT_EQ(read_file("base"), msg);
  EXPECT_EQ(read_file("base.ndx"), ndx);

  // The board appended after our writes: left as it is.
  ASSERT_FALSE(append(std::string(300, 'c')));
  ASSERT_FALSE(open(table_, b));
  const msgbase::State ours_now = b->on_disk();
  msgbase::BaseTable board(platform_);
  ASSERT_FALSE(append("the board's\n", board));
  const std::string with_board = read_file("base");
  ASSERT_FALSE(msgbase::cut_back(platform_, "base", mark, std::span(&ours_now, 1), left));
  EXPECT_TRUE(left);
  EXPECT_EQ(read_file("base"), with_board);
  // A missing base is nothing to cut back.
  ASSERT_FALSE(msgbase::cut_back(platform_, "gone", mark, {}, left));
}

// Beside each base, a line per message appended: its number, Message-ID
// and whole subject, for whoever answers it later; taken back with the
// messages, and made empty with a new base.
TEST_F(MsgBaseTest, MessageIdsGoBesideTheBase) {
  std::ofstream("base.ids") << "1\t<left@over>\tfrom a base removed before\n";
  create();
  EXPECT_EQ(read_file("base.ids"), "");
  ASSERT_FALSE(stage("x\n", table_, "<a@example.com>", "A tab\there, a line end\r\n"));
  ASSERT_FALSE(stage("y\n", table_));
  std::vector<msgbase::Base*> changed;
  ASSERT_FALSE(table_.prepare(changed));
  ASSERT_FALSE(table_.write_staged());
  const std::string lines = "1\t<a@example.com>\tA tab here, a line end  \n2\t\t\n";
  EXPECT_EQ(read_file("base.ids"), lines);

  msgbase::Base* b = nullptr;
  ASSERT_FALSE(open(table_, b));
  const msgbase::State mark = b->on_disk();
  EXPECT_EQ(mark.ids_len, static_cast<std::int64_t>(lines.size()));
  ASSERT_FALSE(stage("z\n", table_, "<b@example.com>", std::string(2000, 's')));
  ASSERT_FALSE(table_.prepare(changed));
  ASSERT_FALSE(table_.write_staged());
  const msgbase::State after = b->on_disk();
  EXPECT_EQ(after.ids_len, static_cast<std::int64_t>(read_file("base.ids").size()));
  table_.discard();
  bool left = true;
  ASSERT_FALSE(msgbase::cut_back(platform_, "base", mark, std::span(&after, 1), left));
  EXPECT_EQ(read_file("base.ids"), lines);
  msgbase::remove_base(table_, "base");
  EXPECT_FALSE(fs::exists("base.ids"));

  struct Case {
    std::string_view line;
    bool ok;
    std::uint32_t number;
    std::string_view id, subject;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"7\t<a@b>\tRe: hello", true, 7, "<a@b>", "Re: hello"},
           {"16777216\t\t", true, 16777216, "", ""},
           {"16777217\t<a@b>\tx", false, 0, "", ""},
           {"0\t<a@b>\tx", false, 0, "", ""},
           {"\t<a@b>\tx", false, 0, "", ""},
           {"7x\t<a@b>\tx", false, 0, "", ""},
           {"7\t<a@b>", false, 0, "", ""},
       }) {
    msgbase::IdsLine out;
    EXPECT_EQ(msgbase::parse_ids_line(c.line, out), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(out.number, c.number) << c.line;
    EXPECT_EQ(out.message_id, c.id) << c.line;
    EXPECT_EQ(out.subject, c.subject) << c.line;
  }
}

TEST_F(MsgBaseTest, HalfMadeBasesAreToldFromOthers) {
  create();
  EXPECT_TRUE(msgbase::half_made(platform_, "base", 128));
  fs::remove("base.ndx");
  EXPECT_TRUE(msgbase::half_made(platform_, "base", 128));
  testrun::write_file("base.ndx", std::string(100, '\0'));  // an index cut off while made
  EXPECT_TRUE(msgbase::half_made(platform_, "base", 128));
  testrun::write_file("base", "");
  EXPECT_TRUE(msgbase::half_made(platform_, "base", 0));
  testrun::write_file("base.ndx", std::string(3, '\0') + "\x81");  // an entry: a message
  EXPECT_FALSE(msgbase::half_made(platform_, "base", 0));
  testrun::BaseBuilder().add("one\n").write("base");
  EXPECT_FALSE(msgbase::half_made(platform_, "base", 384));
  testrun::write_file("base", "someone else's");
  fs::remove("base.ndx");
  EXPECT_FALSE(msgbase::half_made(platform_, "base", 14));
}

TEST_F(MsgBaseTest, FiveThousandMessagesStaySound) {
  create();
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE(stage(std::string(static_cast<std::size_t>(i * 37 % 700 + 1), 'z'), table_));
    if (i % 97 == 0) {
      ASSERT_FALSE(table_.write_staged());
    }
  }
  ASSERT_FALSE(table_.write_staged());
  EXPECT_EQ(problems(), "");
  EXPECT_EQ(num(read_file("base"), 0), 5000u);
  EXPECT_EQ(fs::file_size("base.ndx"), 16384u + (5000 - 4095) * 4);
}

// A state goes into a journal as text and comes back the same.
TEST(MsgBaseState, TextRoundTrip) {
  msgbase::State s;
  s.msg_len = 123456789;
  s.ndx_len = 16388;
  msgbase::set_numbers(s, 4097, 4000);
  std::memcpy(s.numbers + 4, mbf(1).data(), 4);
  msgbase::State back;
  ASSERT_TRUE(msgbase::parse_state(msgbase::state_text(s), back));
  EXPECT_TRUE(back == s);
  EXPECT_EQ(back.high(), 4097);
  EXPECT_EQ(back.low(), 1);
  EXPECT_EQ(back.active(), 4000);
  for (const char* bad : {"", "1 2", "1 2 00", "-1 2 000000000000000000000000",
                          "1 2 00000000000000000000000g", "x 2 000000000000000000000000"})
    EXPECT_FALSE(msgbase::parse_state(bad, back)) << bad;
}
