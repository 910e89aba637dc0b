// POSIX back end of the platform layer.
#include "dosio/dosio.h"
#include "dosio/posix_io.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace dosio {
namespace {

// The write shim of dosio::testing: 0 when off.
long g_fail_countdown = 0;
int g_fail_errno = 0;
long g_kill_countdown = 0;
long g_writes = 0;

}  // namespace

bool detail::injected_failure() {
  ++g_writes;
  if (g_kill_countdown > 0 && --g_kill_countdown == 0) ::_exit(137);
  if (g_fail_countdown > 0 && --g_fail_countdown == 0) {
    errno = g_fail_errno;
    return true;
  }
  return false;
}

namespace {

using detail::injected_failure;

std::string g_root;  // the message base root as given, without trailing '/'

// The cache of the tree below the root, under the tosser's one rule: what
// was learned there stays true until this program removes something there
// (g_generation then moves on, and every cache built on the tree, here and
// above, starts afresh). Directory listings, read to find names without
// regard to case, are kept within one article only (forget_listings), so
// what others make between articles is seen.
std::uint64_t g_generation = 0;
// Paths below the root that name existing entries, with their host paths
// (empty when it is the path itself): tossing looks the same few paths up
// for every article. Enough for the
// paths of a few thousand bases; the table starts afresh when full, which
// keeps the memory of a feed of many groups bounded.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
std::unordered_map<std::string, std::string, Hash, std::equal_to<>> g_resolved;
constexpr std::size_t kResolvedMax = 6144;
// The last path looked up: an article asks for its base's path twice.
std::string g_last_path, g_last_host;
std::unordered_map<std::string, std::vector<std::string>> g_listings;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// Length of the part of `path` that precedes the root's last component, when
// `path` lies at or below the root; npos otherwise.
std::size_t zone_start(std::string_view path) {
  if (g_root.empty()) return std::string_view::npos;
  if (path.size() < g_root.size()) return std::string_view::npos;
  if (!same_name(path.substr(0, g_root.size()), g_root)) return std::string_view::npos;
  if (path.size() > g_root.size() && path[g_root.size()] != '/') return std::string_view::npos;
  const std::size_t slash = g_root.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void drop_listings() {
  if (!g_listings.empty()) g_listings.clear();
}

// Keeps the listings read in this article true once this program has made
// the entry `host`: its name joins its directory's listing, and a directory
// made just now is listed empty. Read again, they would show the same (what
// others make meanwhile is seen from the next article on, as ever). A new
// base would otherwise read its directory twice, a new directory once more.
void note_made(const std::string& host, bool directory) {
  const std::size_t slash = host.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : (slash == 0 ? "/" : host.substr(0, slash));
  if (const auto it = g_listings.find(dir); it != g_listings.end())
    it->second.push_back(slash == std::string::npos ? host : host.substr(slash + 1));
  if (directory) g_listings.insert_or_assign(host, std::vector<std::string>{".", ".."});
}

void forget_resolved() {
  drop_listings();
  g_resolved.clear();
  g_last_path.clear();
  g_last_host.clear();
}

// The name of the entry in `dir` that equals `name` without regard to case:
// the exact name when it exists, else the first such entry in byte order,
// else `name` itself (for creation).
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// Reads the names in `dir` and keeps them until forget_listings().
const std::vector<std::string>& read_listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return g_listings.emplace(dir, std::move(names)).first->second;
}

std::string resolve_name(const std::string& dir, const std::string& name, bool* found = nullptr) {
  if (found != nullptr) *found = true;
  const auto listed = g_listings.find(dir);
  if (listed == g_listings.end() && exists(join(dir, name))) return name;
  std::string_view best;
  for (const std::string& n : listed != g_listings.end() ? listed->second : read_listing(dir)) {
    if (n == name) return name;
    if (same_name(n, name) && (best.empty() || n < best)) best = n;
  }
  if (!best.empty()) return std::string(best);
  if (found != nullptr) *found = false;
  return name;
}

// The host path of `path` when it was resolved before, or nullptr.
const std::string* known_host(std::string_view path) {
  if (!g_last_path.empty() && path == g_last_path) return &g_last_host;
  const auto it = g_resolved.find(path);
  if (it == g_resolved.end()) return nullptr;
  g_last_path = path;
  g_last_host = it->second.empty() ? it->first : it->second;
  return &g_last_host;
}

// The host path of `path`, which lies in the zone that begins at `start`.
std::string resolve_zone(std::string_view path, std::size_t start) {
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
    if (g_resolved.size() >= kResolvedMax) forget_resolved();
    // Mostly the host path is the path itself: then it is not kept twice.
    g_resolved.emplace(key, result == key ? std::string() : result);
  }
  return result;
}

