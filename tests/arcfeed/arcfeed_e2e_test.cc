// Runs the built arcfeed as a user would, in a temporary directory, on
// archives made here with libarchive (or byte by byte, for what its writer
// cannot make).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/arcfeed/fixture.h"
#include "tests/support/run.h"

namespace {

using namespace arcfeed_test;

// Drives the built program from outside: a test puts archives into in/, starts arcfeed with a file
// pattern and a target directory, then compares exit status, printed lines and the files left
// behind. A successful run takes one archive, unpacks it and deletes it, so tests that feed
// several start the program once per archive. The statuses expected here are 0 for an unpacked
// archive, 1 when nothing matches, 2 for a usage error, 3 for a refused archive and 4 when the
// archive cannot be deleted. Cases in a loop share the same directories, so each must leave them
// as the next one needs them.
TEST_F(ArcfeedRun, UnpacksOneArchiveOfBagsAndDeletesIt) {
  // The entries are stored with b.bag before a.bag, while the expected output below lists a.bag
  // first, so this also pins the order of the "inflating:" lines. The directory entry gets no such
  // line.
  make_archive(root_ / "in/news0001.zip", Format::kZip,
               {{"b.bag", batch(2)}, {"a.bag", batch(1, 100000)}, {"empty/", "", Kind::kDir}});
  const Outcome r = run({"in/*.zip", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "pkunzip -o in/news0001.zip out\n"
            "  inflating: out/a.bag\n"
            "  inflating: out/b.bag\n"
            "del in/news0001.zip\n");
  EXPECT_EQ(read_file(root_ / "out/a.bag"), batch(1, 100000));
  EXPECT_EQ(read_file(root_ / "out/b.bag"), batch(2));
  // The comparison covers the whole tree, hidden names included, so it proves both that the empty
  // directory was made and that no working directory stayed behind in the target.
  EXPECT_EQ(tree(root_ / "out"), (std::set<std::string>{"a.bag", "b.bag", "empty"}));
  EXPECT_FALSE(fs::exists(root_ / "in/news0001.zip"));
}

TEST_F(ArcfeedRun, PathFormsNameTheArchiveFound) {
  // Directory parts that a 99-character command line could not hold, or
  // that ARCFEED's own substr would cut short, are taken whole.
  const std::string long_dir = "in/" + std::string(120, 'l') + "/" + std::string(100, 'm');
  // The byte 0xe9 on its own is not valid UTF-8, so this case fails if a path is decoded or
  // converted on its way instead of being passed on as bytes.
  const std::string high_dir = "in/caf\xe9";
  fs::create_directories(root_ / long_dir);
  fs::create_directory(root_ / high_dir);
  // dir and cwd are relative to root_ and only set the case up; fromskel and todir are passed to
  // the program as they stand; archive and shown_target are the spellings its output must use for
  // them.
  struct Case {
    std::string dir, cwd, fromskel, todir, archive, shown_target;
  } cases[] = {
      {"in", ".", "in/*.ZIP", "out", "in/n.zip", "out/"},
      {"in", "in", "*.zip", "../out", "n.zip", "../out/"},  // no directory part: the current one
      {"in", ".", "in/n.zip", "out/", "in/n.zip", "out/"},  // a trailing slash on the target
      {"in", ".", (root_ / "in/?.ZIP").string(), (root_ / "out").string(),
       (root_ / "in/n.zip").string(), (root_ / "out").string() + "/"},
      {long_dir, ".", long_dir + "/*.zip", "out", long_dir + "/n.zip", "out/"},
      {high_dir, ".", high_dir + "/*.zip", "out", high_dir + "/n.zip", "out/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromskel);
    make_archive(root_ / c.dir / "n.zip", Format::kZip, {{"x.bag", batch(3)}});
    // run() would start in root_, and the second case needs in/ as its current directory, so the
    // helper is called directly.
    const Outcome r = run_arcfeed(root_ / c.cwd, {c.fromskel, c.todir});
    EXPECT_EQ(r.status, 0);
    // The first line repeats the target as it was typed, while the "inflating:" line joins it to
    // the entry with exactly one slash: both "out" and "out/" give out/x.bag.
    EXPECT_EQ(r.out, "pkunzip -o " + c.archive + " " + c.todir +
                         "\n  inflating: " + c.shown_target + "x.bag\ndel " + c.archive + "\n");
    EXPECT_FALSE(fs::exists(root_ / c.dir / "n.zip"));
    EXPECT_EQ(read_file(root_ / "out/x.bag"), batch(3));
  }
}

TEST_F(ArcfeedRun, FeedsSeveralArchivesOneRunEachUntilNoneIsLeft) {
  // Matched without regard to case, taken in byte order of their names.
  make_archive(root_ / "in/news1.zip", Format::kZip, {{"n1.bag", batch(1)}});
  // Upper case sorts first in byte order ('N' is 0x4e, 'n' is 0x6e), so NEWS2.ZIP is taken before
  // news1.zip although its number is higher.
  make_archive(root_ / "in/NEWS2.ZIP", Format::kZip, {{"n2.bag", batch(2)}});
  // The tar has no entry for sub itself, so the directory must be made from the path of the file
  // in it.
  make_archive(root_ / "in/news3.tar", Format::kTar, {{"sub/n3.bag", batch(3)}});
  make_archive(root_ / "in/news4.tgz", Format::kTarGz, {{"n4.bag", batch(4)}});
  write_file(root_ / "in/other.txt", "not an archive");
  for (const char* name : {"NEWS2.ZIP", "news1.zip", "news3.tar", "news4.tgz"}) {
    const Outcome r = run({"in/news*.*", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(std::string("pkunzip -o in/") + name + " out\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string("del in/") + name + "\n")) << r.out;
  }
  // The fifth run finds the queue empty. other.txt is still there but does not match news*.*, so
  // the status is 1, which is what ends a batch loop.
  const Outcome last = run({"in/news*.*", "out"});
  EXPECT_EQ(last.status, 1);
  EXPECT_EQ(last.out, "in/news*.* not found\n");
  EXPECT_EQ(tree(root_ / "out"),
            (std::set<std::string>{"n1.bag", "n2.bag", "n4.bag", "sub", "sub/n3.bag"}));
  EXPECT_EQ(read_file(root_ / "out/sub/n3.bag"), batch(3));
  EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{"other.txt"});
}

TEST_F(ArcfeedRun, OverwritesFilesAndMergesDirectories) {
  fs::create_directory(root_ / "out/sub");
  // Longer than the four bytes that replace it: writing over the old file without cutting it to
  // length would leave its tail behind, and the comparison with "new\n" would fail.
  write_file(root_ / "out/a.bag", "old contents, longer than the new ones will be\n");
  write_file(root_ / "out/sub/keep.bag", "kept");
  make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", "new\n"}, {"sub/b.bag", batch(4)}});
  const Outcome r = run({"in/n.zip", "out"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(root_ / "out/a.bag"), "new\n");
  EXPECT_EQ(read_file(root_ / "out/sub/keep.bag"), "kept");
  EXPECT_EQ(read_file(root_ / "out/sub/b.bag"), batch(4));
}

// a.bag has no conflict and is listed first in both archives, so finding it in out afterwards
// would mean that the unpacking was done by halves.
TEST_F(ArcfeedRun, ConflictWithTheTargetMovesNothing) {
  // A directory where a file goes, and a symbolic link where a directory goes.
  fs::create_directory(root_ / "out/b.bag");
  fs::create_directory_symlink(root_ / "outside", root_ / "out/sub");
  for (const char* second : {"b.bag", "sub/c.bag"}) {
    SCOPED_TRACE(second);
    make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", batch(1)}, {second, batch(2)}});
    // The two planted names are the expected content of the target. expect_refused also wants
    // outside/ empty, which fails if c.bag was written through the link, and it removes the
    // renamed archive so that the second round can use the same name.
    expect_refused(run({"in/n.zip", "out"}), "in/n.zip", {"b.bag", "sub"});
  }
}

TEST_F(ArcfeedRun, TargetThatIsAFileIsNoTarget) {
  write_file(root_ / "target.txt", "a file");
  make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", batch(1)}});
  const Outcome r = run({"in/n.zip", "target.txt"});
  EXPECT_EQ(r.status, 2);
  // Standard output carries the wording in the old style and standard error the program's own
  // message; both are compared whole.
  EXPECT_EQ(r.out, "Error, to directory target.txt does not exist\n");
  EXPECT_EQ(r.err, "arcfeed: target.txt: no such directory\n");
  EXPECT_EQ(read_file(root_ / "target.txt"), "a file");
  // The target is checked before an archive is touched, so the archive keeps its name and is not
  // set aside as a failed one.
  EXPECT_TRUE(fs::exists(root_ / "in/n.zip"));
}

TEST_F(ArcfeedRun, HostileArchivesAreRefusedWhole) {
  // An absolute path, needed for the cases whose entry name or link target is absolute. The
  // directory exists and is empty, so a file that escapes would show up in it.
  const std::string outside = (root_ / "outside").string();
  // Each list starts with a harmless good.bag, so a run that wrote entries until it met the bad
  // one would leave that file in out and fail the check for an empty target.
  struct Case {
    const char* what;
    Format format;
    std::vector<Item> items;
  } cases[] = {
      {"dot-dot", Format::kZip, {{"good.bag", batch(1)}, {"../outside/x", "bad"}}},
      {"dot-dot in a tar", Format::kTar, {{"good.bag", batch(1)}, {"sub/../../outside/x", "bad"}}},
      {"absolute", Format::kZip, {{"good.bag", batch(1)}, {outside + "/x", "bad"}}},
      {"backslash", Format::kZip, {{"good.bag", batch(1)}, {"..\\outside\\x", "bad"}}},
      {"drive letter", Format::kZip, {{"good.bag", batch(1)}, {"C:x", "bad"}}},
      {"symlink then a file through it",
       Format::kZip,
       {{"good.bag", batch(1)}, {"link", "../outside", Kind::kSymlink}, {"link/x", "bad"}}},
      {"absolute symlink in a tar",
       Format::kTar,
       {{"good.bag", batch(1)}, {"link", outside, Kind::kSymlink}, {"link/x", "bad"}}},
      {"hard link",
       Format::kTar,
       {{"good.bag", batch(1)}, {"h", outside + "/victim", Kind::kHardlink}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_archive(root_ / "in/evil.zip", c.format, c.items);
    expect_refused(run({"in/*.zip", "out"}), "in/evil.zip");
  }
}

TEST_F(ArcfeedRun, RefusedArchiveLeavesTheCurrentDirectoryAlone) {
  // The entries before the refused one were made and then dropped; none of
  // their finishing touches (directory times) may land beside the target.
  fs::create_directory(root_ / "sub");
  // Any time in the past would do as a mark; the one of in/ is at hand. The entries made by
  // make_archive carry the time 1700000000, so a directory time applied relative to the current
  // directory would replace the mark on root_/sub.
  const auto old_time = fs::last_write_time(root_ / "in");
  fs::last_write_time(root_ / "sub", old_time);
  make_archive(
      root_ / "in/evil.zip", Format::kTar,
      {{"sub/", "", Kind::kDir}, {"sub/a.bag", batch(1)}, {"link", "/etc", Kind::kSymlink}});
  expect_refused(run({"in/*.zip", "out"}), "in/evil.zip");
  EXPECT_EQ(fs::last_write_time(root_ / "sub"), old_time);
}

TEST_F(ArcfeedRun, DamagedArchivesAreRefusedWhole) {
  // With 30,000 bytes stored uncompressed, the middle of the zip falls inside this entry's data,
  // well away from the headers. The flipped byte there leaves the structure intact, and the
  // entry's CRC-32 no longer fits.
  const std::string data = batch(5, 30000);
  struct Case {
    const char* what;
    Format format;
    bool truncate;  // else one byte in the middle is flipped
  } cases[] = {
      {"stored zip cut short", Format::kZipStored, true},
      {"stored zip with a changed byte", Format::kZipStored, false},
      {"deflated zip cut short", Format::kZip, true},
      {"deflated zip with a changed byte", Format::kZip, false},
      {"tar cut short", Format::kTar, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = root_ / "in/bad.zip";
    make_archive(p, c.format, {{"good.bag", batch(1)}, {"big.bag", data}});
    std::string bytes = read_file(p);
    if (c.truncate) {
      // Half the file is gone, and with it the zip's central directory, which stands at the end.
      bytes.resize(bytes.size() / 2);
    } else {
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    }
    write_file(p, bytes);
    // write_file has just renewed the modification time, and a damaged archive younger than a
    // minute is left for later with status 5. Two minutes of age make it a failed one with status
    // 3.
    set_age(p, kSettled);
    expect_refused(run({"in/*.zip", "out"}), "in/bad.zip");
  }
  // Begins with the signature of a zip's local file header, so it looks like a zip at first sight,
  // but no valid header follows.
  write_file(root_ / "in/bad.zip", "PK\3\4 but nothing else that makes an archive");
  set_age(root_ / "in/bad.zip", kSettled);
  expect_refused(run({"in/*.zip", "out"}), "in/bad.zip");
}

TEST_F(ArcfeedRun, ErrorLinesShowControlBytesOfNamesWhole) {
  // make_archive hands names over as C strings, which end at the first NUL, so the entry is built
  // byte by byte. The length 9 keeps the whole name: a, NUL, b, 0x01, 0x7f and .bag.
  write_file(root_ / "in/n.zip",
             raw_dos_zip({{"good.bag", batch(1)}, {std::string("a\0b\x01\x7f.bag", 9), "x"}}));
  const Outcome r = run({"in/n.zip", "out"});
  // The NUL is shown as \0 and the other control bytes as \x and two hex digits, so the message
  // stays one readable line and the part of the name after the NUL is not lost.
  EXPECT_EQ(r.err, "arcfeed: in/n.zip: a\\0b\\x01\\x7f.bag: entry name holds a NUL byte\n");
  expect_refused(r, "in/n.zip");
}

TEST_F(ArcfeedRun, NamesAreTextNeverCommands) {
  fs::create_directory(root_ / "x");
  // Between them these names hold what a shell would run or split (; $( ) ` and quotes) and what a
  // printf format would expand (%s %n %d).
  const std::vector<std::string> archives = {"a;rm -rf x.zip", "$(touch y).zip", "100%s%n%d.zip",
                                             "it's \"quoted\" `touch w`.zip"};
  for (std::size_t i = 0; i < archives.size(); ++i)
    make_archive(root_ / "in" / archives[i], Format::kZip,
                 {{std::to_string(i) + " $(touch z);%s %n 'q\".bag", batch(static_cast<int>(i))}});
  // The program takes archives in byte order, so the expected order is the sorted one: "$(touch
  // y)", "100%s", "a;rm", "it's". The bag's number is the index in the unsorted list, which is why
  // it is looked up again for each name.
  std::vector<std::string> order = archives;
  std::sort(order.begin(), order.end());
  for (const std::string& name : order) {
    const std::size_t i = std::find(archives.begin(), archives.end(), name) - archives.begin();
    const Outcome r = run({"in/*.zip", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "pkunzip -o in/" + name + " out\n  inflating: out/" + std::to_string(i) +
                         " $(touch z);%s %n 'q\".bag\ndel in/" + name + "\n");
  }
  EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{});
  EXPECT_EQ(tree(root_ / "out").size(), archives.size());
  // These are the files that the embedded touch commands would have made, in the places where a
  // command could have run.
  for (const char* stray : {"y", "z", "w", "in/y", "out/z"})
    EXPECT_FALSE(fs::exists(root_ / stray));
  EXPECT_TRUE(fs::exists(root_ / "x"));
}

TEST_F(ArcfeedRun, ArchiveThatCannotBeDeletedStopsTheLoop) {
  // Status 0 would make a batch loop unpack the same archive for ever.
  make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", batch(1)}});
  // Must come after make_archive, since for an ordinary user it takes the write permission from
  // in/. Its destructor gives the permission back before the temporary directory is cleared.
  Undeletable guard(root_ / "in/n.zip");
  if (!guard.active()) GTEST_SKIP() << "cannot keep a file from being deleted here";
  const Outcome r = run({"in/n.zip", "out"});
  EXPECT_EQ(r.status, 4);
  // The del line is printed before the deletion is tried, so it appears here too; the error line
  // follows it. The unpacked bag stays in the target.
  EXPECT_TRUE(r.out.starts_with("pkunzip -o in/n.zip out\n  inflating: out/a.bag\ndel in/n.zip\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nError deleting in/n.zip\n")) << r.out;
  EXPECT_EQ(read_file(root_ / "out/a.bag"), batch(1));
  EXPECT_TRUE(fs::exists(root_ / "in/n.zip"));
}

TEST_F(ArcfeedRun, UsageForAnyOtherArgumentCount) {
  // The archive matches the pattern used in two of the argument lists, so its survival shows that
  // a wrong count stops the run before any search.
  make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", "x"}});
  const std::vector<std::vector<std::string>> arg_lists = {
      {}, {"in/*.zip"}, {"in/*.zip", "out", "extra"}};
  for (const auto& args : arg_lists) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "Usage: ARCFEED fromskel todir\n"
              "Example: ARCFEED E:\\BRAMBLENEWSGRP\\*.* F:\\PKTS2\n");
    EXPECT_EQ(r.err, "arcfeed: expected FROMSKEL and TODIR; try 'arcfeed --help'\n");
  }
  EXPECT_TRUE(fs::exists(root_ / "in/n.zip"));
  EXPECT_EQ(tree(root_ / "out"), std::set<std::string>{});
}

TEST_F(ArcfeedRun, MissingTargetOrArchive) {
  make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", "x"}});
  // A typo in the target is a usage error, never "the delivery is done".
  Outcome r = run({"in/*.zip", "no such dir"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Error, to directory no such dir does not exist\n");
  EXPECT_EQ(r.err, "arcfeed: no such dir: no such directory\n");
  EXPECT_TRUE(fs::exists(root_ / "in/n.zip"));

  // Only a directory and a hidden file match: the search finds ordinary files only.
  fs::create_directory(root_ / "in/dir.arc");
  write_file(root_ / "in/.hidden.arc", "x");
  r = run({"in/*.arc", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "in/*.arc not found\n");
}

TEST_F(ArcfeedRun, NamesAreWrittenAsStoredAndVolumeLabelsMakeNoFile) {
  // The names come from the zip's own directory, matched to the entries by
  // their place in the file, however that directory is laid out.
  struct Case {
    const char* what;
    // How raw_dos_zip lays out the directory. With the reversed one, pairing names and entries by
    // their order would give the files each other's names. With the stub in front, the offsets in
    // the directory still count from the start of the zip proper, so each is 1000 too low for the
    // file as a whole.
    Layout layout;
  } cases[] = {
      {"plain", {}},
      {"directory in reverse order", {true, false, ""}},
      {"zip64 end record", {true, true, ""}},
      {"self-extractor stub before it", {false, false, std::string(1000, 'M')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Attribute 0x08 marks a volume label, which must leave no file, and 0x10 a directory. The
    // bytes 0x80 0x9a 0xe1 must reach the file system unchanged, without conversion from a DOS
    // code page.
    write_file(root_ / "in/dos.zip", raw_dos_zip({{"NEWSDISK", "", 0x08},
                                                  {"\x80\x9a\xe1.BAG", batch(6)},
                                                  {"SUB/", "", 0x10},
                                                  {"SUB/B.BAG", batch(7, 300)}},
                                                 c.layout));
    const Outcome r = run({"in/dos.zip", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree(root_ / "out"), (std::set<std::string>{"\x80\x9a\xe1.BAG", "SUB", "SUB/B.BAG"}));
    EXPECT_EQ(read_file(root_ / "out/\x80\x9a\xe1.BAG"), batch(6));
    EXPECT_EQ(read_file(root_ / "out/SUB/B.BAG"), batch(7, 300));
    fs::remove_all(root_ / "out");
    // The target must exist, or the next run would end with status 2; it must be empty, or files
    // of the previous layout would pass for those of the next.
    fs::create_directory(root_ / "out");
  }
}

// CRC-32 of each file below `dir`, by relative path.
std::set<std::pair<std::string, std::uint32_t>> crcs(const fs::path& dir) {
  std::set<std::pair<std::string, std::uint32_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are left out, so the comparison says nothing about empty ones.
    if (!e.is_regular_file()) continue;
    const std::string data = read_file(e.path());
    out.emplace(e.path().lexically_relative(dir).string(),
                static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                 static_cast<uInt>(data.size()))));
  }
  return out;
}

TEST_F(ArcfeedRun, OldAndNewZipMethodsUnpack) {
  // Bzip2 and implode, both through the one zip reader.
  const std::set<std::pair<std::string, std::uint32_t>> expected[] = {
      {{"exe/test.exe", 0xcfb109c8},
       {"jpg/test.jpg", 0x088814e3},
       {"\xe2\xa5\xe1\xe2.txt", 0x9bd160fa}},
      {{"EXE/TEST.EXE", 0xcfb109c8},
       {"JPG/TEST.JPG", 0x088814e3},
       {"\xe2\xa5\xe1\xe2.txt", 0x9bd160fa}},
  };
  const char* names[] = {"Zip.bzip2.zip", "Zip.implode.zip"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    // Both archives hold the same three files, differing only in the case of some names, so the
    // target is emptied to keep the results of the first out of the second.
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    // Works on a copy because a successful run deletes its archive, and the test data must
    // survive.
    fs::copy_file(fs::path(ARCFEED_TEST_DATA) / names[i], root_ / "in" / names[i]);
    const Outcome r = run({std::string("in/") + names[i], "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(crcs(root_ / "out"), expected[i]);
    EXPECT_FALSE(fs::exists(root_ / "in" / names[i]));
  }
}

}  // namespace
