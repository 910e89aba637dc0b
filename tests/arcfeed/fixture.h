// Shared by the end-to-end tests of arcfeed: the built program run as a
// user runs it, archives made here with libarchive's writer (or byte by
// byte, for what its writer cannot make), and what a run leaves behind.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace arcfeed_test {

namespace fs = std::filesystem;

using Outcome = testrun::Result;

// Starts arcfeed in `cwd` with `args`, no shell in between.
inline Outcome run_arcfeed(const fs::path& cwd, const std::vector<std::string>& args) {
  testrun::Options options;
  options.cwd = cwd.string();
  return testrun::run(ARCFEED_BIN, args, options);
}

enum class Kind { kFile, kDir, kSymlink, kHardlink };
struct Item {
  std::string name;
  std::string data;  // the contents, or the link target
  Kind kind = Kind::kFile;
};
enum class Format { kZip, kZipStored, kTar, kTarGz, kCpio, kCpioXz, kSevenZip, kIso9660, kShar };

inline void make_archive(const fs::path& path, Format format, const std::vector<Item>& items) {
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  if (format == Format::kTar || format == Format::kTarGz) {
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    if (format == Format::kTarGz) {
      ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    }
  } else if (format == Format::kCpio || format == Format::kCpioXz) {
    ASSERT_EQ(archive_write_set_format_cpio_newc(a), ARCHIVE_OK);
    if (format == Format::kCpioXz) {
      ASSERT_EQ(archive_write_add_filter_xz(a), ARCHIVE_OK);
    }
  } else if (format == Format::kSevenZip) {
    ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  } else if (format == Format::kIso9660) {
    ASSERT_EQ(archive_write_set_format_iso9660(a), ARCHIVE_OK);
  } else if (format == Format::kShar) {
    ASSERT_EQ(archive_write_set_format_shar(a), ARCHIVE_OK);
  } else {
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    if (format == Format::kZipStored) {
      ASSERT_EQ(archive_write_set_options(a, "zip:compression=store"), ARCHIVE_OK);
    }
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Item& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (it.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        break;
      case Kind::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, 0);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, it.data.c_str());
        break;
      case Kind::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, it.data.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (it.kind == Kind::kFile && !it.data.empty()) {
      ASSERT_EQ(archive_write_data(a, it.data.data(), it.data.size()),
                static_cast<la_ssize_t>(it.data.size()));
    }
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// A stored zip written byte by byte: entry names exactly as given, and the
// DOS attribute byte, which libarchive's writer does not let us set.
struct RawEntry {
  std::string name, data;
  std::uint32_t dos_attr = 0x20;
};

inline void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

struct Layout {
  bool reverse_directory = false;  // the central directory lists the entries backwards
  bool zip64_end = false;          // the end record points to a zip64 end record
  std::string prefix;              // bytes before the archive, as in a self-extractor
};

inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

inline std::string raw_dos_zip(const std::vector<RawEntry>& entries, const Layout& layout = {}) {
  std::string out, cd;
  for (const RawEntry& e : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    std::string common;  // from "version needed" to the extra field length
    put16(common, 10);
    put16(common, 0);       // flags
    put16(common, 0);       // stored
    put16(common, 0);       // time
    put16(common, 0x0021);  // date: 1980-01-01
    put32(common, crc);
    put32(common, static_cast<std::uint32_t>(e.data.size()));
    put32(common, static_cast<std::uint32_t>(e.data.size()));
    put16(common, static_cast<unsigned>(e.name.size()));
    put16(common, 0);
    put32(out, 0x04034b50);
    out += common + e.name + e.data;
    std::string c;
    put32(c, 0x02014b50);
    put16(c, 10);  // made by MS-DOS
    c += common;
    put16(c, 0);  // comment length
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, e.dos_attr);
    put32(c, offset);
    c += e.name;
    cd = layout.reverse_directory ? c + cd : cd + c;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  const unsigned count = layout.zip64_end ? 0xffff : static_cast<unsigned>(entries.size());
  std::uint32_t end_cd_size = static_cast<std::uint32_t>(cd.size()), end_cd_offset = cd_offset;
  if (layout.zip64_end) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // the size of the rest of the record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, cd.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
    end_cd_size = end_cd_offset = 0xffffffff;
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, end_cd_size);
  put32(out, end_cd_offset);
  put16(out, 0);
  return layout.prefix + out;
}

using testrun::read_file;
using testrun::write_file;

// Sets the modification time of `path` to `age` before now. A damaged
// archive modified within the last minute may be an upload still being
// written; two minutes old, it is no longer.
inline void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}
inline constexpr std::chrono::minutes kSettled{2};

// Every path below `dir`, hidden ones included, relative and sorted.
inline std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(e.path().lexically_relative(dir).string());
  return names;
}

inline std::string batch(int n, std::size_t size = 200) {
  std::string s = "#! rnews " + std::to_string(size) + "\n";
  for (std::size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + (i * 7 + n) % 26);
  return s;
}

class ArcfeedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "in");
    fs::create_directory(root_ / "out");
    fs::create_directory(root_ / "outside");
  }

  Outcome run(const std::vector<std::string>& args) { return run_arcfeed(root_, args); }

  // The archive failed: the status, the messages, the archive renamed out
  // of the queue (the renamed copy is then removed, so that the next case
  // starts clean), and nothing of it in the target or beside it.
  void expect_refused(const Outcome& r, const std::string& archive,
                      const std::set<std::string>& target = {}) {
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("pkunzip -o " + archive + " out\n")) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("Error extracting " + archive + ", archive kept as " + archive + ".bad\n"))
        << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("arcfeed: " + archive + ": ")) << r.err;
    EXPECT_EQ(r.out.find("del "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(root_ / archive));
    EXPECT_TRUE(fs::exists(root_ / (archive + ".bad")));
    fs::remove(root_ / (archive + ".bad"));
    EXPECT_EQ(tree(root_ / "out"), target);
    EXPECT_EQ(tree(root_ / "outside"), std::set<std::string>{});
  }

  // The archive failed through no fault of its own (the target could not
  // take it, or it changed while read): kept under its name.
  void expect_kept(const Outcome& r, const std::string& archive, const std::string& target) {
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("pkunzip -o " + archive + " " + target + "\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Error extracting " + archive + ", archive kept\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("arcfeed: ")) << r.err;
    EXPECT_TRUE(fs::exists(root_ / archive));
    EXPECT_FALSE(fs::exists(root_ / (archive + ".bad")));
  }

  testrun::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

// Keeps a file from being deleted while it lives: a directory without write
// permission for an ordinary user, the immutable flag for root.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (geteuid() != 0) {
      fs::permissions(file.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
      active_ = true;
    } else {
      active_ = set_immutable(true);
    }
  }
  ~Undeletable() {
    if (!active_) return;
    if (geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::add);
    } else {
      set_immutable(false);
    }
  }
  bool active() const { return active_; }

 private:
  bool set_immutable(bool on) {
    const int fd = open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
  }

  fs::path file_;
  bool active_ = false;
};

}  // namespace arcfeed_test
