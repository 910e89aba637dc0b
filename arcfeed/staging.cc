/*
 * Unpacks an archive into a locked directory inside the target, then renames the result into place
 * and reverses the renames if one fails. A caller runs create(), then make_dir() and write_file()
 * for the entries, then commit(); discard() drops the work at any point. Below path_, "e" holds
 * the unpacked entries and "o" the target files they replace. move_tree() logs its changes in
 * journal_, which undo() walks backwards. Failures travel as Problem values, whose kind often
 * follows from errno.
 */
#include "arcfeed/staging.h"

#include <cerrno>
#include <cstring>

#include "dosio/dosio.h"

namespace arcfeed {
namespace {

constexpr std::int64_t kLeftoverAge = 3600;  // seconds
constexpr int kCreateTries = 10;

std::string describe(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// An errno listed here makes write_problem() return kTarget, for which archive_at_fault() is
// false; one left out, such as ENAMETOOLONG, is laid on the archive.
bool is_target_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// The type of `path`, kMissing also when it cannot be examined (errno then set).
dosio::FileType type_of(dosio::Disk& disk, const std::string& path, int& error) {
  dosio::FileInfo info;
  // Cleared first because callers tell two cases apart by it: kMissing with 0 is a free name,
  // kMissing with an errno is a path that could not be examined.
  error = 0;
  if (!dosio::file_info(disk, path, info)) {
    error = errno;
    return dosio::FileType::kMissing;
  }
  return info.type;
}

}  // namespace

Problem write_problem(std::string text, int error) {
  return {is_target_error(error) ? Problem::Kind::kTarget : Problem::Kind::kArchive,
          std::move(text)};
}

std::string join_path(const std::string& dir, const std::string& name) {
  // An empty `dir` stands for the current directory; adding the slash would turn the name into one
  // below the root.
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> remove_leftovers(dosio::Disk& disk, const std::string& todir) {
  std::vector<std::string> removed, names;
  if (!dosio::list_directory(disk, todir, names)) return removed;
  for (const std::string& name : names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    const std::string path = join_path(todir, name);
    dosio::FileInfo info;
    if (!dosio::file_info(disk, path, info) || info.type != dosio::FileType::kDirectory) continue;
    dosio::ReadOnlyFile dir;
    if (!dir.open(disk, path, true)) continue;
    // Getting the lock shows that no run holds the directory. `dir` lives to the end of this pass,
    // so the lock is kept while the tree is removed and a create() that has just made the
    // directory cannot take it meanwhile.
    if (!dir.try_lock()) {
      // Held by a running arcfeed; or locks do not work here, and then
      // only age tells an abandoned directory.
      if (errno == EWOULDBLOCK) continue;
      // An age of 3599 seconds keeps the directory and 3600 lets it go; a time in the future gives
      // a negative age and keeps it.
      if (dosio::now_seconds() - info.mtime_ns / 1000000000 < kLeftoverAge) continue;
    }
    if (dosio::remove_tree(disk, path) == 0) removed.push_back(path);
  }
  return removed;
}

bool EntrySink::write(const std::uint8_t* buf, std::size_t n) {
  if (dosio::break_requested()) {
    broken_ = true;
    return false;
  }
  // written_ never exceeds declared_, so the subtraction cannot wrap, while adding `n` to written_
  // could. With 10 declared and 8 written, a block of 3 is refused whole: none of it reaches the
  // file.
  if (n > declared_ - written_) {
    over_ = true;
    return false;
  }
  if (!file_.write(buf, n)) {
    error_ = errno;
    return false;
  }
  written_ += n;
  return true;
}

Problem EntrySink::problem(const std::string& name) const {
  // Looked at first, so that an interrupted entry is never blamed on the archive or the target.
  if (broken_) return interrupted();
  if (over_) return archive_problem(name + ": more data than the entry declares");
  if (error_ != 0) return write_problem(describe(name, error_), error_);
  return {};
}

Problem Staging::create(const std::string& todir) {
  discard();
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    std::string templ = join_path(todir, std::string(kStagingPrefix) + "XXXXXX");
    if (!dosio::make_temp_directory(disk_, templ)) {
      const int err = errno;
      return write_problem("cannot create a staging directory in " + describe(todir, err), err);
    }
    // Another run that cleans up may have taken it for a leftover between
    // its making and its lock: then it is gone, and another is made.
    dosio::FileInfo info;
    // A directory removed by another run can still be open and locked here, but has no links left.
    // The count is read after locking: an earlier removal shows in it, and a later cleaner finds
    // the lock held.
    if (lock_.open(disk_, templ, true) && lock_.try_lock() && lock_.info(info) && info.links > 0) {
      // Set before entries() is used, which builds on it, and so that discard() can remove the
      // directory if the next step fails.
      path_ = templ;
      if (dosio::create_directory(disk_, entries()) != 0) {
        const int err = errno;
        return write_problem(describe(entries(), err), err);
      }
      return {};
    }
    lock_.close();
  }
  return write_problem("cannot hold a staging directory in " + todir, EAGAIN);
}

// Walks `rel` from the top, so "a/b" makes "a" and then "a/b"; directories already there are
// passed over, and an empty `rel` makes nothing. Components are used as they come, so names must
// be checked beforehand: a ".." would climb out of the staging directory.
Problem Staging::make_dir(const std::string& rel) {
  std::string path = entries();
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    path += "/" + rel.substr(start, slash - start);
    int err = 0;
    const dosio::FileType type = type_of(disk_, path, err);
    if (err != 0) return write_problem(describe(rel, err), err);
    if (type == dosio::FileType::kMissing) {
      if (dosio::create_directory(disk_, path) != 0) {
        err = errno;
        return write_problem(rel + ": cannot create directory: " + std::strerror(err), err);
      }
    } else if (type != dosio::FileType::kDirectory) {
      return archive_problem(rel + ": a file and a directory of the same name");
    }
    start = slash + 1;
  }
  return {};
}

Problem Staging::write_file(const std::string& rel, std::uint64_t declared, std::int64_t mtime,
                            const std::function<std::string(EntrySink&)>& produce) {
  // An archive need not list a directory before the files in it, so the parents are made here.
  if (const std::size_t slash = rel.rfind('/'); slash != std::string::npos) {
    if (Problem p = make_dir(rel.substr(0, slash))) return p;
  }
  const std::string path = entries() + "/" + rel;
  int err = 0;
  const dosio::FileType type = type_of(disk_, path, err);
  if (type == dosio::FileType::kDirectory)
    return archive_problem(rel + ": a file and a directory of the same name");
  // The staging directory starts empty: a file there came from an earlier
  // entry, under a name that the target's file system takes for this one
  // (one that ignores case).
  if (type != dosio::FileType::kMissing)
    return archive_problem(rel + ": the same file as an earlier entry");
  EntrySink sink;
  sink.declared_ = declared;
  if (!sink.file_.create(disk_, path)) {
    err = errno;
    return write_problem(describe(rel, err), err);
  }
  const std::string read_error = produce(sink);
  // The sink is asked before `read_error` is looked at: a decoder whose write was refused also
  // reports an error, and taking that first would call the archive damaged when the disk was full.
  if (Problem p = sink.problem(rel)) return p;
  if (!read_error.empty()) return damaged(rel + ": " + read_error);
  // Closed explicitly because a write error may surface only now.
  if (!sink.file_.close()) {
    err = errno;
    return write_problem(describe(rel, err), err);
  }
  // Only too little data gets this far, since the sink refuses any excess: 4 bytes written of 6
  // declared is reported as damage.
  if (sink.written_ != declared)
    return damaged(rel + ": " + std::to_string(sink.written_) + " bytes instead of the " +
                   std::to_string(declared) + " declared");
  // Done after the last write, which would otherwise change the time again.
  if (mtime >= 0) dosio::set_mtime(disk_, path, mtime);  // a date not set is no reason to fail
  return {};
}

// Walks the staged tree beside the target and changes nothing, so a clash found here needs no
// undoing.
Problem Staging::precheck(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (!dosio::list_directory(disk_, src, names)) {
    const int err = errno;
    return write_problem(describe(src, err), err);
  }
  // Permission matters only where something will be added; an empty staged directory asks nothing
  // of its counterpart.
  if (!names.empty() && !dosio::may_write(disk_, dst)) {
    const int err = errno;
    return write_problem(describe(dst, err), err);
  }
  for (const std::string& name : names) {
    const std::string s = src + "/" + name, d = join_path(dst, name);
    int err = 0;
    const dosio::FileType st = type_of(disk_, s, err);
    if (err != 0) return write_problem(describe(s, err), err);
    const dosio::FileType dt = type_of(disk_, d, err);
    if (err != 0) return write_problem(describe(d, err), err);
    if (st == dosio::FileType::kDirectory) {
      // Nothing in the target can clash below a directory that does not exist yet, so this subtree
      // needs no look.
      if (dt == dosio::FileType::kMissing) continue;
      if (dt != dosio::FileType::kDirectory)
        return archive_problem(d + " exists and is not a directory");
      if (Problem p = precheck(s, d)) return p;
    } else if (dt == dosio::FileType::kDirectory) {
      return archive_problem(d + " is a directory");
    }
  }
  return {};
}

Problem Staging::move_tree(const std::string& src, const std::string& dst, const std::string& rel,
                           std::vector<std::string>& placed) {
  std::vector<std::string> names;
  if (!dosio::list_directory(disk_, src, names)) {
    const int err = errno;
    return write_problem(describe(src, err), err);
  }
  for (const std::string& name : names) {
    const std::string s = src + "/" + name, d = join_path(dst, name);
    const std::string r = rel.empty() ? name : rel + "/" + name;
    int err = 0;
    const dosio::FileType dt = type_of(disk_, d, err);
    if (err != 0) return write_problem(describe(d, err), err);
    if (type_of(disk_, s, err) == dosio::FileType::kDirectory) {
      if (dt == dosio::FileType::kMissing) {
        if (dosio::create_directory(disk_, d) != 0) {
          err = errno;
          return write_problem(d + ": cannot create directory: " + std::strerror(err), err);
        }
        journal_.push_back({Step::Kind::kMadeDir, d, {}});
      }
      if (Problem p = move_tree(s, d, r, placed)) return p;
      continue;
    }
    if (dt != dosio::FileType::kMissing) {
      // Numbered rather than named, since files replaced in different directories may share a
      // name: "a/x.bag" and "b/x.bag" wait as "o/1" and "o/2".
      const std::string aside = path_ + "/o/" + std::to_string(++aside_count_);
      if (dosio::rename_entry(disk_, d, aside) != 0) {
        err = errno;
        return write_problem(d + ": cannot set it aside: " + std::strerror(err), err);
      }
      // Logged before the new file is moved in, so that undo() brings the old one back if that
      // next rename fails.
      journal_.push_back({Step::Kind::kSetAside, d, aside});
    }
    if (dosio::rename_entry(disk_, s, d) != 0) {
      err = errno;
      return write_problem(describe(d, err), err);
    }
    journal_.push_back({Step::Kind::kPlaced, d, {}});
    placed.push_back(r);
  }
  return {};
}

std::string Staging::undo() {
  std::string failed;
  // Backwards, because later steps rest on earlier ones: a new "a.bag" is removed before the old
  // one returns to its name, and "new/deep/x.bag" goes before "new/deep" and "new", which must be
  // empty by then. A failed step does not stop the rest; the first failure is the one reported.
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    int rc = 0;
    switch (it->kind) {
      case Step::Kind::kPlaced:
        rc = dosio::remove_entry(disk_, it->path);
        break;
      case Step::Kind::kSetAside:
        rc = dosio::rename_entry(disk_, it->aside, it->path);
        break;
      case Step::Kind::kMadeDir:
        rc = dosio::remove_directory(disk_, it->path);
        break;
    }
    if (rc != 0 && failed.empty()) failed = describe(it->path, errno);
  }
  journal_.clear();
  return failed;
}

