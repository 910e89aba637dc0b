#include "arcfeed/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "arcfeed/staging.h"
#include "arcfeed/zip/zipreader.h"
#include "dosio/dosio.h"

namespace arcfeed {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

// One entry as the first reading found it; the second writes what it says.
struct Planned {
  std::string name;  // as stored
  std::string rel;   // below the target; empty: nothing to write
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime = -1;
};

struct Plan {
  std::vector<Planned> entries;
  std::uint64_t total = 0;  // bytes of all files
};

Problem add_to_plan(Plan& plan, Planned p, bool write, const Limits& limits) {
  if (std::string why = check_entry_name(p.name); !why.empty())
    return archive_problem(p.name + ": " + why);
  p.rel = write ? normal_entry_path(p.name) : std::string();
  if (!p.is_dir) {
    if (p.size > limits.max_size - std::min(plan.total, limits.max_size))
      return archive_problem("unpacks to more than the limit of " +
                             std::to_string(limits.max_size) + " bytes (--max-size)");
    plan.total += p.size;
  }
  plan.entries.push_back(std::move(p));
  return {};
}

// Two entries that write one file: unpacked, the later would replace the
// earlier unseen. Names are compared as they will be written (host paths,
// case kept, "./a" is "a"); directories merge and so never count.
Problem check_duplicates(const Plan& plan) {
  std::unordered_map<std::string_view, int> seen;
  std::string twice;
  for (const Planned& p : plan.entries) {
    if (p.is_dir || p.rel.empty()) continue;
    if (++seen[p.rel] == 2) twice += (twice.empty() ? "" : ", ") + p.rel;
  }
  if (twice.empty()) return {};
  return archive_problem("more than one entry named " + twice);
}

// ---- Archives that libarchive reads, through the platform layer ----

// What a news delivery comes in; anything else (mtree, raw data, disk
// images ...) is not recognised and so refused. The four filters are built
// into libarchive here (zlib, libbz2, liblzma): no outside program is run.
void enable_formats(archive* a, bool raw) {
  if (raw) {
    archive_read_support_format_raw(a);
  } else {
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_zip_seekable(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_lha(a);
  }
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_compress(a);
}

// libarchive reads the archive through these callbacks, from the file that
// the run holds open and locked, never by its name.
struct Input {
  dosio::ReadOnlyFile* file = nullptr;
  std::uint64_t size = 0, pos = 0;
  std::vector<char> buf = std::vector<char>(kBlockSize);
};

la_ssize_t input_read(archive* a, void* data, const void** buf) {
  Input& in = *static_cast<Input*>(data);
  if (dosio::break_requested()) {
    archive_set_error(a, EINTR, "interrupted");
    return -1;
  }
  const std::int64_t got = in.file->read_at(in.pos, in.buf.data(), in.buf.size());
  if (got < 0) {
    archive_set_error(a, errno, "%s", std::strerror(errno));
    return -1;
  }
  in.pos += static_cast<std::uint64_t>(got);
  *buf = in.buf.data();
  return static_cast<la_ssize_t>(got);
}

la_int64_t input_seek(archive*, void* data, la_int64_t offset, int whence) {
  Input& in = *static_cast<Input*>(data);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(in.pos);
  if (whence == SEEK_END) base = static_cast<std::int64_t>(in.size);
  const std::int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  in.pos = static_cast<std::uint64_t>(to);
  return to;
}

la_int64_t input_skip(archive*, void* data, la_int64_t request) {
  Input& in = *static_cast<Input*>(data);
  const std::uint64_t left = in.size - std::min(in.pos, in.size);
  const std::uint64_t step = std::min(static_cast<std::uint64_t>(request), left);
  in.pos += step;
  return static_cast<la_int64_t>(step);
}

std::string error_of(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : fallback;
}

class Reader {
 public:
  Reader(dosio::ReadOnlyFile& file, std::uint64_t size) {
    in_.file = &file;
    in_.size = size;
  }
  ~Reader() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Problem open(bool raw) {
    a_ = archive_read_new();
    if (a_ == nullptr) return archive_problem("out of memory");
    enable_formats(a_, raw);
    archive_read_set_callback_data(a_, &in_);
    archive_read_set_read_callback(a_, input_read);
    archive_read_set_seek_callback(a_, input_seek);
    archive_read_set_skip_callback(a_, input_skip);
    if (archive_read_open1(a_) != ARCHIVE_OK) return damaged(error_of(a_, "cannot open"));
    return {};
  }
  archive* get() const { return a_; }

 private:
  archive* a_ = nullptr;
  Input in_;
};

bool is_plain_zip(archive* a) {
  return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP &&
         archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE;
}

// Reads every header of the archive, skipping the data. For a zip, the
// names, sizes and labels come from its own directory (`zipdir`, in the
// order of the entries in the file, which libarchive follows). A plain zip
// found without it sets `found_zip` and stops.
struct Scan {
  bool compressed = false;
  bool tar = false;
  bool found_zip = false;
};

Problem plan_libarchive(dosio::ReadOnlyFile& file, std::uint64_t size, const Limits& limits,
                        const std::vector<zip::Entry>* zipdir, Plan& plan, Scan& scan) {
  Reader reader(file, size);
  if (Problem p = reader.open(false)) return p;
  archive* a = reader.get();
  for (std::size_t index = 0;; ++index) {
    const la_int64_t before = archive_filter_bytes(a, 0);
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      // A tar ends with blocks of zeros; without them it was cut short at
      // an entry's end.
      scan.tar = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
      if (scan.tar && archive_filter_bytes(a, 0) == before)
        return damaged("the archive ends without its end-of-archive blocks");
      if (zipdir != nullptr && index != zipdir->size())
        return damaged("zip directory and entries disagree");
      scan.compressed = archive_filter_count(a) > 1;
      return {};
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return damaged(error_of(a, "damaged archive"));
    if (index == 0 && zipdir == nullptr && is_plain_zip(a)) {
      scan.found_zip = true;
      return {};
    }
    Planned p;
    bool write = true;
    if (zipdir != nullptr) {
      if (index >= zipdir->size()) return damaged("entries beyond the zip directory");
      const zip::Entry& z = (*zipdir)[index];
      p.name = z.name;
      write = !z.is_volume_label;
      if (archive_entry_size_is_set(entry) &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) != z.size)
        return damaged(z.name + ": zip directory and entry disagree");
    } else if (const char* n = archive_entry_pathname(entry); n != nullptr) {
      p.name = n;
    } else {
      return damaged("an entry name cannot be read");
    }
    // Links could lead later entries out of the target; devices have no place in it.
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr)
      return archive_problem(p.name + ": hard link refused");
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr)
      return archive_problem(p.name + ": symbolic link refused");
    if (type != AE_IFREG && type != AE_IFDIR)
      return archive_problem(p.name + ": special file refused");
    p.is_dir = type == AE_IFDIR;
    if (!p.is_dir) {
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        return archive_problem(p.name + ": size not declared");
      p.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    if (archive_entry_mtime_is_set(entry)) p.mtime = archive_entry_mtime(entry);
    if (Problem q = add_to_plan(plan, std::move(p), write, limits)) return q;
    if (archive_read_data_skip(a) != ARCHIVE_OK) return damaged(error_of(a, "damaged archive"));
  }
}

