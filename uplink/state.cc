#include "uplink/state.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "dosio/fsops.h"

namespace uplink {
namespace {

constexpr const char* kHeader = "# uplink state: do not edit while uplink runs\n";

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A name written into the state: no blanks or line ends in it.
bool plain(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

}  // namespace

std::string State::load(dosio::Disk& disk, const std::string& root_dir) {
  disk_ = &disk;
  root_ = root_dir;
  path_ = join(root_dir, "UPLINK.DAT");
  last_.clear();
  pending_temp_.clear();
  pending_final_.clear();
  dosio::FileInfo info;
  if (!dosio::file_info(*disk_, path_, info, true))
    return "cannot read " + path_ + ": " + std::strerror(errno);
  if (info.type == dosio::FileType::kMissing) return "";
  dosio::ReadOnlyFile f;
  if (!f.open(*disk_, path_)) return "cannot read " + path_ + ": " + std::strerror(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const std::int64_t got = f.read_at(text.size(), buf, sizeof buf);
    if (got < 0) return "cannot read " + path_ + ": " + std::strerror(errno);
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  int line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line(text.data() + pos,
                                (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++line_no;
    const auto damaged = [&] {
      return path_ + ":" + std::to_string(line_no) +
             ": damaged line; mend or remove it (its group then starts anew)";
    };
    if (nl == std::string::npos) return damaged();  // a file is always written whole
    if (line.empty() || line.front() == '#') continue;
    std::string_view fields[4];
    int n = 0;
    std::size_t p = 0;
    while (p <= line.size() && n < 4) {
      const std::size_t sp = line.find(' ', p);
      fields[n++] = line.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
      if (sp == std::string_view::npos) break;
      p = sp + 1;
    }
    if (n == 4 && fields[0] == "last") {
      long v = 0;
      const auto [end, ec] =
          std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), v);
      if (ec != std::errc() || end != fields[3].data() + fields[3].size() || v < 0)
        return damaged();
      last_[{std::string(fields[1]), std::string(fields[2])}] = v;
    } else if (n == 3 && fields[0] == "bag") {
      pending_temp_ = std::string(fields[1]);
      pending_final_ = std::string(fields[2]);
    } else {
      return damaged();
    }
  }
  return "";
}

long State::last(const std::string& server, const std::string& group) const {
  const auto it = last_.find({server, group});
  return it == last_.end() ? -1 : it->second;
}

void State::set_last(const std::string& server, const std::string& group, long number) {
  last_[{server, group}] = number;
}

void State::set_pending(std::string temp, std::string final_name) {
  pending_temp_ = std::move(temp);
  pending_final_ = std::move(final_name);
}

std::string State::save() {
  std::string text = kHeader;
  for (const auto& [key, number] : last_) {
    if (!plain(key.first) || !plain(key.second))
      continue;  // never happens: names come from the server's list
    text += "last " + key.first + " " + key.second + " " + std::to_string(number) + "\n";
  }
  if (plain(pending_temp_) && plain(pending_final_))
    text += "bag " + pending_temp_ + " " + pending_final_ + "\n";
  const std::string temp = join(root_, "UPLINK.TMP");
  dosio::WriteOnlyFile f;
  const auto failed = [&](const char* what) {
    const std::string err = std::string(what) + " " + temp + ": " + std::strerror(errno);
    f.close();
    dosio::remove_entry(*disk_, temp);
    return err;
  };
  if (!f.create(*disk_, temp)) return failed("cannot create");
  if (!f.write(text.data(), text.size())) return failed("cannot write");
  if (!f.sync()) return failed("cannot flush");
  if (!f.close()) return failed("cannot write");
  if (dosio::rename_entry(*disk_, temp, path_) != 0) return failed("cannot rename to UPLINK.DAT:");
  if (dosio::sync_directory(*disk_, root_.empty() ? "." : root_) != 0)
    return "cannot flush the directory " + root_ + ": " + std::strerror(errno);
  return "";
}

}  // namespace uplink
