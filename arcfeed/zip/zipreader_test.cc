/*
 * Checks the zip reader against three kinds of archives: stored samples with known sizes and
 * CRC-32s, archives made on the spot by python3 and the zip tool, and copies damaged at chosen
 * bytes. The tables of expected entries and damages drive loops, and SCOPED_TRACE names the
 * failing case. The fixture builds its input files in a fresh temporary directory and removes it
 * afterwards. Most damage cases find their bytes through offsets computed from the sound archive,
 * so each edit works on a new copy of it.
 */
#include "arcfeed/zip/zipreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "arcfeed/zip/crc32.h"
#include "tests/support/ziptest.h"

namespace {

namespace fs = std::filesystem;

// ZIP_TEST_DATA has to be defined by the build as the path of the sample archives; the tests
// append "/" and the file name.
const std::string kData = ZIP_TEST_DATA;

// A file that cannot be opened yields an empty string rather than a failure, so it is the later
// open() of the archive that fails.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces an existing file, which the tests use to write one name again for each case.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

std::uint32_t crc_of(const std::string& s) {
  // Starts from 0, as the reader's own CheckingSink does, so the two values can be compared.
  return zip::crc32_update(0, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Makes text that compresses well. The generator's sequence is fixed by the C++ standard, so a
// seed gives the same text everywhere; the loop overshoots and resize() cuts the last word to
// reach exactly `n` bytes.
std::string words(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"news", "batch", "article", "group", "reply",
                                       "from", "path",  "date",    "echo",  "mail"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 9 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// Makes data that hardly compresses, from the low byte of each generated number.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Opens `path` and extracts every entry; returns the first error (open
// errors included) and fills `files` with the contents of the entries.
std::string extract_all(const std::string& path, std::map<std::string, std::string>* files) {
  zip::ZipReader reader;
  std::string err = reader.open(path);
  // The prefix tells a failure to open from a failure in an entry, whose message starts with the
  // entry's name instead.
  if (!err.empty()) return "open: " + err;
  for (const zip::Entry& e : reader.entries()) {
    ziptest::CrcSink sink(UINT64_MAX, true);
    err = reader.extract(e, sink);
    if (!err.empty()) return e.name + ": " + err;
    if (files != nullptr) (*files)[e.name] = sink.text();
  }
  return "";
}

// ---- The archives in tests/data/zips ----

struct Listed {
  std::string name;
  std::uint16_t method;
  bool is_directory;
};

const std::string kTextName = "\xE2\xA5\xE1\xE2.txt";  // CP437 bytes, stored as such

// Directories are stored whatever method the archive is named for. The decoding tests choose
// archives by the method at index 2, so a file using the tested method has to stay there.
std::vector<Listed> tree_listing(std::uint16_t method) {
  return {{"Empty/", 0, true},
          {"exe/", 0, true},
          {"exe/test.exe", method, false},
          {"jpg/", 0, true},
          {"jpg/test.jpg", method, false},
          {kTextName, method, false}};
}

// TECT.TXT is shrunk in these archives, so reading them exercises unshrink() as well as
// unreduce().
std::vector<Listed> dos_listing(std::uint16_t method) {
  return {{"TECT.TXT", 1, false}, {"TEST.EXE", method, false}, {"TEST.JPG", method, false}};
}

struct RealArchive {
  const char* file;
  std::vector<Listed> listing;
};

const std::vector<RealArchive>& real_archives() {
  static const std::vector<RealArchive> archives = {
      {"Zip.deflate64.zip", tree_listing(9)},
      {"Zip.bzip2.zip", tree_listing(12)},
      {"Zip.implode.zip",
       {{"EXE/TEST.EXE", 6, false}, {"JPG/TEST.JPG", 0, false}, {kTextName, 6, false}}},
      {"Zip.reduce1.zip", dos_listing(2)},
      {"Zip.reduce2.zip", dos_listing(3)},
      {"Zip.reduce3.zip", dos_listing(4)},
      {"Zip.reduce4.zip", dos_listing(5)},
      {"Zip.shrink.zip", {{"TECT.TXT", 1, false}, {"TEST.EXE", 1, false}, {"TEST.JPG", 0, false}}},
  };
  return archives;
}

// The same three files are in every archive; the extension tells which.
std::pair<std::uint64_t, std::uint32_t> expected_file(const std::string& name) {
  // For files only: "exe/" would give "xe/" and get the values of the text file. Both cases of the
  // extension are compared because the DOS archives store names in capitals.
  const std::string ext = name.substr(name.size() - 3);
  if (ext == "exe" || ext == "EXE") return {45056, 0xcfb109c8};
  if (ext == "jpg" || ext == "JPG") return {40372, 0x088814e3};
  return {15498, 0x9bd160fa};
}

TEST(ZipReaderRealArchives, ListsNamesMethodsAndDirectories) {
  for (const RealArchive& a : real_archives()) {
    SCOPED_TRACE(a.file);
    zip::ZipReader reader;
    ASSERT_EQ(reader.open(kData + "/" + a.file), "");
    const auto& entries = reader.entries();
    // Fatal, because the loop indexes the expected listing by the position of the entry; the order
    // in the directory is thus tested as well.
    ASSERT_EQ(entries.size(), a.listing.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const zip::Entry& e = entries[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, a.listing[i].name);
      EXPECT_EQ(e.method, a.listing[i].method);
      EXPECT_EQ(e.is_directory, a.listing[i].is_directory);
      EXPECT_FALSE(e.is_volume_label);
      EXPECT_TRUE(zip::method_supported(e.method));
      if (!e.is_directory) {
        EXPECT_EQ(e.size, expected_file(e.name).first);
        EXPECT_EQ(e.crc, expected_file(e.name).second);
      }
    }
  }
}

// Extracts every entry of `a`, checking the contents.
void decode_real_archive(const RealArchive& a) {
  // The fatal assertions leave only this function, so the calling loop still goes on to the next
  // archive.
  SCOPED_TRACE(a.file);
  zip::ZipReader reader;
  ASSERT_EQ(reader.open(kData + "/" + a.file), "");
  for (const zip::Entry& e : reader.entries()) {
    SCOPED_TRACE(e.name);
    ziptest::CrcSink sink(UINT64_MAX, true);
    ASSERT_EQ(reader.extract(e, sink), "");
    if (e.is_directory) {
      EXPECT_EQ(sink.text(), "");
    } else {
      EXPECT_EQ(sink.text().size(), expected_file(e.name).first);
      // Computed from the received bytes and compared with the table, so it does not rest on the
      // CRC-32 that extract() took from the archive.
      EXPECT_EQ(crc_of(sink.text()), expected_file(e.name).second);
    }
  }
}

TEST(ZipReaderRealArchives, DecodesDeflate64AndBzip2) {
  for (const RealArchive& a : real_archives()) {
    const std::uint16_t method = a.listing[2].method;
    if (method == 9 || method == 12) decode_real_archive(a);
  }
}

TEST(ZipReaderRealArchives, DecodesShrinkReduceImplode) {
  for (const RealArchive& a : real_archives()) {
    const std::uint16_t method = a.listing[2].method;
    // The complement of the test above, so each archive is decoded by exactly one of the two.
    // Zip.shrink.zip has a stored file at index 2 and lands here.
    if (method != 9 && method != 12) decode_real_archive(a);
  }
}

// ---- Archives made here by python3's zipfile and the zip tool ----

class ZipReaderMade : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this buffer, so it must be a modifiable array.
    char tmpl[] = "/tmp/zipreader_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "in");
    fs::create_directory(dir_ / "in" / "sub");
    // The text is longer than the reader's 65536-byte output buffer, so inflating it takes more
    // than one pass: 65536 bytes and then at least one more block. The other two cover data that
    // does not shrink and an entry without any bytes.
    files_ = {{"news.txt", words(120000, 1)}, {"bin.dat", random_bytes(5000, 2)}, {"empty", ""}};
    for (const auto& [name, data] : files_) write_file(dir_ / "in" / name, data);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell command inside the input directory.
  void shell(const std::string& cmd) {
    // The command runs only if the change of directory worked, and relative names in it refer to
    // the input files.
    const std::string full = "cd '" + (dir_ / "in").string() + "' && " + cmd;
    // Being fatal, this ends only the helper; the test goes on and then fails on the archive that
    // was not made.
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }
  // Runs a python script with `out` as sys.argv[1], inside the input directory.
  void python(const std::string& script, const fs::path& out) {
    // The script is kept outside "in", so that it cannot end up among the archived files.
    write_file(dir_ / "make.py", script);
    shell("python3 '" + (dir_ / "make.py").string() + "' '" + out.string() + "'");
  }

  // A damage done to a sound archive, and a piece of the error it must give.
  struct Damage {
    const char* what;
    std::function<void(std::string&)> edit;
    // Compared as a substring, so a few telling words are enough.
    const char* error;
  };
  // Reads each damaged copy of `base`: each must fail with its error.
  void expect_errors(const std::string& base, std::span<const Damage> damages) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      // A fresh copy each time, so that damages do not add up and the offsets in the edits stay
      // right.
      std::string z = base;
      d.edit(z);
      const fs::path p = dir_ / "bad.zip";
      write_file(p, z);
      const std::string err = extract_all(p.string(), nullptr);
      // Also fails when the copy was read without complaint, since the expected text cannot be
      // found in an empty string.
      EXPECT_NE(err.find(d.error), std::string::npos) << err;
    }
  }

  fs::path dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(ZipReaderMade, ArchivesOfOtherProgramsDecode) {
  struct Case {
    const char* what;
    bool python;  // else a shell command; both write the archive named by $OUT / argv[1]
    std::string script;
    std::uint16_t flag_bits;  // expected in every file entry
  };
  // Spliced into the python scripts as a list literal; the names must match the keys of files_.
  const std::string files = "['news.txt', 'bin.dat', 'empty']";
  const Case cases[] = {
      {"zipfile, stored/deflate/bzip2", true,
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "  for n, m in zip(" +
           files +
           ", [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED, "
           "zipfile.ZIP_BZIP2]):\n"
           "    z.write(n, compress_type=m)\n"
           "  z.write('sub')\n",
       0},
      {"zipfile, data descriptors", true,
       "import sys, zipfile\n"
       "class Stream:\n"  // no seek(): zipfile streams and appends descriptors
       "  def __init__(self, f): self.f = f\n"
       "  def write(self, b): return self.f.write(b)\n"
       "  def flush(self): self.f.flush()\n"
       "with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(Stream(f), 'w', "
       "zipfile.ZIP_DEFLATED) as z:\n"
       "  for n in " +
           files +
           ":\n"
           "    with open(n, 'rb') as src, z.open(n, 'w') as dst: dst.write(src.read())\n",
       0x8},
      {"zipfile, zip64 records", true,
       "import sys, zipfile\n"
       "zipfile.ZIP64_LIMIT = 0\n"  // makes every size and offset a zip64 one
       "zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.write('news.txt')\n"
       "  z.write('bin.dat')\n"
       "  z.write('empty', compress_type=zipfile.ZIP_STORED)\n"  // 2 bytes deflated exceed the
                                                                 // limit
       "  z.write('sub')\n",
       0},
      {"zip tool, deflate", false, "zip -q -r \"$OUT\" news.txt bin.dat empty sub", 0},
      {"zip tool, stored", false, "zip -q -0 -r \"$OUT\" news.txt bin.dat empty sub", 0},
      {"zip tool, streamed", false, "zip -q -fd - news.txt bin.dat empty | cat > \"$OUT\"", 0x8},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case matters because zip adds to an archive that already exists.
    const fs::path out = dir_ / ("made" + std::to_string(n++) + ".zip");
    if (c.python) {
      python(c.script, out);
    } else {
      // Sets a shell variable first, so that the script can expand $OUT in the same shell.
      shell("OUT='" + out.string() + "' && " + c.script);
    }
    zip::ZipReader reader;
    ASSERT_EQ(reader.open(out.string()), "");
    std::size_t seen = 0;
    for (const zip::Entry& e : reader.entries()) {
      SCOPED_TRACE(e.name);
      ziptest::CrcSink sink(UINT64_MAX, true);
      ASSERT_EQ(reader.extract(e, sink), "");
      if (e.name == "sub/") {
        EXPECT_TRUE(e.is_directory);
        continue;
      }
      // Has to come before files_[e.name], which would insert an empty entry for an unknown name
      // and so change the size compared at the end.
      ASSERT_EQ(files_.count(e.name), 1u);
      EXPECT_FALSE(e.is_directory);
      // Bit 3 says that sizes and CRC-32 follow the data in a descriptor. Such entries decode
      // because the reader takes these values from the central directory.
      EXPECT_EQ(e.flags & 0x8, c.flag_bits);
      // A plain comparison keeps a failure from printing the whole contents, up to 120000 bytes.
      EXPECT_TRUE(sink.text() == files_[e.name]);
      ++seen;
    }
    // Catches a file missing from the directory, which the loop alone would not notice.
    EXPECT_EQ(seen, files_.size());
  }
}

TEST_F(ZipReaderMade, DirectoryAndVolumeLabelAttributes) {
  const fs::path out = dir_ / "attr.zip";
  // The archive comment is 33 bytes long, so the search for the end record has to start 22 bytes
  // before the end of the file and walk back 33 more. The entries cover a volume label, a
  // directory by attribute, a directory by name alone, and the archive attribute 0x20, which means
  // neither.
  python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  z.comment = b'a comment holding PK\\x05\\x06 on purpose'\n"
      "  for name, attr in [('NEWS', 0x08), ('OLD', 0x10), ('new/', 0), ('a.bag', 0x20)]:\n"
      "    i = zipfile.ZipInfo(name)\n"
      "    i.external_attr = attr\n"
      "    z.writestr(i, b'')\n",
      out);
  zip::ZipReader reader;
  ASSERT_EQ(reader.open(out.string()), "");
  const auto& e = reader.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_TRUE(e[0].is_volume_label);
  EXPECT_FALSE(e[0].is_directory);
  EXPECT_TRUE(e[1].is_directory);
  EXPECT_TRUE(e[2].is_directory);
  EXPECT_FALSE(e[3].is_directory || e[3].is_volume_label);
}

TEST_F(ZipReaderMade, EmptyMissingAndForeignFiles) {
  // Such an archive is just the 22-byte end record: a count of 0 is valid and gives an empty list.
  const fs::path empty = dir_ / "empty.zip";
  python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()\n", empty);
  zip::ZipReader reader;
  EXPECT_EQ(reader.open(empty.string()), "");
  EXPECT_TRUE(reader.entries().empty());

  // Three different failures on the same reader: a missing file, text without an end record, and a
  // file of 0 bytes, which is shorter than any end record.
  EXPECT_NE(reader.open((dir_ / "nothing.zip").string()), "");
  EXPECT_NE(reader.open((dir_ / "in" / "news.txt").string()), "");
  EXPECT_NE(reader.open((dir_ / "in" / "empty").string()), "");
  EXPECT_TRUE(reader.entries().empty());
  ziptest::CrcSink sink(UINT64_MAX, true);
  // A failed open() leaves no file behind, so extract() returns before it looks at the entry.
  EXPECT_EQ(reader.extract(zip::Entry{}, sink), "no archive open");
}

TEST_F(ZipReaderMade, DataInFrontAndZip64EndRecords) {
  // The zip tool reading standard input writes a zip64 end record beside a
  // classic one that is not saturated.
  shell("zip -q - - < news.txt > '" + (dir_ / "stdin.zip").string() + "'");
  python(
      "import sys, zipfile\n"
      "zipfile.ZIP64_LIMIT = 0\n"
      "zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  z.write('news.txt')\n",
      dir_ / "z64.zip");
  // 24 + 3000 = 3024 bytes, by which the recorded offsets fall short once this stands in front.
  // The reader has to find that shift itself; for zip64 the locator's offset misses too, so the
  // record is found just before the locator.
  const std::string front = "MZ self-extractor stub\r\n" + random_bytes(3000, 7);
  struct Case {
    std::string what, bytes, name;
  } cases[] = {
      {"stdin", read_file(dir_ / "stdin.zip"), "-"},
      {"stdin, data in front", front + read_file(dir_ / "stdin.zip"), "-"},
      {"zip64, data in front", front + read_file(dir_ / "z64.zip"), "news.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "t.zip", c.bytes);
    std::map<std::string, std::string> got;
    ASSERT_EQ(extract_all((dir_ / "t.zip").string(), &got), "");
    // Checked first because got[c.name] would add a missing name.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[c.name] == files_["news.txt"]);
  }
  // The old methods behind data in front, as in a DOS self-extractor.
  for (const RealArchive& a : real_archives()) {
    SCOPED_TRACE(a.file);
    write_file(dir_ / "sfx.zip", front + read_file(kData + "/" + a.file));
    zip::ZipReader reader;
    ASSERT_EQ(reader.open((dir_ / "sfx.zip").string()), "");
    ASSERT_EQ(reader.entries().size(), a.listing.size());
    for (const zip::Entry& e : reader.entries()) {
      // This sink's own CRC-32 is compared below, so the contents need not be looked at again.
      ziptest::CrcSink sink;
      ASSERT_EQ(reader.extract(e, sink), "") << e.name;
      if (!e.is_directory) {
        EXPECT_EQ(sink.crc, expected_file(e.name).second) << e.name;
      }
    }
  }
}

// ---- Damaged and lying archives ----

std::uint32_t get32(const std::string& z, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte to the lowest. The cast matters where char is signed: a byte of
  // 0x80 or more would otherwise be extended with ones and spoil the upper bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(z[at + i]);
  return v;
}
std::uint16_t get16(const std::string& z, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(z[at]) |
                                    static_cast<std::uint8_t>(z[at + 1]) << 8);
}
void put32(std::string& z, std::size_t at, std::uint32_t v) {
  // Writes the low byte first and overwrites in place, so at + 4 must not pass the end of the
  // string.
  for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& z, std::size_t at, std::uint16_t v) {
  z[at] = static_cast<char>(v);
  z[at + 1] = static_cast<char>(v >> 8);
}

// Where the records of a two-entry archive without comment are.
struct Layout {
  std::size_t eocd, cd0, cd1, local1, data0, data1;
  explicit Layout(const std::string& z) {
    // Each position is derived from the ones before it, so the order matters. The end record has
    // to be the last 22 bytes, which is why the archive may have no comment, and entry 0 must
    // start at offset 0: with the name news.txt and no local extra field, data0 is 30 + 8 = 38.
    eocd = z.size() - 22;
    cd0 = get32(z, eocd + 16);
    cd1 = cd0 + 46 + get16(z, cd0 + 28) + get16(z, cd0 + 30) + get16(z, cd0 + 32);
    local1 = get32(z, cd1 + 42);
    data0 = 30 + get16(z, 26) + get16(z, 28);
    data1 = local1 + 30 + get16(z, local1 + 26) + get16(z, local1 + 28);
  }
};

TEST_F(ZipReaderMade, DamagedArchivesEndInErrors) {
  // Entry 0 deflated, entry 1 stored.
  const fs::path base_path = dir_ / "base.zip";
  python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  z.write('news.txt', compress_type=zipfile.ZIP_DEFLATED)\n"
      "  z.write('bin.dat', compress_type=zipfile.ZIP_STORED)\n",
      base_path);
  const std::string base = read_file(base_path);
  // Proves the undamaged archive readable, so that an error below comes from the damage.
  ASSERT_EQ(extract_all(base_path.string(), nullptr), "");
  const Layout at(base);

