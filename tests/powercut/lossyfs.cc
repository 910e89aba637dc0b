// lossyfs: a pass-through FUSE file system over a backing directory that
// can lose power, for the power-cut test.
//
//   lossyfs [--cut-at N] [--seed S] [--notify FD] BACKING MOUNTPOINT
//
// What a process writes is in the backing files at once (it reads back what
// it wrote), but it is durable only once that file is fsynced (fsync or
// fdatasync on any descriptor of it). Until then the file system keeps, for
// every file changed since it was last durable, its durable length and each
// 4 KiB page a write or truncate changed, as the page was. Directory
// operations (create, mkdir, unlink, rmdir, rename, link) are durable at
// once; so are times and modes. A directory fsync is accepted; syncfs never
// reaches a FUSE file system, so only the files' own fsyncs count.
//
// The power is cut at the Nth changing operation (--cut-at: that one fails
// already), or when "cut SEED" is written to the control file /.lossyfs.
// Then every page that is not durable goes back to what it was when its
// file was last durable, and the length too: all of them with seed 0, else
// a part chosen page by page by a generator seeded with the seed (--seed for
// --cut-at), as a kernel that wrote some pages back in no order would leave
// them. From then on every change fails with EIO, until the file system is
// unmounted: mounting it again over the same directory is the power coming
// back. Reading /.lossyfs tells the count of changes and syncs.
//
// With --notify, "ready" is written to FD once mounted and "cut N" when the
// power is cut (N: the changing operation it struck, 0 from the control
// file), so that a test waits for a condition, never for time.
//
// The loop is single-threaded: no two operations run at once, so the undo
// records need no lock.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t kPage = 4096;
constexpr std::string_view kControl = "/.lossyfs";
// The file handle of the control file; real ones are descriptors.
constexpr std::uint64_t kControlHandle = ~std::uint64_t{0};

// What a file held when it was last durable: its length and the pages
// changed since, as they were. `fd` is a descriptor of its own to the file
// (renames and unlinks do not lose it).
struct Undo {
  int fd = -1;
  std::int64_t size = 0;
  std::map<std::int64_t, std::string> pages;
};

struct State {
  int backing = -1;  // the backing directory
  int notify = -1;
  long cut_at = 0;  // 0: only the control file cuts
  std::uint64_t seed = 0;
  long changes = 0, syncs = 0;
  long struck = -1;  // the change the power cut struck (0: the control file)
  bool off = false;
  bool faults = false;  // something of its own failed: the exit status says so
  // Files with changes not yet durable, in the order they became so (that
  // order, unlike inode numbers, is the same when a run is replayed).
  std::map<long, Undo> undo;
  std::map<std::pair<dev_t, ino_t>, long> by_inode;
};

State& state() {
  return *static_cast<State*>(fuse_get_context()->private_data);
}

// A failure of the file system itself, not of what it was asked: a test
// must not pass on it, so it is printed and makes the exit status 1.
void fault(State& s, const std::string& what) {
  std::fprintf(stderr, "lossyfs: %s: %s\n", what.c_str(), std::strerror(errno));
  s.faults = true;
}

void tell(State& s, const std::string& line) {
  if (s.notify < 0) return;
  const std::string text = line + "\n";
  if (::write(s.notify, text.data(), text.size()) < 0) fault(s, "cannot tell the test " + line);
}

// A path of the mount as a path relative to the backing directory.
const char* rel(const char* path) {
  return path[1] != '\0' ? path + 1 : ".";
}

bool write_all(int fd, const char* data, std::size_t n, std::int64_t offset) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return true;
}

// Drops what is not durable (see the header comment).
void cut(State& s, std::uint64_t seed, long struck) {
  std::mt19937_64 random(seed);
  const auto kept = [&] { return seed != 0 && (random() & 1) != 0; };
  for (auto& [order, u] : s.undo) {
    struct stat st;
    if (::fstat(u.fd, &st) != 0) {
      fault(s, "cannot read the length of a file to cut");
      continue;
    }
    // The length reached the disk, or not; so did each page.
    const std::int64_t size = kept() ? st.st_size : u.size;
    for (const auto& [page, bytes] : u.pages) {
      if (page * kPage >= size || kept()) continue;
      std::string put = bytes;
      put.resize(static_cast<std::size_t>(std::min(kPage, size - page * kPage)), '\0');
      if (!write_all(u.fd, put.data(), put.size(), page * kPage))
        fault(s, "cannot put back a page at " + std::to_string(page * kPage));
    }
    if (::ftruncate(u.fd, size) != 0)
      fault(s, "cannot put back a file's length " + std::to_string(size));
    ::close(u.fd);
  }
  s.undo.clear();
  s.by_inode.clear();
  s.off = true;
  s.struck = struck;
  tell(s, "cut " + std::to_string(struck));
}

