// A VFS shim in the documented way: a copy of the default VFS whose xOpen,
// xDelete and xAccess rename the companion files SQLite derives from the
// database's name ("DB-wal") to 8.3 names before passing the call on.
//
// The unix VFS keeps the name pointer it is opened with for the life of the
// file, so a renamed name must live as long as the file: it is kept in extra
// bytes after the default VFS's own file object (szOsFile is grown by that
// much), which SQLite frees with the file. The file's methods stay the
// default VFS's own.
#include "history/vfs83.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace history {
namespace {

constexpr int kNameMax = 1024;  // room for a renamed path, NUL included

// The 8.3 name of a companion file, or "" when `name` is no companion name.
std::string rename83(const char* name) {
  if (name == nullptr) return "";
  const std::string_view n(name);
  static constexpr struct {
    std::string_view suffix, ext;
  } kMap[] = {{"-wal", "WAL"}, {"-journal", "DBJ"}, {"-shm", "SHM"}};
  for (const auto& m : kMap) {
    if (n.size() <= m.suffix.size() || n.substr(n.size() - m.suffix.size()) != m.suffix) continue;
    const std::string_view stem = n.substr(0, n.size() - m.suffix.size());
    const std::size_t slash = stem.rfind('/');
    const std::size_t dot = stem.rfind('.');
    const std::size_t cut =
        dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)
            ? dot
            : stem.size();
    return std::string(stem.substr(0, cut)) + "." + std::string(m.ext);
  }
  return "";
}

sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int open83(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  const std::string renamed = rename83(name);
  if (renamed.empty()) return base->xOpen(base, name, file, flags, out_flags);
  if (renamed.size() >= kNameMax) return SQLITE_CANTOPEN;
  char* slot = reinterpret_cast<char*>(file) + base->szOsFile;
  std::memcpy(slot, renamed.c_str(), renamed.size() + 1);
  return base->xOpen(base, slot, file, flags, out_flags);
}

int delete83(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* base = base_of(vfs);
  const std::string renamed = rename83(name);
  return base->xDelete(base, renamed.empty() ? name : renamed.c_str(), sync_dir);
}

int access83(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  sqlite3_vfs* base = base_of(vfs);
  const std::string renamed = rename83(name);
  return base->xAccess(base, renamed.empty() ? name : renamed.c_str(), flags, result);
}

}  // namespace

const char* vfs83() {
  static sqlite3_vfs shim;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    shim = *base;
    shim.pNext = nullptr;
    shim.zName = "history83";
    shim.pAppData = base;
    // The renamed name sits behind the default file object, 8-byte aligned.
    shim.szOsFile = ((base->szOsFile + 7) / 8) * 8 + kNameMax;
    shim.xOpen = open83;
    shim.xDelete = delete83;
    shim.xAccess = access83;
    sqlite3_vfs_register(&shim, 0);
  });
  return shim.zName;
}

}  // namespace history