struct Split {
  std::string dir;  // host directory ("" for the current one)
  std::string last;
  bool in_zone;
};

Split split_pattern(std::string_view pattern) {
  Split s;
  const std::size_t slash = pattern.rfind('/');
  std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (slash != std::string_view::npos) {
    std::string_view dir = pattern.substr(0, slash);
    s.dir = dir.empty() ? std::string("/") : host_path(dir);
  }
  s.in_zone = zone_start(pattern) != std::string_view::npos;
  s.last = s.in_zone && !has_wildcard(last) ? cut83(last) : std::string(last);
  return s;
}

// Fills `entry` for `name` in `dir` and tells whether the attribute filter lets it through.
bool admit(const std::string& dir, const std::string& name, int attrib, FindEntry& entry) {
  struct stat st;
  const std::string full = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
  if (::stat(full.c_str(), &st) != 0) return false;
  int a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= kReadOnly;
  if (!name.empty() && name[0] == '.') a |= kHidden;
  if (S_ISDIR(st.st_mode)) {
    if ((attrib & kDirectory) == 0) return false;
    a |= kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    // A hidden file shows only to a search that asks for hidden entries or directories.
    if ((a & kHidden) && (attrib & (kHidden | kDirectory)) == 0) return false;
  } else {
    if ((attrib & kSystem) == 0) return false;
    a |= kSystem;
  }
  entry.name = name;
  entry.attrib = a;
  entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  entry.dev = static_cast<std::uint64_t>(st.st_dev);
  entry.ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace

void set_dos_root(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  g_root = root;
  forget_resolved();
  ++g_generation;
}

std::uint64_t fs_generation() {
  return g_generation;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int max_open_files() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  if (lim.rlim_cur < lim.rlim_max && lim.rlim_cur < 4096) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 4096) return 4096;
  return static_cast<int>(lim.rlim_cur);
}

std::string cut83(std::string_view name) {
  if (name == "." || name == "..") return std::string(name);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name.substr(0, 8));
  std::string out(name.substr(0, std::min<std::size_t>(dot, 8)));
  out += '.';
  out += name.substr(dot + 1, 3);
  return out;
}

std::string host_path(std::string_view path) {
  std::string host;
  host_path(path, host);
  return host;
}

void host_path(std::string_view path, std::string& host) {
  const std::size_t start = zone_start(path);
  if (start == std::string_view::npos)
    host.assign(path);
  else if (const std::string* known = known_host(path))
    host = *known;
  else
    host = resolve_zone(path, start);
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

bool DirSearch::first(std::string_view pattern, int attrib) {
  entries_.clear();
  pos_ = 0;
  const Split s = split_pattern(pattern);
  if (s.last.empty()) return false;
  FindEntry e;
  if (!has_wildcard(s.last)) {
    std::string dir = s.dir, name = s.last;
    if (s.in_zone) {
      // One resolution of the whole path, mostly from the table of known ones.
      const std::string full = host_path(pattern);
      const std::size_t slash = full.rfind('/');
      dir = slash == std::string::npos ? std::string() : (slash == 0 ? "/" : full.substr(0, slash));
      name = slash == std::string::npos ? full : full.substr(slash + 1);
    }
    if (admit(dir, name, attrib, e)) entries_.push_back(e);
    return !entries_.empty();
  }
  DIR* d = ::opendir(s.dir.empty() ? "." : s.dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (wildmatch(s.last, n) && admit(s.dir, std::string(n), attrib, e)) entries_.push_back(e);
  }
  ::closedir(d);
  std::sort(entries_.begin(), entries_.end(),
            [](const FindEntry& a, const FindEntry& b) { return a.name < b.name; });
  return !entries_.empty();
}

bool stat_entry(std::string_view path, FindEntry& entry) {
  const std::string full = host_path(path);
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) return admit("", full, kDirectory | kSystem | kHidden, entry);
  return admit(slash == 0 ? "/" : full.substr(0, slash), full.substr(slash + 1),
               kDirectory | kSystem | kHidden, entry);
}

