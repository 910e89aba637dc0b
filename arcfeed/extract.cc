#include "arcfeed/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "arcfeed/staging.h"
#include "arcfeed/zipdir.h"

namespace arcfeed {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr int kDiskFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                           ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
constexpr std::string_view kUnsupportedMethod = "Unsupported ZIP compression method";

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_of(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : fallback;
}

// Works in another directory for as long as it lives, so that libarchive
// sees the entry names as the relative paths they are (its absolute-path
// guard then applies to them and not to the target's own path).
class WorkDir {
 public:
  std::string enter(const std::string& dir) {
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_ < 0 || ::chdir(dir.c_str()) != 0) return dir + ": " + std::strerror(errno);
    return {};
  }
  ~WorkDir() {
    if (saved_ >= 0) {
      // Nothing sensible is left to do if the way back is gone.
      [[maybe_unused]] const int r = ::fchdir(saved_);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

struct Outcome {
  std::string error;
  bool unsupported_method = false;
};

Outcome fail(std::string_view entry, std::string what) {
  Outcome o;
  o.unsupported_method = what.find(kUnsupportedMethod) != std::string::npos;
  o.error = entry.empty() ? std::move(what) : std::string(entry) + ": " + what;
  return o;
}

// Copies the data of the current entry, checking every read: libarchive
// creates an entry of a method it lacks at full size and reports the
// failure only here.
Outcome copy_data(archive* in, archive* out, std::string_view name) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail(name, error_of(in, "read error"));
    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
      return fail(name, error_of(out, "write error"));
  }
}

// Unpacks every entry of `path` into `tmpdir`. For a zip, the
// names stored in its central directory are used (`zipdir`, when `zr` is
// kOk), and one that needs our own decoders is left to them at once.
Outcome unpack_libarchive(const std::string& path, const std::string& tmpdir, ZipDirResult zr,
                          const std::vector<ZipDirEntry>& entries) {
  // Declared first so that it ends last: freeing `out` finishes the entries
  // by their relative paths, which must still lead into `tmpdir`.
  WorkDir wd;
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return fail("", "out of memory");
  archive_read_support_format_zip(in.get());
  archive_read_support_format_all(in.get());
  archive_read_support_filter_all(in.get());
  archive_write_disk_set_options(out.get(), kDiskFlags);
  if (archive_read_open_filename(in.get(), path.c_str(), kBlockSize) != ARCHIVE_OK)
    return fail("", error_of(in.get(), "cannot open"));
  // Entered after the open: `path` may be relative.
  if (std::string err = wd.enter(tmpdir); !err.empty()) return fail("", err);

  const std::vector<ZipDirEntry>* zipdir = nullptr;
  std::size_t index = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("", error_of(in.get(), "damaged archive"));
    // A zip inside a compressed stream has no directory that we could read.
    if (index == 0 && (archive_format(in.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP &&
        archive_filter_code(in.get(), 0) == ARCHIVE_FILTER_NONE) {
      if (zr != ZipDirResult::kOk) return fail("", "damaged zip directory");
      zipdir = &entries;
      for (const ZipDirEntry& e : entries)
        if (needs_own_decoder(e.method))
          return fail(e.name, std::string(kUnsupportedMethod) + " " + std::to_string(e.method));
    }

    std::string name;
    const ZipDirEntry* z = nullptr;
    if (zipdir != nullptr) {
      if (index >= zipdir->size()) return fail("", "entries beyond the zip directory");
      z = &(*zipdir)[index];
      name = z->name;
    } else if (const char* p = archive_entry_pathname(entry); p != nullptr) {
      name = p;
    } else {
      return fail("", "an entry name cannot be read");
    }
    ++index;
    if (std::string why = check_entry_name(name); !why.empty()) return fail(name, why);

    // Links could lead later entries out of the target; devices have no place in it.
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) return fail(name, "hard link refused");
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr)
      return fail(name, "symbolic link refused");
    if (type != AE_IFREG && type != AE_IFDIR) return fail(name, "special file refused");
    if (z != nullptr && archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) != z->size)
      return fail(name, "zip directory and entry disagree");
    if (z != nullptr && z->is_volume_label) continue;
    const std::string rel = normal_entry_path(name);
    if (rel.empty()) continue;  // "./": the target itself

    archive_entry_set_pathname(entry, rel.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(name, error_of(out.get(), "cannot create"));
    if (type == AE_IFREG) {
      if (Outcome o = copy_data(in.get(), out.get(), name); !o.error.empty()) return o;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(name, error_of(out.get(), "write error"));
  }
  if (zipdir != nullptr && index != zipdir->size())
    return fail("", "zip directory and entries disagree");
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail("", error_of(out.get(), "write error"));
  return {};
}

}  // namespace

std::string extract_archive(const std::string& archive, const std::string& todir,
                            std::vector<std::string>& placed) {
  std::vector<ZipDirEntry> zipdir;
  const ZipDirResult zr = read_zip_directory(archive, zipdir);

  Staging staging;
  if (std::string err = staging.create(todir); !err.empty()) return err;
  const Outcome o = unpack_libarchive(archive, staging.path(), zr, zipdir);
  std::string err = o.error;
  if (o.unsupported_method && zr == ZipDirResult::kOk) {
    // Start again from an empty directory with our own zip reader.
    if (err = staging.create(todir); !err.empty()) return err;
    err = extract_zip_ours(archive, staging.path());
  }
  if (!err.empty()) return err;
  return staging.commit(todir, placed);
}

}  // namespace arcfeed