// A compressed stream must end as its format says (its check value
// included), also past the archive's own end. With `zeros_only`, every byte
// of the (uncompressed) stream must also be zero: a tar of its end blocks
// alone, where a disk image that starts with zeros is no archive.
Problem check_stream(dosio::ReadOnlyFile& file, std::uint64_t size, bool zeros_only) {
  Reader reader(file, size);
  if (Problem p = reader.open(true)) return p;
  archive* a = reader.get();
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a, &entry) != ARCHIVE_OK)
    return damaged(error_of(a, "damaged compressed stream"));
  for (;;) {
    const void* buf = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &n, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return damaged(error_of(a, "damaged compressed stream"));
    const char* bytes = static_cast<const char*>(buf);
    if (zeros_only && std::any_of(bytes, bytes + n, [](char c) { return c != 0; }))
      return archive_problem("not an archive: data after the end-of-archive blocks");
  }
}

// Copies the data of the current entry, holes of sparse files included.
std::string copy_data(archive* a, EntrySink& sink) {
  static const std::uint8_t kZeros[4096] = {};
  std::uint64_t at = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &n, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return error_of(a, "read error");
    if (offset < 0 || static_cast<std::uint64_t>(offset) < at) return "data out of order";
    while (at < static_cast<std::uint64_t>(offset)) {
      const std::size_t k =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, offset - at));
      if (!sink.write(kZeros, k)) return {};
      at += k;
    }
    if (n > 0 && !sink.write(static_cast<const std::uint8_t*>(buf), n)) return {};
    at += n;
  }
}