  // The expected text shows which check must catch the damage. Erasing 20 bytes of the directory
  // moves the end record down by 20, so the recorded size no longer fits before it. A directory
  // offset one too large cannot be explained by data in front and is rejected, while one too small
  // gives a shift of 1 that sends the reader to the wrong local header. A directory size of 60 has
  // room for one 46-byte record, not two.
  const Damage cases[] = {
      {"cut in half", [](std::string& z) { z.resize(z.size() / 2); }, "no end of central"},
      {"last byte missing", [](std::string& z) { z.pop_back(); }, "no end of central"},
      {"central directory cut", [&](std::string& z) { z.erase(at.cd1, 20); }, "outside"},
      {"bit flip in deflated data", [&](std::string& z) { z[at.data0 + 500] ^= 0x10; },
       "news.txt: "},
      {"bit flip in stored data", [&](std::string& z) { z[at.data1 + 10] ^= 1; }, "CRC-32"},
      {"CRC-32 in the directory", [&](std::string& z) { put32(z, at.cd1 + 16, 1234); }, "CRC-32"},
      {"offset past the end", [&](std::string& z) { put32(z, at.cd1 + 42, 0x7fffff00); },
       "outside"},
      {"offset at another entry", [&](std::string& z) { put32(z, at.cd1 + 42, 0); }, "CRC-32"},
      {"offset into data", [&](std::string& z) { put32(z, at.cd1 + 42, 100); }, "local header"},
      {"compressed size past the end", [&](std::string& z) { put32(z, at.cd0 + 20, 0x7fffff00); },
       "outside"},
      {"compressed size short",
       [&](std::string& z) { put32(z, at.cd0 + 20, get32(z, at.cd0 + 20) - 100); }, "truncated"},
      {"size too large", [&](std::string& z) { put32(z, at.cd0 + 24, get32(z, at.cd0 + 24) + 1); },
       "ends before"},
      {"size too small", [&](std::string& z) { put32(z, at.cd0 + 24, get32(z, at.cd0 + 24) - 1); },
       "more data than"},
      {"stored sizes differ",
       [&](std::string& z) { put32(z, at.cd1 + 20, get32(z, at.cd1 + 20) - 1); }, "ends before"},
      {"name length past the directory", [&](std::string& z) { put16(z, at.cd1 + 28, 0xffff); },
       "runs past"},
      {"local name length past the data", [&](std::string& z) { put16(z, at.local1 + 26, 0xffff); },
       "outside"},
      {"local signature", [&](std::string& z) { z[at.local1] = 'X'; }, "local header"},
      {"encrypted", [&](std::string& z) { put16(z, at.cd0 + 8, 1); }, "encrypted"},
      {"unknown method", [&](std::string& z) { put16(z, at.cd0 + 10, 14); }, "method 14"},
      {"entry on another disk", [&](std::string& z) { put16(z, at.cd1 + 34, 1); }, "disk"},
      {"count too large",
       [&](std::string& z) {
         // Both counts change together, because unequal ones would be reported as a split archive
         // before the count is tested.
         put16(z, at.eocd + 8, 3);
         put16(z, at.eocd + 10, 3);
       },
       "count"},
      {"count too small",
       [&](std::string& z) {
         // The first record parses well; the error comes from the second signature found after it.
         put16(z, at.eocd + 8, 1);
         put16(z, at.eocd + 10, 1);
       },
       "count"},
      {"count saturated without zip64",
       [&](std::string& z) {
         // 65535 records would take at least 3014610 bytes, far more than this directory has.
         put16(z, at.eocd + 8, 0xffff);
         put16(z, at.eocd + 10, 0xffff);
       },
       "count"},
      {"directory offset saturated without zip64",
       [&](std::string& z) { put32(z, at.eocd + 16, 0xffffffff); }, "outside"},
      {"split archive", [&](std::string& z) { put16(z, at.eocd + 4, 1); }, "disks"},
      {"directory offset past the end", [&](std::string& z) { put32(z, at.eocd + 16, 0x7fff0000); },
       "outside"},
      {"directory offset off by one", [&](std::string& z) { put32(z, at.eocd + 16, at.cd0 + 1); },
       "outside"},
      // Read as one byte of data in front: the entries are not where that puts them.
      {"directory offset too small", [&](std::string& z) { put32(z, at.eocd + 16, at.cd0 - 1); },
       "local header"},
      {"directory size too large", [&](std::string& z) { put32(z, at.eocd + 12, 0x7fff0000); },
       "outside"},
      {"directory size too small", [&](std::string& z) { put32(z, at.eocd + 12, 60); }, "count"},
  };
  expect_errors(base, cases);
}

