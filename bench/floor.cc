// floor: the least I/O any tosser of an rnews feed has to do, as a yardstick.
//
//   floor [--sync] [--delete] SOURCEDIR OUTDIR
//
// Reads SOURCEDIR/*.bag in name order and appends every article, padded with
// zeros to whole 128-byte blocks, to OUTDIR/<first newsgroup> in one write.
// No message header, no index, nothing on the console unless something fails.
//
// --sync ends every 64 MiB of input, and the run, with a barrier as a
// tosser that survives power cuts needs one: one syncfs() of OUTDIR's file
// system (fsync of each file written where syncfs() may not reach the
// disk is the tosser's business, not the yardstick's). --delete then
// deletes each bag once a barrier covers it, and syncs SOURCEDIR.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kOpenFiles = 512;  // well inside the usual limit of 1024 descriptors
constexpr std::string_view kBatchMark = "#! rnews";
constexpr std::size_t kLargestArticle = std::size_t{64} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a file in large chunks and hands out lines and spans of bytes.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) { buf_.resize(1 << 20); }

  // Makes at least `n` bytes available unless the file ends first.
  // Returns false on a read error.
  bool want(std::size_t n) {
    if (end_ - pos_ >= n || eof_) return true;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < n) buf_.resize(std::max(n, buf_.size() * 2));
    while (end_ < n && !eof_) {
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) eof_ = true;
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }

  std::string_view available() const { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }
  bool at_end() const { return eof_ && pos_ == end_; }

  // The next line without its LF (the LF is consumed). False at the end of
  // the file or on a read error (then `error` is set).
  bool line(std::string_view& out, bool& error) {
    std::size_t scanned = 0;
    for (;;) {
      std::string_view a = available();
      std::size_t nl = a.find('\n', scanned);
      if (nl != std::string_view::npos) {
        out = a.substr(0, nl);
        consume(nl + 1);
        return true;
      }
      if (eof_) {
        if (a.empty()) return false;
        out = a;
        consume(a.size());
        return true;
      }
      scanned = a.size();
      if (!want(a.size() + 1)) {
        error = true;
        return false;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Output files by group, the least recently used closed when the cache is full.
class Outputs {
 public:
  explicit Outputs(fs::path dir) : dir_(std::move(dir)) {}

  int get(const std::string& group) {
    auto it = index_.find(group);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second.get();
    }
    if (lru_.size() >= kOpenFiles) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    fs::path path = dir_ / group;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "floor: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return -1;
    }
    lru_.emplace_front(group, Fd(fd));
    index_[group] = lru_.begin();
    return fd;
  }

 private:
  fs::path dir_;
  std::list<std::pair<std::string, Fd>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Fd>>::iterator> index_;
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The first group of the Newsgroups header; "junk" when there is none or it
// cannot be a file name.
std::string first_group(std::string_view article) {
  std::size_t pos = 0;
  while (pos < article.size()) {
    std::size_t nl = article.find('\n', pos);
    std::string_view line =
        article.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || line == "\r") break;  // end of the header
    if (starts_with_nocase(line, "newsgroups:")) {
      std::string_view v = line.substr(11);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      std::size_t end = v.find_first_of(", \t\r");
      std::string g(v.substr(0, end));
      if (g.empty() || g == "." || g == ".." || g.find('/') != std::string::npos ||
          g.find('\0') != std::string::npos)
        return "junk";
      return g;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "junk";
}

bool write_padded(int fd, std::string_view article) {
  static const char zeros[kBlock] = {};
  std::size_t pad = (kBlock - article.size() % kBlock) % kBlock;
  iovec iov[2] = {{const_cast<char*>(article.data()), article.size()},
                  {const_cast<char*>(zeros), pad}};
  std::size_t total = article.size() + pad;
  ssize_t n = ::writev(fd, iov, pad ? 2 : 1);
  // A regular file takes the whole write or fails; anything short is an error.
  return n >= 0 && static_cast<std::size_t>(n) == total;
}

// Parses the value of a "#! rnews N" line; false when it carries no count.
bool batch_count(std::string_view line, std::size_t& count) {
  std::string_view v = line.substr(kBatchMark.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  auto r = std::from_chars(v.data(), v.data() + v.size(), count);
  return r.ec == std::errc() && r.ptr != v.data();
}

constexpr std::size_t kUnitBytes = std::size_t{64} << 20;

struct Barriers {
  bool sync = false, remove = false;
  int out_dir = -1;
  std::string source;
  std::size_t since = 0;       // input bytes since the last barrier
  std::vector<fs::path> done;  // bags finished since the last barrier
  bool run() {
    if (!sync) return true;
    since = 0;
    if (::syncfs(out_dir) != 0) {
      std::fprintf(stderr, "floor: syncfs: %s\n", std::strerror(errno));
      return false;
    }
    if (!remove || done.empty()) return true;
    for (const fs::path& bag : done) {
      if (::unlink(bag.c_str()) != 0) {
        std::fprintf(stderr, "floor: cannot delete %s: %s\n", bag.c_str(), std::strerror(errno));
        return false;
      }
    }
    done.clear();
    const int dir = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok)
      std::fprintf(stderr, "floor: cannot sync %s: %s\n", source.c_str(), std::strerror(errno));
    return ok;
  }
};

bool toss_bag(const fs::path& bag, Outputs& outputs, Barriers& barriers) {
  Fd in(::open(bag.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::fprintf(stderr, "floor: cannot open %s: %s\n", bag.c_str(), std::strerror(errno));
    return false;
  }
  Reader reader(in.get());
  std::string_view line;
  bool error = false;
  std::string article;  // only for batches without a byte count
  while (reader.line(line, error)) {
    if (!line.starts_with(kBatchMark)) {
      std::fprintf(stderr, "floor: %s: skipping a line outside any article\n", bag.c_str());
      continue;
    }
    std::size_t count = 0;
    std::string_view text;
    bool in_buffer = true;
    if (batch_count(line, count)) {
      if (count > kLargestArticle) {
        std::fprintf(stderr, "floor: %s: article of %zu bytes is beyond reason\n", bag.c_str(),
                     count);
        return false;
      }
      if (!reader.want(count)) {
        error = true;
        break;
      }
      text = reader.available();
      if (text.size() < count) {
        std::fprintf(stderr, "floor: %s: last article cut short\n", bag.c_str());
      } else {
        text = text.substr(0, count);
      }
    } else {
      // No count: the article runs to the next batch line.
      article.clear();
      for (;;) {
        if (!reader.want(kBatchMark.size())) {
          error = true;
          break;
        }
        if (reader.at_end() || reader.available().starts_with(kBatchMark)) break;
        std::string_view l;
        if (!reader.line(l, error)) break;
        article += l;
        article += '\n';
      }
      if (error) break;
      text = article;
      in_buffer = false;
    }
    std::string group = first_group(text);
    int fd = outputs.get(group);
    if (fd < 0) return false;
    if (!write_padded(fd, text)) {
      std::fprintf(stderr, "floor: write error on %s: %s\n", group.c_str(), std::strerror(errno));
      return false;
    }
    if (in_buffer) reader.consume(text.size());
    barriers.since += text.size();
    if (barriers.sync && barriers.since >= kUnitBytes && !barriers.run()) return false;
  }
  if (error) {
    std::fprintf(stderr, "floor: read error on %s: %s\n", bag.c_str(), std::strerror(errno));
    return false;
  }
  if (barriers.remove) barriers.done.push_back(bag);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Barriers barriers;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string_view a = argv[first];
    if (a == "--sync") {
      barriers.sync = true;
    } else if (a == "--delete") {
      barriers.remove = true;
    } else {
      first = argc;  // a usage error
    }
  }
  if (argc - first != 2 || (barriers.remove && !barriers.sync)) {
    std::fputs("usage: floor [--sync [--delete]] SOURCEDIR OUTDIR\n", stderr);
    return 2;
  }
  argv += first - 1;
  barriers.source = argv[1];
  std::error_code ec;
  std::vector<fs::path> bags;
  for (const auto& e : fs::directory_iterator(argv[1], ec)) {
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".bag" && e.is_regular_file()) bags.push_back(e.path());
  }
  if (ec) {
    std::fprintf(stderr, "floor: cannot read %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::sort(bags.begin(), bags.end());
  fs::create_directories(argv[2], ec);
  if (ec) {
    std::fprintf(stderr, "floor: cannot create %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  Fd out_dir(::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  barriers.out_dir = out_dir.get();
  if (barriers.sync && out_dir.get() < 0) {
    std::fprintf(stderr, "floor: cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  Outputs outputs{fs::path(argv[2])};
  for (const fs::path& bag : bags)
    if (!toss_bag(bag, outputs, barriers)) return 1;
  return barriers.run() ? 0 : 1;
}
