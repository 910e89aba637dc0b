// The platform layer above the Disk: the DOS name rules below the root,
// directory search, and the file classes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "dosio/dosio.h"

namespace dosio {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The directory part of a host path ("" for the current one).
std::string parent_of(const std::string& host) {
  const std::size_t slash = host.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : host.substr(0, slash);
}

}  // namespace

std::string cut83(std::string_view name) {
  if (name == "." || name == "..") return std::string(name);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name.substr(0, 8));
  std::string out(name.substr(0, std::min<std::size_t>(dot, 8)));
  out += '.';
  out += name.substr(dot + 1, 3);
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool wildmatch(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos &&
      wildmatch(pattern.substr(0, pattern.size() - 2), name))
    return true;
  // Iterative glob with backtracking to the last star.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- Platform ----

void Platform::set_root(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  root_ = root;
  forget_resolved();
  ++generation_;
}

// Length of the part of `path` that precedes the root's last component, when
// `path` lies at or below the root; npos otherwise.
std::size_t Platform::zone_start(std::string_view path) const {
  if (root_.empty()) return std::string_view::npos;
  if (path.size() < root_.size()) return std::string_view::npos;
  if (!same_name(path.substr(0, root_.size()), root_)) return std::string_view::npos;
  if (path.size() > root_.size() && path[root_.size()] != '/') return std::string_view::npos;
  const std::size_t slash = root_.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

void Platform::forget_resolved() {
  listings_.clear();
  resolved_.clear();
  last_path_.clear();
  last_host_.clear();
}

// Keeps the listings read in this article true once this program has made
// the entry `host`: its name joins its directory's listing, and a directory
// made just now is listed empty. Read again, they would show the same (what
// others make meanwhile is seen from the next article on, as ever). A new
// base would otherwise read its directory twice, a new directory once more.
void Platform::note_made(const std::string& host, bool directory) {
  const std::size_t slash = host.rfind('/');
  if (const auto it = listings_.find(parent_of(host)); it != listings_.end())
    it->second.push_back(slash == std::string::npos ? host : host.substr(slash + 1));
  if (directory) listings_.insert_or_assign(host, std::vector<std::string>{});
}

// Reads the names in `dir` and keeps them until forget_listings().
const std::vector<std::string>& Platform::read_listing(const std::string& dir) {
  std::vector<std::string> names;
  disk_->list(dir, names);
  return listings_.emplace(dir, std::move(names)).first->second;
}

// The name of the entry in `dir` that equals `name` without regard to case:
// the exact name when it exists, else the first such entry in byte order,
// else `name` itself (for creation).
std::string Platform::resolve_name(const std::string& dir, const std::string& name, bool* found) {
  *found = true;
  const auto listed = listings_.find(dir);
  if (listed == listings_.end()) {
    EntryInfo e;
    if (disk_->info(join(dir, name), e, false) && e.type != EntryType::kMissing) return name;
  }
  std::string_view best;
  for (const std::string& n : listed != listings_.end() ? listed->second : read_listing(dir)) {
    if (n == name) return name;
    if (same_name(n, name) && (best.empty() || n < best)) best = n;
  }
  if (!best.empty()) return std::string(best);
  *found = false;
  return name;
}

// The host path of `path` when it was resolved before, or nullptr.
const std::string* Platform::known_host(std::string_view path) {
  if (!last_path_.empty() && path == last_path_) return &last_host_;
  const auto it = resolved_.find(path);
  if (it == resolved_.end()) return nullptr;
  last_path_ = path;
  last_host_ = it->second.empty() ? it->first : it->second;
  return &last_host_;
}

// The host path of `path`, which lies in the zone that begins at `start`.
std::string Platform::resolve_zone(std::string_view path, std::size_t start) {
  if (const std::string* known = known_host(path)) return *known;
  const std::string key(path);
  const std::size_t slash = path.rfind('/');
  std::string parent;
  std::string_view comp;
  if (slash == std::string_view::npos || slash < start) {
    // The root's own name: what stands before it is a host path.
    parent = std::string(path.substr(0, start));
    if (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    comp = path.substr(start);
  } else {
    parent = resolve_zone(path.substr(0, slash), start);
    comp = path.substr(slash + 1);
  }
  if (comp.empty()) return parent;  // "a//b" and "a/" name what "a/b" and "a" do
  bool found = false;
  std::string result = join(parent, resolve_name(parent, cut83(comp), &found));
  if (found) {
    if (resolved_.size() >= kResolvedMax) forget_resolved();
    // Mostly the host path is the path itself: then it is not kept twice.
    resolved_.emplace(key, result == key ? std::string() : result);
  }
  return result;
}

std::string Platform::host_path(std::string_view path) {
  std::string host;
  host_path(path, host);
  return host;
}

void Platform::host_path(std::string_view path, std::string& host) {
  const std::size_t start = zone_start(path);
  if (start == std::string_view::npos)
    host.assign(path);
  else if (const std::string* known = known_host(path))
    host = *known;
  else
    host = resolve_zone(path, start);
}

// Fills `entry` for `name` in `dir` and tells whether the attribute filter lets it through.
bool Platform::admit(const std::string& dir, const std::string& name, int attrib,
                     FindEntry& entry) {
  EntryInfo e;
  if (!disk_->info(join(dir, name), e, true) || e.type == EntryType::kMissing) return false;
  int a = 0;
  if (!e.writable) a |= kReadOnly;
  if (!name.empty() && name[0] == '.') a |= kHidden;
  if (e.type == EntryType::kDirectory) {
    if ((attrib & kDirectory) == 0) return false;
    a |= kDirectory;
  } else if (e.type == EntryType::kFile) {
    // A hidden file shows only to a search that asks for hidden entries or directories.
    if ((a & kHidden) && (attrib & (kHidden | kDirectory)) == 0) return false;
  } else {
    if ((attrib & kSystem) == 0) return false;
    a |= kSystem;
  }
  entry.name = name;
  entry.attrib = a;
  entry.size = e.size;
  entry.dev = e.device;
  entry.ino = e.inode;
  return true;
}

bool Platform::stat_entry(std::string_view path, FindEntry& entry) {
  const std::string full = host_path(path);
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) return admit("", full, kDirectory | kSystem | kHidden, entry);
  return admit(slash == 0 ? "/" : full.substr(0, slash), full.substr(slash + 1),
               kDirectory | kSystem | kHidden, entry);
}

bool Platform::stat_path(std::string_view path, FileStat& st) {
  EntryInfo e;
  if (!disk_->info(host_path(path), e, true) || e.type == EntryType::kMissing) return false;
  st.size = static_cast<std::int64_t>(e.size);
  st.mtime_ns = e.mtime_ns;
  st.links = e.links;
  st.device = e.device;
  st.inode = e.inode;
  return true;
}

bool Platform::is_readable_dir(std::string_view path) {
  std::vector<std::string> names;
  return disk_->list(std::string(path.empty() ? "." : path), names);
}

bool Platform::make_dir(std::string_view path) {
  const std::string host = host_path(path);
  if (disk_->make_dir(host)) {
    note_made(host, true);
    return true;
  }
  const int err = errno;
  listings_.clear();  // someone else's entry may stand there
  errno = err;
  return false;
}

bool Platform::remove_file(std::string_view path) {
  const std::string host = host_path(path);
  // Only a removal below the root can turn something found there into
  // something else.
  if (in_zone(path)) {
    ++generation_;
    forget_resolved();
  }
  const bool ok = disk_->remove(host);
  const int err = errno;
  listings_.clear();
  errno = err;
  return ok;
}

// ---- DirSearch ----

bool DirSearch::first(Platform& platform, std::string_view pattern, int attrib) {
  entries_.clear();
  pos_ = 0;
  const std::size_t slash = pattern.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::string dir;
  if (slash != std::string_view::npos) {
    const std::string_view d = pattern.substr(0, slash);
    dir = d.empty() ? std::string("/") : platform.host_path(d);
  }
  const bool in_zone = platform.in_zone(pattern);
  const std::string name = in_zone && !has_wildcard(last) ? cut83(last) : std::string(last);
  if (name.empty()) return false;
  FindEntry e;
  if (!has_wildcard(name)) {
    std::string d = dir, n = name;
    if (in_zone) {
      // One resolution of the whole path, mostly from the table of known ones.
      const std::string full = platform.host_path(pattern);
      d = parent_of(full);
      const std::size_t s = full.rfind('/');
      n = s == std::string::npos ? full : full.substr(s + 1);
    }
    if (platform.admit(d, n, attrib, e)) entries_.push_back(e);
    return !entries_.empty();
  }
  std::vector<std::string> names;
  if (!platform.disk().list(dir, names)) return false;
  for (const std::string& n : names)
    if (wildmatch(name, n) && platform.admit(dir, n, attrib, e)) entries_.push_back(e);
  std::sort(entries_.begin(), entries_.end(),
            [](const FindEntry& a, const FindEntry& b) { return a.name < b.name; });
  return !entries_.empty();
}

bool DirSearch::next() {
  if (pos_ + 1 >= entries_.size()) {
    pos_ = entries_.empty() ? 0 : entries_.size() - 1;
    return false;
  }
  ++pos_;
  return true;
}

// ---- File ----

namespace {
// 128 KiB: half the reads of 64 KiB, and the byte count of an article is
// checked from the buffer (not with a read of its own) twice as often.
constexpr std::size_t kLineBuffer = 1 << 17;
}  // namespace

File::~File() {
  close();
}

File::File(File&& other) noexcept {
  *this = std::move(other);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    disk_ = other.disk_;
    fd_ = other.fd_;
    write_at_ = other.write_at_;
    lbuf_ = std::move(other.lbuf_);
    base_offset_ = other.base_offset_;
    lpos_ = other.lpos_;
    llen_ = other.llen_;
    carry_ = std::move(other.carry_);
    failed_ = other.failed_;
    nul_as_blank_ = other.nul_as_blank_;
    other.fd_ = -1;
    other.lpos_ = other.llen_ = 0;
  }
  return *this;
}