bool DirSearch::next() {
  if (pos_ + 1 >= entries_.size()) {
    pos_ = entries_.empty() ? 0 : entries_.size() - 1;
    return false;
  }
  ++pos_;
  return true;
}

void forget_listings() {
  drop_listings();
}

int make_dir(std::string_view path) {
  if (injected_failure()) return -1;
  const std::string host = host_path(path);
  const int rc = ::mkdir(host.c_str(), 0777) == 0 ? 0 : -1;
  if (rc == 0)
    note_made(host, true);
  else
    drop_listings();  // someone else's entry may stand there
  return rc;
}

int remove_file(std::string_view path) {
  ++g_generation;
  const std::string host = host_path(path);
  if (zone_start(path) != std::string_view::npos) forget_resolved();
  const int rc = ::unlink(host.c_str()) == 0 ? 0 : -1;
  drop_listings();
  return rc;
}

// ---- File ----

File::~File() {
  close();
}

File::File(File&& other) noexcept {
  *this = std::move(other);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    f_ = other.f_;
    lbuf_ = std::move(other.lbuf_);
    lpos_ = other.lpos_;
    llen_ = other.llen_;
    nul_at_ = other.nul_at_;
    carry_ = std::move(other.carry_);
    other.f_ = nullptr;
    other.lpos_ = other.llen_ = 0;
  }
  return *this;
}

bool File::open(std::string_view path, const char* mode) {
  close();
  if (mode[0] == 'w' && injected_failure()) return false;
  const std::string host = host_path(path);
  f_ = std::fopen(host.c_str(), mode);
  if (mode[0] != 'r') {  // may have made the file
    if (f_ != nullptr)
      note_made(host, false);
    else
      drop_listings();
  }
  return f_ != nullptr;
}

bool File::open_temp() {
  close();
  f_ = std::tmpfile();
  return f_ != nullptr;
}

namespace {
// 128 KiB: half the reads of 64 KiB, and the byte count of an article is
// checked from the buffer (not with a read of its own) twice as often.
constexpr std::size_t kLineBuffer = 1 << 17;
}  // namespace

bool File::fill() {
  if (!lbuf_) {
    lbuf_ = std::make_unique_for_overwrite<char[]>(kLineBuffer);  // no zeroing: fread fills it
    std::setvbuf(f_, nullptr, _IONBF, 0);                         // the line buffer is the only one
  }
  base_offset_ += static_cast<std::int64_t>(llen_);
  lpos_ = 0;
  llen_ = std::fread(lbuf_.get(), 1, kLineBuffer, f_);
  nul_at_ = next_nul(0);
  return llen_ > 0;
}

std::size_t File::next_nul(std::size_t from) const {
  const void* nul = std::memchr(lbuf_.get() + from, '\0', llen_ - from);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - lbuf_.get()) : llen_;
}

bool File::read_text_line_slow(std::size_t max, std::string_view& text) {
  if (f_ == nullptr || max == 0) return false;
  if (lpos_ == llen_ && !fill()) return false;
  const std::size_t start = lpos_;
  text = read_line(max);
  if (text.empty()) return false;
  if (text.data() != lbuf_.get() + start) {  // a line pieced together in carry_
    text = text.substr(0, text.find('\0'));
    return true;
  }
  const std::size_t end = start + text.size();
  if (nul_at_ < start) nul_at_ = next_nul(start);
  if (nul_at_ < end) {
    text = text.substr(0, nul_at_ - start);
    nul_at_ = next_nul(end);
  }
  return true;
}

std::string_view File::read_line(std::size_t max) {
  if (f_ == nullptr || max == 0) return {};
  if (lpos_ == llen_ && !fill()) return {};
  // Mostly the whole line lies in the buffer and is handed out in place.
  std::size_t take = std::min(llen_ - lpos_, max);
  const char* from = lbuf_.get() + lpos_;
  if (const void* nl = std::memchr(from, '\n', take)) {
    take = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
    lpos_ += take;
    return {from, take};
  }
  if (take == max) {
    lpos_ += take;
    return {from, take};
  }
  carry_.resize(max);
  const std::size_t n = read_line(carry_.data(), max + 1);
  return {carry_.data(), n};
}