// Counts one changing operation; false when the power is off (or goes off
// at this one): the operation then fails with EIO.
bool change(State& s) {
  if (s.off) return false;
  ++s.changes;
  if (s.changes == s.cut_at) cut(s, s.seed, s.changes);
  return !s.off;
}

// The file's undo record: made when it first changes after it was durable.
Undo* track(State& s, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  const auto id = std::make_pair(st.st_dev, st.st_ino);
  if (const auto it = s.by_inode.find(id); it != s.by_inode.end()) return &s.undo[it->second];
  // A descriptor of its own that can write, whatever `fd` was opened for.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (own < 0) return nullptr;
  s.by_inode[id] = s.changes;
  Undo& u = s.undo[s.changes];
  u.fd = own;
  u.size = st.st_size;
  return &u;
}

// Keeps the pages of [offset, offset + n) as they are, before a change.
// false (errno set) when that cannot be done: the change must not happen.
bool before_change(State& s, int fd, std::int64_t offset, std::int64_t n) {
  if (n <= 0) return true;
  Undo* u = track(s, fd);
  if (u == nullptr) return false;
  for (std::int64_t page = offset / kPage; page * kPage < offset + n; ++page) {
    if (u->pages.count(page) != 0) continue;  // its durable bytes are kept already
    std::string bytes(kPage, '\0');
    const ssize_t r = ::pread(u->fd, bytes.data(), bytes.size(), page * kPage);
    if (r < 0) return false;
    bytes.resize(static_cast<std::size_t>(r));
    u->pages.emplace(page, std::move(bytes));
  }
  return true;
}

// The file is durable: nothing of it is put back any more.
void forget(State& s, dev_t dev, ino_t ino) {
  const auto it = s.by_inode.find({dev, ino});
  if (it == s.by_inode.end()) return;
  ::close(s.undo[it->second].fd);
  s.undo.erase(it->second);
  s.by_inode.erase(it);
}