bool File::open(Platform& platform, std::string_view path) {
  close();
  disk_ = &platform.disk();
  fd_ = disk_->open(platform.host_path(path), OpenMode::kRead);
  return fd_ >= 0;
}

bool File::open_temp(Disk& disk) {
  close();
  disk_ = &disk;
  fd_ = disk.open_temp();
  return fd_ >= 0;
}

bool File::fill() {
  if (!lbuf_) lbuf_ = std::make_unique_for_overwrite<char[]>(kLineBuffer);  // the reads fill it
  base_offset_ += static_cast<std::int64_t>(llen_);
  lpos_ = 0;
  llen_ = disk_->read_at(fd_, lbuf_.get(), kLineBuffer, base_offset_);
  if (llen_ < kLineBuffer && errno != EIO) failed_ = true;
  // Text holds no NUL: the board's text would end there. Read as a blank,
  // the rest of its line is kept.
  for (char* p = lbuf_.get();
       nul_as_blank_ && (p = static_cast<char*>(std::memchr(
                             p, '\0', static_cast<std::size_t>(lbuf_.get() + llen_ - p))));)
    *p++ = ' ';
  return llen_ > 0;
}

bool File::read_line_slow(std::size_t max, std::string_view& line) {
  if (fd_ < 0 || max == 0) return false;
  if (lpos_ == llen_ && !fill()) return false;
  // Mostly the whole line lies in the buffer and is handed out in place.
  std::size_t take = std::min(llen_ - lpos_, max);
  const char* from = lbuf_.get() + lpos_;
  if (const void* nl = std::memchr(from, '\n', take)) {
    take = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
    lpos_ += take;
    line = {from, take};
    return true;
  }
  if (take == max) {
    lpos_ += take;
    line = {from, take};
    return true;
  }
  // The line crosses the end of the buffer: pieced together.
  carry_.assign(from, take);
  lpos_ += take;
  while (carry_.size() < max && (lpos_ < llen_ || fill())) {
    from = lbuf_.get() + lpos_;
    take = std::min(llen_ - lpos_, max - carry_.size());
    const void* nl = std::memchr(from, '\n', take);
    if (nl != nullptr) take = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
    carry_.append(from, take);
    lpos_ += take;
    if (nl != nullptr) break;
  }
  line = carry_;
  return true;
}