// Covers the checks specific to zip64: the locator, the end record and the extra field of an
// entry. Lowering zipfile's limits makes it write these structures for small files.
TEST_F(ZipReaderMade, DamagedZip64RecordsEndInErrors) {
  const fs::path base_path = dir_ / "base64.zip";
  python(
      "import sys, zipfile\n"
      "zipfile.ZIP64_LIMIT = 0\n"
      "zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  z.write('news.txt')\n"
      "  z.write('bin.dat')\n",
      base_path);
  const std::string base = read_file(base_path);
  ASSERT_EQ(extract_all(base_path.string(), nullptr), "");
  // The 20-byte locator stands directly before the 22-byte end record, so it starts 42 bytes
  // before the end of the file.
  const std::size_t locator = base.size() - 22 - 20;
  // Reads the low half of a 64-bit offset, which is enough for an archive this small.
  const std::size_t record = get32(base, locator + 8);
  const std::size_t cd0 = base.find("PK\x01\x02");
  ASSERT_NE(cd0, std::string::npos);
  // The extra field follows the 46 fixed bytes and the name. Within its first block the id is at
  // extra0, the length at +2, the size at +4 and the compressed size at +12, so an edit at +16
  // changes the upper half of the compressed size.
  const std::size_t extra0 = cd0 + 46 + get16(base, cd0 + 28);
  ASSERT_EQ(get16(base, extra0), 1);  // the zip64 field comes first

  // The edit at record + 52 likewise hits the upper half of the directory offset at +48, moving it
  // 4 GB further on. A block length of 8 leaves room for a single value, too little for the
  // saturated fields of this entry.
  const Damage cases[] = {
      // A locator that misses the record is read as data in front; the record
      // itself must then be just before the locator.
      {"record's signature", [&](std::string& z) { z[record] = 'X'; }, "zip64 end"},
      {"locator past the end, record's signature",
       [&](std::string& z) {
         // Both ways to the record are closed here: the locator's offset leads nowhere, and the
         // place just before the locator no longer has the signature.
         put32(z, locator + 8, 0x7fffffff);
         z[record + 1] = 'X';
       },
       "zip64 end"},
      {"record's directory offset", [&](std::string& z) { put32(z, record + 52, 1); }, "outside"},
      {"record's count",
       [&](std::string& z) {
         // The per-disk count and the total are set alike, so that the comparison with the
         // directory's size is reached rather than the one for split archives.
         put32(z, record + 24, 1000000);
         put32(z, record + 32, 1000000);
       },
       "count"},
      {"zip64 field missing", [&](std::string& z) { put16(z, extra0, 0x9999); }, "zip64 sizes"},
      {"zip64 field too short", [&](std::string& z) { put16(z, extra0 + 2, 8); }, "zip64 sizes"},
      {"zip64 size too large",
       [&](std::string& z) { put32(z, extra0 + 4, get32(z, extra0 + 4) + 1); }, "ends before"},
      {"zip64 compressed size huge", [&](std::string& z) { put32(z, extra0 + 16, 0xffffffff); },
       "outside"},
  };
  expect_errors(base, cases);
}

}  // namespace
