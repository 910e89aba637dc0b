// Zips with entries that libarchive cannot decode (shrink, reduce, implode,
// deflate64) go through our own zip reader, into the same temporary
// directory and under the same name checks as every other archive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "arcfeed/extract.h"
#include "arcfeed/zip/codec.h"
#include "arcfeed/zip/crc32.h"
#include "arcfeed/zip/zipreader.h"

namespace fs = std::filesystem;

namespace arcfeed {
namespace {

constexpr std::uint16_t kEncrypted = 0x0001;

// A new file in the temporary directory that counts and checksums what it
// receives, so that the entry's size and CRC-32 are checked here as well.
class FileSink : public zip::Sink {
 public:
  ~FileSink() override { close(); }

  bool open(const std::string& path) {
    // Nothing in the temporary directory is a link; O_NOFOLLOW keeps it so.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    f_ = ::fdopen(fd, "wb");
    if (f_ == nullptr) ::close(fd);
    return f_ != nullptr;
  }

  bool write(const std::uint8_t* buf, std::size_t n) override {
    if (f_ == nullptr || std::fwrite(buf, 1, n, f_) != n) return false;
    crc_ = zip::crc32_update(crc_, buf, n);
    size_ += n;
    return true;
  }

  bool close() {
    if (f_ == nullptr) return true;
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

  std::uint32_t crc() const { return crc_; }
  std::uint64_t size() const { return size_; }

 private:
  std::FILE* f_ = nullptr;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
};

std::string unpack_entry(zip::ZipReader& reader, const zip::Entry& e, const fs::path& tmp) {
  if (std::string why = check_entry_name(e.name); !why.empty()) return e.name + ": " + why;
  if (e.is_volume_label) return {};
  const std::string rel = normal_entry_path(e.name);
  if (rel.empty()) return {};  // "./": the target itself
  const fs::path path = tmp / rel;
  std::error_code ec;
  if (e.is_directory) {
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(fs::symlink_status(path)))
      return e.name + ": cannot create directory";
    return {};
  }
  if ((e.flags & kEncrypted) != 0) return e.name + ": encrypted entry";
  fs::create_directories(path.parent_path(), ec);  // archives need not list directories
  if (ec) return e.name + ": " + ec.message();
  FileSink sink;
  if (!sink.open(path.string())) return e.name + ": " + std::strerror(errno);
  if (std::string err = reader.extract(e, sink); !err.empty()) return e.name + ": " + err;
  if (!sink.close()) return e.name + ": write error";
  if (sink.size() != e.size) return e.name + ": wrong size";
  if (sink.crc() != e.crc) return e.name + ": CRC error";
  return {};
}

}  // namespace

std::string extract_zip_ours(const std::string& archive, const std::string& tmpdir) {
  zip::ZipReader reader;
  if (std::string err = reader.open(archive); !err.empty()) return err;
  const fs::path tmp(tmpdir);
  for (const zip::Entry& e : reader.entries())
    if (std::string err = unpack_entry(reader, e, tmp); !err.empty()) return err;
  return {};
}

}  // namespace arcfeed