std::size_t File::read_at(std::int64_t offset, void* buf, std::size_t n) {
  if (fd_ < 0) return 0;
  if (lbuf_ && offset >= base_offset_ &&
      offset + static_cast<std::int64_t>(n) <= base_offset_ + static_cast<std::int64_t>(llen_)) {
    std::memcpy(buf, lbuf_.get() + (offset - base_offset_), n);
    return n;
  }
  return disk_->read_at(fd_, buf, n, offset);
}

void File::seek(std::int64_t offset) {
  base_offset_ = offset;
  lpos_ = llen_ = 0;
}

bool File::stat(FileStat& st) {
  return fd_ >= 0 && disk_->stat(fd_, st);
}

bool File::write(const void* buf, std::size_t n) {
  if (fd_ < 0 || !disk_->write_at(fd_, buf, n, write_at_)) return false;
  write_at_ += static_cast<std::int64_t>(n);
  return true;
}

void File::close() {
  if (fd_ >= 0) disk_->close(fd_);
  fd_ = -1;
  write_at_ = 0;
  base_offset_ = 0;
  lpos_ = llen_ = 0;
  failed_ = false;
  nul_as_blank_ = true;
}

// ---- RandomFile ----

RandomFile::~RandomFile() {
  close();
}

RandomFile::RandomFile(RandomFile&& other) noexcept {
  *this = std::move(other);
}