std::size_t File::read_line(char* buf, std::size_t cap) {
  if (f_ == nullptr || cap == 0) return 0;
  std::size_t n = 0;
  while (n + 1 < cap) {
    if (lpos_ == llen_ && !fill()) break;
    const char* from = lbuf_.get() + lpos_;
    std::size_t take = std::min(llen_ - lpos_, cap - 1 - n);
    const void* nl = std::memchr(from, '\n', take);
    if (nl != nullptr) take = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
    std::memcpy(buf + n, from, take);
    n += take;
    lpos_ += take;
    if (nl != nullptr) break;
  }
  buf[n] = '\0';
  return n;
}

std::int64_t File::size() {
  struct stat st;
  if (f_ == nullptr || std::fflush(f_) != 0 || ::fstat(::fileno(f_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::size_t File::read(void* buf, std::size_t n) {
  return f_ ? std::fread(buf, 1, n, f_) : 0;
}

std::size_t File::read_at(std::int64_t offset, void* buf, std::size_t n) {
  if (f_ == nullptr) return 0;
  if (lbuf_ && offset >= base_offset_ &&
      offset + static_cast<std::int64_t>(n) <= base_offset_ + static_cast<std::int64_t>(llen_)) {
    std::memcpy(buf, lbuf_.get() + (offset - base_offset_), n);
    return n;
  }
  std::size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    const ssize_t r = ::pread(::fileno(f_), p + got, n - got,
                              static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

namespace {
void fill_stat(const struct stat& st, FileStat& out) {
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
}
}  // namespace

bool File::stat(FileStat& out) {
  struct stat st;
  if (f_ == nullptr || ::fstat(::fileno(f_), &st) != 0) return false;
  fill_stat(st, out);
  return true;
}

bool File::write(const void* buf, std::size_t n) {
  if (injected_failure()) return false;
  return f_ != nullptr && std::fwrite(buf, 1, n, f_) == n;
}

bool File::seek(std::int64_t offset, int whence) {
  if (f_ == nullptr) return false;
  if (whence == SEEK_CUR) offset -= static_cast<std::int64_t>(llen_ - lpos_);
  lpos_ = llen_ = 0;
  const bool ok = ::fseeko(f_, static_cast<off_t>(offset), whence) == 0;
  const off_t at = ::ftello(f_);
  base_offset_ = at < 0 ? 0 : static_cast<std::int64_t>(at);
  return ok;
}

std::int64_t File::tell() {
  return f_ ? static_cast<std::int64_t>(::ftello(f_)) : -1;
}

bool File::truncate(std::int64_t size) {
  if (f_ == nullptr || std::fflush(f_) != 0) return false;
  return ::ftruncate(::fileno(f_), static_cast<off_t>(size)) == 0;
}

bool File::flush() {
  return f_ != nullptr && std::fflush(f_) == 0;
}

void File::discard() {
  if (f_ != nullptr) ::__fpurge(f_);
}

bool File::error() const {
  return f_ != nullptr && std::ferror(f_) != 0;
}

bool File::close() {
  lpos_ = llen_ = 0;
  base_offset_ = 0;
  if (f_ == nullptr) return true;
  const bool ok = std::fclose(f_) == 0;
  f_ = nullptr;
  return ok;
}

// ---- RandomFile ----

namespace {
std::int64_t page_size() {
  static const std::int64_t size = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  return size;
}
}  // namespace

RandomFile::~RandomFile() {
  close();
}

RandomFile::RandomFile(RandomFile&& other) noexcept {
  *this = std::move(other);
}

RandomFile& RandomFile::operator=(RandomFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    map_ = other.map_;
    map_offset_ = other.map_offset_;
    other.fd_ = -1;
    other.map_ = nullptr;
  }
  return *this;
}

bool RandomFile::open(std::string_view path) {
  close();
  fd_ = ::open(host_path(path).c_str(), O_RDWR | O_CLOEXEC);
  return fd_ >= 0;
}

std::size_t detail::pread_full(int fd, void* buf, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    const ssize_t r =
        ::pread(fd, p + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // past the end: the file is shorter
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool detail::pwrite_full(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;  // a write that stores nothing: the disk is full
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return true;
}

std::size_t RandomFile::read_at(std::int64_t offset, void* buf, std::size_t n) {
  return fd_ >= 0 ? detail::pread_full(fd_, buf, n, offset) : 0;
}

bool RandomFile::write_at(std::int64_t offset, const void* buf, std::size_t n) {
  if (fd_ < 0 || injected_failure()) return false;
  return detail::pwrite_full(fd_, buf, n, offset);
}

std::int64_t RandomFile::size() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool RandomFile::stat(FileStat& out) {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  fill_stat(st, out);
  return true;
}

bool RandomFile::read_mapped(std::int64_t offset, void* buf, std::size_t n) const {
  if (map_ == nullptr || offset < map_offset_ ||
      offset + static_cast<std::int64_t>(n) > map_offset_ + page_size())
    return false;
  std::memcpy(buf, map_ + (offset - map_offset_), n);
  return true;
}

bool RandomFile::truncate(std::int64_t size) {
  return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool RandomFile::write_mapped(std::int64_t offset, const void* buf, std::size_t n,
                              std::int64_t length) {
  const std::int64_t page = page_size();
  const std::int64_t start = offset - offset % page;
  const auto end = offset + static_cast<std::int64_t>(n);
  // A mapped byte past the end of the file would not reach it, and the page
  // must exist in the file to be mapped at all.
  if (fd_ < 0 || offset < 0 || end > length || end > start + page) return false;
  if (map_ == nullptr || map_offset_ != start) {
    unmap();
    void* m = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd_, static_cast<off_t>(start));
    if (m == MAP_FAILED) return false;
    map_ = static_cast<char*>(m);
    map_offset_ = start;
  }
  std::memcpy(map_ + (offset - start), buf, n);
  return true;
}

void RandomFile::unmap() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(page_size()));
  map_ = nullptr;
}

bool RandomFile::close() {
  unmap();
  if (fd_ < 0) return true;
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

// ---- Console ----

int getkey() {
  std::fflush(stdout);
  unsigned char c = 0;
  termios old_mode;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &old_mode) != 0) return EOF;
  termios raw = old_mode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  const ssize_t got = ::read(STDIN_FILENO, &c, 1);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
  return got == 1 ? c : EOF;
}

namespace detail {
volatile std::sig_atomic_t g_break = 0;
}
namespace {
extern "C" void on_break(int) {
  detail::g_break = 1;
}
}  // namespace

void install_break_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_break;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

// ---- Odds and ends ----

bool stat_path(std::string_view path, FileStat& out) {
  struct stat st;
  if (::stat(host_path(path).c_str(), &st) != 0) return false;
  fill_stat(st, out);
  return true;
}

bool is_readable_dir(std::string_view path) {
  DIR* d = ::opendir(std::string(path.empty() ? "." : path).c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::append(std::string_view path, std::string_view bytes) {
  if (injected_failure()) return false;
  if (fd_ < 0) {
    fd_ = ::open(host_path(path).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    drop_listings();  // may have made the file
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;  // a write that stores nothing: the disk is full
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool AppendFile::tail(std::string_view path, std::size_t n, std::string& out) {
  out.clear();
  int fd = fd_;
  if (fd < 0) {
    fd = ::open(host_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    const auto size = static_cast<std::size_t>(st.st_size);
    out.resize(std::min(n, size));
    const ssize_t r = ::pread(fd, out.data(), out.size(), static_cast<off_t>(size - out.size()));
    ok = r == static_cast<ssize_t>(out.size());
    if (!ok) {
      if (r >= 0) errno = EIO;  // shorter than it said: changed under us
      out.clear();
    }
  }
  if (fd != fd_) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return ok;
}

std::string program_dir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

Module::~Module() {
  // Left loaded: what it set up may live until the program ends.
}

bool Module::open(const std::string& path, std::string& error) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error = e != nullptr ? e : "cannot be loaded";
    return false;
  }
  return true;
}

void* Module::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void sync_all() {
  ::sync();
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

LockFile::Result LockFile::lock(std::string_view path, long& holder) {
  holder = 0;
  const int fd = ::open(host_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kError;
  drop_listings();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      if (n > 0) holder = std::strtol(text, nullptr, 10);
    }
    ::close(fd);
    errno = err;
    return err == EWOULDBLOCK ? kBusy : kError;
  }
  // Our id, for the message a second program prints.
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(n), 0) != n) {
    // The lock holds all the same; only the id for others is missing.
  }
  fd_ = fd;
  return kLocked;
}

namespace testing {
void fail_nth_write(long nth, int err) {
  g_fail_countdown = nth;
  g_fail_errno = err;
  g_writes = 0;
}

void kill_at_nth_write(long nth) {
  g_kill_countdown = nth;
  g_writes = 0;
}

long writes() {
  return g_writes;
}
}  // namespace testing

}  // namespace dosio