Problem changed_while_read() {
  return {Problem::Kind::kChanged, "the archive changed while it was read"};
}

Problem write_libarchive(dosio::ReadOnlyFile& file, std::uint64_t size, const Plan& plan,
                         Staging& staging) {
  Reader reader(file, size);
  if (Problem p = reader.open(false)) return p;
  archive* a = reader.get();
  for (const Planned& p : plan.entries) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (r == ARCHIVE_EOF) return changed_while_read();
      return damaged(error_of(a, "damaged archive"));
    }
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    if (is_dir != p.is_dir ||
        (!is_dir && archive_entry_size(entry) != static_cast<la_int64_t>(p.size)))
      return changed_while_read();
    if (p.rel.empty()) continue;
    Problem q = p.is_dir ? staging.make_dir(p.rel)
                         : staging.write_file(p.rel, p.size, p.mtime,
                                              [&](EntrySink& sink) { return copy_data(a, sink); });
    if (q) return q;
  }
  return {};
}

// ---- Zips, through the one zip reader ----

std::int64_t dos_to_time(std::uint16_t date, std::uint16_t time) {
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0) return -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// `own` is cleared when an entry uses a method only libarchive decodes.
Problem plan_zip(const zip::ZipReader& reader, const Limits& limits, Plan& plan, bool& own) {
  own = true;
  for (const zip::Entry& e : reader.entries()) {
    if (zip::is_symlink(e)) return archive_problem(e.name + ": symbolic link refused");
    if ((e.flags & 1) != 0) return archive_problem(e.name + ": encrypted entry");
    if (!e.is_directory && !zip::method_supported(e.method)) own = false;
    Planned p;
    p.name = e.name;
    p.is_dir = e.is_directory;
    p.size = e.is_directory ? 0 : e.size;
    p.mtime = dos_to_time(e.dos_date, e.dos_time);
    if (Problem q = add_to_plan(plan, std::move(p), !e.is_volume_label, limits)) return q;
  }
  return {};
}

Problem write_zip(zip::ZipReader& reader, const Plan& plan, Staging& staging) {
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const Planned& p = plan.entries[i];
    const zip::Entry& e = reader.entries()[i];
    if (p.rel.empty()) continue;
    Problem q = p.is_dir ? staging.make_dir(p.rel)
                         : staging.write_file(p.rel, p.size, p.mtime, [&](EntrySink& sink) {
                             return reader.extract(e, sink);
                           });
    if (q) return q;
  }
  return {};
}

// ---- The whole extraction ----