RandomFile& RandomFile::operator=(RandomFile&& other) noexcept {
  if (this != &other) {
    close();
    disk_ = other.disk_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool RandomFile::open(Disk& disk, const std::string& host, bool writable) {
  close();
  disk_ = &disk;
  fd_ = disk.open(host, writable ? OpenMode::kReadWrite : OpenMode::kRead);
  return fd_ >= 0;
}

bool RandomFile::create(Disk& disk, const std::string& host) {
  close();
  disk_ = &disk;
  fd_ = disk.open(host, OpenMode::kCreate);
  return fd_ >= 0;
}

std::size_t RandomFile::read_at(std::int64_t offset, void* buf, std::size_t n) {
  return fd_ >= 0 ? disk_->read_at(fd_, buf, n, offset) : 0;
}

bool RandomFile::write_at(std::int64_t offset, const void* buf, std::size_t n) {
  return fd_ >= 0 && disk_->write_at(fd_, buf, n, offset);
}

bool RandomFile::write_at(std::int64_t offset, std::span<const iovec> pieces) {
  return fd_ >= 0 && disk_->write_at(fd_, pieces, offset);
}

std::int64_t RandomFile::size() {
  FileStat st;
  return fd_ >= 0 && disk_->stat(fd_, st) ? st.size : -1;
}

bool RandomFile::stat(FileStat& st) {
  return fd_ >= 0 && disk_->stat(fd_, st);
}

bool RandomFile::truncate(std::int64_t size) {
  return fd_ >= 0 && disk_->truncate(fd_, size);
}

bool RandomFile::lock(bool exclusive) {
  return fd_ >= 0 && disk_->lock(fd_, exclusive);
}

bool RandomFile::sync() {
  return fd_ >= 0 && disk_->sync(fd_);
}

bool RandomFile::close() {
  if (fd_ < 0) return true;
  const bool ok = disk_->close(fd_);
  fd_ = -1;
  return ok;
}

// ---- AppendFile ----

AppendFile::~AppendFile() {
  close();
}

void AppendFile::close() {
  if (fd_ >= 0) disk_->close(fd_);
  fd_ = -1;
}

bool AppendFile::open(Platform& platform, std::string_view path) {
  if (fd_ >= 0) return true;
  disk_ = &platform.disk();
  fd_ = disk_->open(platform.host_path(path), OpenMode::kAppend);
  if (fd_ < 0) return false;
  platform.note_maybe_made();
  return true;
}

bool AppendFile::append(Platform& platform, std::string_view path, std::string_view bytes) {
  return open(platform, path) && disk_->append(fd_, bytes.data(), bytes.size());
}

bool AppendFile::tail(Platform& platform, std::string_view path, std::size_t n, std::string& out) {
  out.clear();
  Disk& disk = platform.disk();
  int fd = fd_;
  if (fd < 0) {
    fd = disk.open(platform.host_path(path), OpenMode::kRead);
    if (fd < 0) return errno == ENOENT;
  }
  FileStat st;
  bool ok = disk.stat(fd, st);
  if (ok) {
    const auto size = static_cast<std::size_t>(st.size);
    out.resize(std::min(n, size));
    ok = disk.read_at(fd, out.data(), out.size(), static_cast<std::int64_t>(size - out.size())) ==
         out.size();
    if (!ok) out.clear();  // shorter than it said: changed under us (errno EIO)
  }
  if (fd != fd_) {
    const int err = errno;
    disk.close(fd);
    errno = err;
  }
  return ok;
}

std::int64_t AppendFile::size(Platform& platform, std::string_view path) {
  if (fd_ >= 0) {
    FileStat st;
    return disk_->stat(fd_, st) ? st.size : -1;
  }
  EntryInfo e;
  if (!platform.disk().info(platform.host_path(path), e, true)) return -1;
  return e.type == EntryType::kMissing ? 0 : static_cast<std::int64_t>(e.size);
}

bool AppendFile::truncate(Platform& platform, std::string_view path, std::int64_t size) {
  Disk& disk = platform.disk();
  const int fd = fd_ >= 0 ? fd_ : disk.open(platform.host_path(path), OpenMode::kReadWrite);
  if (fd < 0) return false;
  const bool ok = disk.truncate(fd, size);
  if (fd != fd_) {
    const int err = errno;
    disk.close(fd);
    errno = err;
  }
  return ok;
}

// ---- LockFile ----

LockFile::~LockFile() {
  if (fd_ >= 0) disk_->close(fd_);  // closing releases the lock
}

LockFile::Result LockFile::lock(Platform& platform, std::string_view path, long& holder) {
  holder = 0;
  Disk& disk = platform.disk();
  const int fd = disk.open(platform.host_path(path), OpenMode::kAppend);
  if (fd < 0) return kError;
  platform.note_maybe_made();
  if (!disk.lock(fd, true)) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char text[32] = {};
      disk.read_at(fd, text, sizeof text - 1, 0);
      holder = std::strtol(text, nullptr, 10);
    }
    disk.close(fd);
    errno = err;
    return err == EWOULDBLOCK ? kBusy : kError;
  }
  // Our id, for the message a second program prints. The lock holds all
  // the same when it cannot be written; only the id for others is missing.
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", process_id());
  if (disk.truncate(fd, 0)) disk.append(fd, text, static_cast<std::size_t>(n));
  disk_ = &disk;
  fd_ = fd;
  return kLocked;
}

