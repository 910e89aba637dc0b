#include "arcfeed/staging.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace arcfeed {
namespace {

std::vector<std::string> children(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string describe(const fs::path& p, const std::error_code& ec) {
  return p.string() + ": " + ec.message();
}

// Finds what would stop the moves before any of them is made.
std::string precheck(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const std::vector<std::string> names = children(src, ec);
  if (ec) return describe(src, ec);
  for (const std::string& name : names) {
    const fs::path s = src / name, d = dst / name;
    const fs::file_status ss = fs::symlink_status(s, ec);
    if (ec) return describe(s, ec);
    const fs::file_status ds = fs::symlink_status(d, ec);
    if (ec && ds.type() != fs::file_type::not_found) return describe(d, ec);
    if (ss.type() == fs::file_type::directory) {
      if (ds.type() == fs::file_type::not_found) continue;
      if (ds.type() != fs::file_type::directory)
        return d.string() + " exists and is not a directory";
      if (std::string err = precheck(s, d); !err.empty()) return err;
    } else if (ss.type() == fs::file_type::regular) {
      if (ds.type() == fs::file_type::directory) return d.string() + " is a directory";
    } else {
      return s.string() + ": not a file or directory";
    }
  }
  return {};
}

std::string move_tree(const fs::path& src, const fs::path& dst, const std::string& rel,
                      std::vector<std::string>& placed) {
  std::error_code ec;
  const std::vector<std::string> names = children(src, ec);
  if (ec) return describe(src, ec);
  for (const std::string& name : names) {
    const fs::path s = src / name, d = dst / name;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(fs::symlink_status(s, ec))) {
      fs::create_directory(d, ec);
      if (ec) return describe(d, ec);
      if (std::string err = move_tree(s, d, r, placed); !err.empty()) return err;
    } else {
      fs::rename(s, d, ec);
      if (ec) return describe(d, ec);
      placed.push_back(r);
    }
  }
  return {};
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string Staging::create(const std::string& todir) {
  discard();
  std::string templ = join_path(todir, ".arcfeed-XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr)
    return "cannot create a temporary directory in " + todir + ": " + std::strerror(errno);
  path_ = templ;
  return {};
}

std::string Staging::commit(const std::string& todir, std::vector<std::string>& placed) {
  if (std::string err = precheck(path_, todir); !err.empty()) return err;
  std::string err = move_tree(path_, todir, "", placed);
  discard();
  return err;
}

void Staging::discard() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace arcfeed