bool same_file(const dosio::FileInfo& a, const dosio::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// True while the open archive, and what `path` names, are still the file
// that was taken, of the same size and time.
bool unchanged(const std::string& path, const dosio::ReadOnlyFile& file,
               const dosio::FileInfo& before) {
  dosio::FileInfo after, named;
  return file.info(after) && same_file(before, after) &&
         dosio::file_info(file.disk(), path, named, true) && same_file(before, named);
}

Problem unpack(const std::string& path, dosio::ReadOnlyFile& file, const dosio::FileInfo& before,
               const std::string& todir, const Limits& limits, Extraction& out) {
  dosio::FileInfo now;
  if (!file.info(now)) return archive_problem(std::strerror(errno));
  if (!same_file(before, now)) return changed_while_read();
  if (before.size == 0) {
    out.empty = true;
    return {};
  }

  // A zip that ends where its end record says is read by our reader; any
  // other file is left to libarchive to recognise, and a zip it finds
  // there, or one that it does not recognise at all (data after it), goes
  // back to our reader.
  zip::ZipReader zip_reader;
  const bool zip_readable = zip_reader.open(file).empty();
  bool is_zip = zip_readable && zip_reader.trailing_bytes() == 0;
  Plan plan;
  Scan scan;
  bool own_decoders = true;
  if (!is_zip) {
    Problem p = plan_libarchive(file, before.size, limits, nullptr, plan, scan);
    if (p && (!zip_readable || !archive_at_fault(p) || !plan.entries.empty())) return p;
    is_zip = scan.found_zip || p;
    if (is_zip) {
      plan = Plan{};
      if (std::string err = zip_reader.open(file); !err.empty())
        return damaged("damaged zip directory: " + err);
    }
  }
  std::vector<zip::Entry> by_offset;
  if (is_zip) {
    if (Problem p = plan_zip(zip_reader, limits, plan, own_decoders)) return p;
    if (!own_decoders) {
      // libarchive decodes; the names and sizes still come from the directory.
      by_offset = zip_reader.entries();
      std::stable_sort(
          by_offset.begin(), by_offset.end(),
          [](const zip::Entry& a, const zip::Entry& b) { return a.local_offset < b.local_offset; });
      plan = Plan{};
      if (Problem p = plan_libarchive(file, before.size, limits, &by_offset, plan, scan)) return p;
    }
  }
  if (plan.entries.empty()) {
    if (scan.tar) {
      if (Problem p = check_stream(file, before.size, true)) return p;
    }
    out.empty = true;
    return {};
  }
  if (scan.compressed) {
    if (Problem p = check_stream(file, before.size, false)) return p;
  }
  if (Problem p = check_duplicates(plan)) return p;

  std::uint64_t room = 0;
  if (dosio::free_space(file.disk(), todir, room) && plan.total > room - room / 10)
    return {Problem::Kind::kTarget, "not enough free space in " + todir + " (" +
                                        std::to_string(plan.total) + " bytes to unpack, " +
                                        std::to_string(room) + " free)"};

  Staging staging(file.disk());
  if (Problem p = staging.create(todir)) return p;
  Problem p = is_zip && own_decoders ? write_zip(zip_reader, plan, staging)
                                     : write_libarchive(file, before.size, plan, staging);
  if (p) return p;
  if (dosio::break_requested()) return interrupted();

  // From here on the run finishes: the moves are quick and undone on failure.
  if (!unchanged(path, file, before)) return changed_while_read();
  return staging.commit(todir, out.placed);
}

}  // namespace

Extraction extract_archive(const std::string& path, dosio::ReadOnlyFile& archive,
                           const dosio::FileInfo& taken, const std::string& todir,
                           const Limits& limits) {
  Extraction out;
  out.problem = unpack(path, archive, taken, todir, limits, out);
  // A failure that a break caused is the break.
  if (out.problem && out.problem.kind != Problem::Kind::kChanged && dosio::break_requested())
    out.problem = interrupted();
  // What could not be read may have been an upload still being written.
  if (archive_at_fault(out.problem) && !unchanged(path, archive, taken))
    out.problem = changed_while_read();
  return out;
}

}  // namespace arcfeed