// ---- Barrier ----

Barrier::~Barrier() {
  if (thread_.joinable()) thread_.join();
}

void Barrier::run(Work& w) {
  const auto start = std::chrono::steady_clock::now();
  Disk& disk = *w.disk;
  const auto fail = [&](const std::string& what) {
    w.ok = false;
    w.err = errno;
    w.failed = what;
  };
  // One call for the root's whole file system where it reaches the disk;
  // what lies on other file systems is synced on its own.
  bool whole = false;
  EntryInfo on_root;
  if (disk.info(w.root, on_root, true)) {
    const int fd = disk.open(w.root, OpenMode::kDirectory);
    if (fd >= 0) {
      ++w.calls;
      whole = disk.sync_all(fd);
      disk.close(fd);
    }
  }
  const auto elsewhere = [&](const std::string& host) {
    EntryInfo e;
    return !whole || !disk.info(host, e, true) || e.device != on_root.device;
  };
  // A file lies on the file system of its directory: each directory is
  // asked once (a base's three files share one).
  std::unordered_map<std::string, bool> dir_elsewhere;
  const auto file_elsewhere = [&](const std::string& host) {
    if (!whole) return true;
    const std::size_t slash = host.rfind('/');
    if (slash == std::string::npos) return elsewhere(host);
    const std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    const auto [it, added] = dir_elsewhere.try_emplace(dir, false);
    if (added) it->second = elsewhere(dir);
    return it->second;
  };
  for (const std::string& f : w.files) {
    if (!file_elsewhere(f)) continue;
    const int fd = disk.open(f, OpenMode::kRead);
    ++w.calls;
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed since: nothing of it to keep
      fail(f);
      break;
    }
    const bool ok = disk.sync(fd);
    const int err = errno;
    disk.close(fd);
    if (!ok) {
      errno = err;
      fail(f);
      break;
    }
  }
  for (const std::string& d : w.dirs) {
    if (!w.ok) break;
    if (!elsewhere(d)) continue;
    ++w.calls;
    if (!disk.sync_dir(d) && errno != ENOENT) fail(d);
  }
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  w.finished = true;
}

void Barrier::begin(Disk& disk, const std::string& root) {
  // One not waited for yet: its failure is this one's.
  std::string failed;
  const bool before = wait(failed);
  const int err = errno;
  ++count_;
  asked_ = 0;
  auto w = std::make_unique<Work>();
  if (!before) {
    w->ok = false;
    w->err = err;
    w->failed = failed;
  }
  w->disk = &disk;
  w->root = root;
  std::sort(files_.begin(), files_.end());
  files_.erase(std::unique(files_.begin(), files_.end()), files_.end());
  std::sort(dirs_.begin(), dirs_.end());
  dirs_.erase(std::unique(dirs_.begin(), dirs_.end()), dirs_.end());
  w->files = std::move(files_);
  w->dirs = std::move(dirs_);
  files_.clear();
  dirs_.clear();
  work_ = std::move(w);
  if (disk.syncs_in_background())
    thread_ = std::thread(run, std::ref(*work_));
  else
    run(*work_);
}

bool Barrier::done() {
  if (!work_) return true;
  if (!work_->finished) return false;
  return asked_++ >= work_->disk->barrier_lag();
}

bool Barrier::wait(std::string& failed) {
  if (!work_) return true;
  const auto start = std::chrono::steady_clock::now();
  if (thread_.joinable()) thread_.join();
  waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::unique_ptr<Work> w = std::move(work_);
  calls_ += w->calls;
  spent_ += w->seconds;
  if (w->ok) return true;
  failed = w->failed;
  errno = w->err;
  return false;
}

}  // namespace dosio
