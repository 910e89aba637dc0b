// POSIX back end of the platform layer.
#include "dosio/dosio.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace dosio {
namespace {

std::string g_root;  // the message base root as given, without trailing '/'

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// Length of the part of `path` that precedes the root's last component, when
// `path` lies at or below the root; npos otherwise.
std::size_t zone_start(std::string_view path) {
  if (g_root.empty()) return std::string_view::npos;
  if (path.size() < g_root.size()) return std::string_view::npos;
  if (!iequals(path.substr(0, g_root.size()), g_root)) return std::string_view::npos;
  if (path.size() > g_root.size() && path[g_root.size()] != '/') return std::string_view::npos;
  const std::size_t slash = g_root.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The name of the entry in `dir` that equals `name` without regard to case:
// the exact name when it exists, else the first such entry in byte order,
// else `name` itself (for creation).
std::string resolve_name(const std::string& dir, const std::string& name) {
  const std::string base = dir.empty() ? std::string() : dir + "/";
  if (exists(base + name)) return name;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return name;
  std::string best;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (iequals(n, name) && (best.empty() || n < best)) best = n;
  }
  ::closedir(d);
  return best.empty() ? name : best;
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
  return true;
}

}  // namespace

void set_dos_root(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  g_root = root;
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
  const std::size_t start = zone_start(path);
  if (start == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, start));
  if (!out.empty() && out.back() == '/' && out.size() > 1) out.pop_back();
  std::string_view rest = path.substr(start);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty()) continue;  // "a//b" names "a/b"
    const std::string name = resolve_name(out, cut83(comp));
    out = out.empty() ? name : (out == "/" ? "/" + name : out + "/" + name);
  }
  return out;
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
    const std::string name = s.in_zone ? resolve_name(s.dir, s.last) : s.last;
    if (admit(s.dir, name, attrib, e)) entries_.push_back(e);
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

bool DirSearch::next() {
  if (pos_ + 1 >= entries_.size()) {
    pos_ = entries_.empty() ? 0 : entries_.size() - 1;
    return false;
  }
  ++pos_;
  return true;
}

int make_dir(std::string_view path) {
  return ::mkdir(host_path(path).c_str(), 0777) == 0 ? 0 : -1;
}

int remove_file(std::string_view path) {
  return ::unlink(host_path(path).c_str()) == 0 ? 0 : -1;
}

// ---- File ----

File::~File() {
  close();
}

File::File(File&& other) noexcept : f_(other.f_) {
  other.f_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    f_ = other.f_;
    other.f_ = nullptr;
  }
  return *this;
}

bool File::open(std::string_view path, const char* mode) {
  close();
  f_ = std::fopen(host_path(path).c_str(), mode);
  return f_ != nullptr;
}

std::size_t File::read_line(char* buf, std::size_t cap) {
  if (f_ == nullptr || cap == 0) return 0;
  std::size_t n = 0;
  while (n + 1 < cap) {
    const int c = getc_unlocked(f_);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

std::size_t File::read(void* buf, std::size_t n) {
  return f_ ? std::fread(buf, 1, n, f_) : 0;
}

int File::getc() {
  return f_ ? std::fgetc(f_) : EOF;
}

bool File::write(const void* buf, std::size_t n) {
  return f_ != nullptr && std::fwrite(buf, 1, n, f_) == n;
}

bool File::seek(std::int64_t offset, int whence) {
  return f_ != nullptr && ::fseeko(f_, static_cast<off_t>(offset), whence) == 0;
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

bool File::eof() const {
  return f_ == nullptr || std::feof(f_) != 0;
}

bool File::error() const {
  return f_ != nullptr && std::ferror(f_) != 0;
}

bool File::close() {
  if (f_ == nullptr) return true;
  const bool ok = std::fclose(f_) == 0;
  f_ = nullptr;
  return ok;
}

// ---- Console ----

int getkey() {
  std::fflush(stdout);
  unsigned char c = 0;
  if (::isatty(STDIN_FILENO)) {
    termios old_mode;
    if (::tcgetattr(STDIN_FILENO, &old_mode) == 0) {
      termios raw = old_mode;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      const ssize_t got = ::read(STDIN_FILENO, &c, 1);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
      return got == 1 ? c : EOF;
    }
  }
  const ssize_t got = ::read(STDIN_FILENO, &c, 1);
  return got == 1 ? c : EOF;
}

namespace {
volatile std::sig_atomic_t g_break = 0;
extern "C" void on_break(int) {
  g_break = 1;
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
}

bool break_requested() {
  return g_break != 0;
}

}  // namespace dosio