Problem Staging::commit(const std::string& todir, std::vector<std::string>& placed) {
  if (Problem p = precheck(entries(), todir)) return p;
  if (dosio::create_directory(disk_, path_ + "/o") != 0) {
    const int err = errno;
    return write_problem(describe(path_ + "/o", err), err);
  }
  // Collected apart, so that `placed` stays untouched when a move fails.
  std::vector<std::string> moved;
  Problem p = move_tree(entries(), todir, "", moved);
  if (p) {
    p.text = "moving into place: " + p.text;
    if (std::string err = undo(); !err.empty()) p.text += "; undoing the moves failed at " + err;
    return p;
  }
  journal_.clear();
  placed.insert(placed.end(), moved.begin(), moved.end());
  // The replaced files in "o" are deleted here, so this has to wait until the last move has
  // succeeded; after it there is no way back.
  discard();
  return {};
}

void Staging::discard() {
  // With nothing staged there is nothing to do, which lets create(), commit() and the destructor
  // all call this in any order.
  if (path_.empty()) return;
  // What cannot be removed now is a leftover for the next run.
  dosio::remove_tree(disk_, path_);
  path_.clear();
  // Released only after the removal, so that remove_leftovers() in another run does not work on
  // the same tree.
  lock_.close();
}

}  // namespace arcfeed