// A name about to be unlinked or renamed over: when it is the file's last
// name, nothing of the file can be reached after a cut, so its record goes.
void losing_name(State& s, const char* path) {
  struct stat st;
  if (::fstatat(s.backing, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_nlink == 1)
    forget(s, st.st_dev, st.st_ino);
}

bool is_control(const char* path) {
  return path != nullptr && kControl == path;
}

int truncate_fd(State& s, int fd, off_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  const std::int64_t from = std::min<std::int64_t>(size, st.st_size);
  const std::int64_t to = std::max<std::int64_t>(size, st.st_size);
  if (!before_change(s, fd, from, to - from)) {
    fault(s, "cannot keep what a truncate changes");
    return -EIO;
  }
  return ::ftruncate(fd, size) == 0 ? 0 : -errno;
}

std::string control_text(const State& s) {
  return "changes " + std::to_string(s.changes) + "\nsyncs " + std::to_string(s.syncs) + "\noff " +
         (s.off ? "1" : "0") + "\nstruck " + std::to_string(s.struck) + "\n";
}

// ---- the operations ----

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;      // the backing inode numbers: a file is the same file after a remount
  cfg->hard_remove = 1;  // an unlinked open file is gone, not renamed to a hidden name
  cfg->nullpath_ok = 1;  // operations on an open file use its descriptor
  return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  State& s = state();
  if (is_control(path) || (fi != nullptr && fi->fh == kControlHandle)) {
    *st = {};
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
  }
  if (fi != nullptr) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : -errno;
  return ::fstatat(s.backing, rel(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fs_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(state().backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  State& s = state();
  if (!change(s)) return -EIO;
  return ::mkdirat(s.backing, rel(path), mode) == 0 ? 0 : -errno;
}

int fs_unlink(const char* path) {
  State& s = state();
  if (is_control(path)) return -EPERM;
  if (!change(s)) return -EIO;
  losing_name(s, path);
  return ::unlinkat(s.backing, rel(path), 0) == 0 ? 0 : -errno;
}

int fs_rmdir(const char* path) {
  State& s = state();
  if (!change(s)) return -EIO;
  return ::unlinkat(s.backing, rel(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int fs_symlink(const char* target, const char* path) {
  State& s = state();
  if (!change(s)) return -EIO;
  return ::symlinkat(target, s.backing, rel(path)) == 0 ? 0 : -errno;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  State& s = state();
  if (is_control(from) || is_control(to)) return -EPERM;
  if (!change(s)) return -EIO;
  if (flags == 0) losing_name(s, to);  // replaced (not with NOREPLACE or EXCHANGE)
  return ::renameat2(s.backing, rel(from), s.backing, rel(to), flags) == 0 ? 0 : -errno;
}

int fs_link(const char* from, const char* to) {
  State& s = state();
  if (!change(s)) return -EIO;
  return ::linkat(s.backing, rel(from), s.backing, rel(to), 0) == 0 ? 0 : -errno;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  State& s = state();
  if (is_control(path)) return -EPERM;
  if (!change(s)) return -EIO;
  if (fi != nullptr) return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : -errno;
  return ::fchmodat(s.backing, rel(path), mode, 0) == 0 ? 0 : -errno;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  State& s = state();
  if (is_control(path)) return -EPERM;
  if (!change(s)) return -EIO;
  if (fi != nullptr) return ::fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : -errno;
  return ::fchownat(s.backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  State& s = state();
  if (is_control(path) || (fi != nullptr && fi->fh == kControlHandle)) return 0;
  if (!change(s)) return -EIO;
  if (fi != nullptr) return truncate_fd(s, static_cast<int>(fi->fh), size);
  const int fd = ::openat(s.backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int r = truncate_fd(s, fd, size);
  ::close(fd);
  return r;
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  State& s = state();
  if (is_control(path)) return 0;
  if (!change(s)) return -EIO;
  if (fi != nullptr) return ::futimens(static_cast<int>(fi->fh), tv) == 0 ? 0 : -errno;
  return ::utimensat(s.backing, rel(path), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// Opens the backing file. O_TRUNC empties a file only as durably as a
// write, so it is done as a truncate; O_APPEND is left to the kernel, which
// sends each write with the offset it goes to.
int open_backing(State& s, const char* path, int flags, mode_t mode, fuse_file_info* fi) {
  const bool creates = (flags & O_CREAT) != 0;
  const bool empties = (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
  if ((creates || empties) && !change(s)) return -EIO;
  const int fd = ::openat(s.backing, rel(path), (flags & ~(O_TRUNC | O_APPEND)) | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  if (empties) {
    if (const int r = truncate_fd(s, fd, 0); r != 0) {
      ::close(fd);
      return r;
    }
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  if (is_control(path)) {
    fi->fh = kControlHandle;
    fi->direct_io = 1;  // its text is made anew on every read
    return 0;
  }
  return open_backing(state(), path, fi->flags, 0, fi);
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (is_control(path)) return fs_open(path, fi);
  return open_backing(state(), path, fi->flags | O_CREAT, mode, fi);
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  State& s = state();
  if (fi->fh == kControlHandle) {
    const std::string text = control_text(s);
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
  }
  const ssize_t r = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return r < 0 ? -errno : static_cast<int>(r);
}

// "cut SEED": the power goes now.
int control_write(State& s, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.rfind("cut ", 0) != 0) return -EINVAL;
  text.remove_prefix(4);
  std::uint64_t seed = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (err != std::errc{} || end != text.data() + text.size()) return -EINVAL;
  if (!s.off) cut(s, seed, 0);
  return 0;
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  State& s = state();
  if (fi->fh == kControlHandle) {
    const int r = control_write(s, std::string_view(buf, size));
    return r != 0 ? r : static_cast<int>(size);
  }
  if (!change(s)) return -EIO;
  const int fd = static_cast<int>(fi->fh);
  if (!before_change(s, fd, offset, static_cast<std::int64_t>(size))) {
    fault(s, "cannot keep what a write changes");
    return -EIO;
  }
  return write_all(fd, buf, size, offset) ? static_cast<int>(size) : -errno;
}

int fs_statfs(const char*, struct statvfs* st) {
  return ::fstatvfs(state().backing, st) == 0 ? 0 : -errno;
}

int fs_release(const char*, fuse_file_info* fi) {
  if (fi->fh != kControlHandle) ::close(static_cast<int>(fi->fh));
  return 0;
}

// The file's data reaches the disk. (The backing file itself is not
// synced: what this file system calls durable is what the test relies on.)
int fs_fsync(const char*, int, fuse_file_info* fi) {
  State& s = state();
  if (fi->fh == kControlHandle) return 0;
  if (!change(s)) return -EIO;
  ++s.syncs;
  struct stat st;
  if (::fstat(static_cast<int>(fi->fh), &st) != 0) return -errno;
  forget(s, st.st_dev, st.st_ino);
  return 0;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(state().backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  fi->fh = reinterpret_cast<std::uintptr_t>(dir);
  return 0;
}

// The whole directory in one go (offsets 0): the library hands it out in
// pieces.
int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    errno = 0;
  }
  return errno != 0 ? -errno : 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
  return 0;
}

// Directory operations are durable at once: nothing to do but count it.
int fs_fsyncdir(const char*, int, fuse_file_info*) {
  State& s = state();
  if (!change(s)) return -EIO;
  ++s.syncs;
  return 0;
}

int fs_access(const char* path, int mask) {
  if (is_control(path)) return 0;
  return ::faccessat(state().backing, rel(path), mask, 0) == 0 ? 0 : -errno;
}

fuse_operations operations() {
  fuse_operations ops = {};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.fsyncdir = fs_fsyncdir;
  ops.access = fs_access;
  return ops;
}

bool number(const char* text, auto& out) {
  const char* end = text + std::strlen(text);
  const auto [p, err] = std::from_chars(text, end, out);
  return err == std::errc{} && p == end;
}

int usage() {
  std::fprintf(stderr, "usage: lossyfs [--cut-at N] [--seed S] [--notify FD] BACKING MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  std::vector<const char*> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--cut-at" && has_value) {
      if (!number(argv[++i], s.cut_at) || s.cut_at < 1) return usage();
    } else if (a == "--seed" && has_value) {
      if (!number(argv[++i], s.seed)) return usage();
    } else if (a == "--notify" && has_value) {
      if (!number(argv[++i], s.notify) || s.notify < 0) return usage();
    } else if (a.rfind("-", 0) == 0) {
      return usage();
    } else {
      dirs.push_back(argv[i]);
    }
  }
  if (dirs.size() != 2) return usage();
  s.backing = ::open(dirs[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.backing < 0) {
    std::fprintf(stderr, "lossyfs: cannot open the backing directory %s: %s\n", dirs[0],
                 std::strerror(errno));
    return 1;
  }
  // Every file with changes not yet durable keeps a descriptor: a feed of a
  // few hundred bases needs more than the usual 1,024.
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Status 77 (a test's "skipped") when this machine cannot mount FUSE at
  // all, so that the test says so instead of failing.
  const int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (dev < 0) {
    std::fprintf(stderr, "lossyfs: cannot open /dev/fuse: %s\n", std::strerror(errno));
    return 77;
  }
  ::close(dev);

  char name[] = "lossyfs";
  char opt[] = "-o";
  char mount_options[] = "fsname=lossyfs,subtype=lossyfs";
  char* fuse_argv[] = {name, opt, mount_options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  const fuse_operations ops = operations();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
  if (f == nullptr) {
    std::fprintf(stderr, "lossyfs: cannot set up the file system\n");
    return 1;
  }
  if (fuse_mount(f, dirs[1]) != 0) {
    std::fprintf(stderr, "lossyfs: cannot mount on %s (see the line above)\n", dirs[1]);
    fuse_destroy(f);
    return 77;
  }
  fuse_session* session = fuse_get_session(f);
  if (fuse_set_signal_handlers(session) != 0) {
    std::fprintf(stderr, "lossyfs: cannot set the signal handlers\n");
    fuse_unmount(f);
    fuse_destroy(f);
    return 1;
  }
  tell(s, "ready");
  // SIGTERM, SIGINT or SIGHUP end the loop (it then returns the signal's
  // number); an unmount from outside too.
  const int r = fuse_loop(f);
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);
  for (auto& [order, u] : s.undo) ::close(u.fd);
  ::close(s.backing);
  return r < 0 || s.faults ? 1 : 0;
}
