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

// Reads a whole small file; false (errno set) when it cannot be read. A
// missing file reads as empty.
bool read_small_file(dosio::Disk& disk, const std::string& path, std::string& text) {
  text.clear();
  dosio::FileInfo info;
  if (!dosio::file_info(disk, path, info, true)) return false;
  if (info.type == dosio::FileType::kMissing) return true;
  dosio::ReadOnlyFile f;
  if (!f.open(disk, path)) return false;
  char buf[65536];
  for (;;) {
    const std::int64_t got = f.read_at(text.size(), buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buf, static_cast<std::size_t>(got));
  }
}

// The lines of a state file one at a time, each without its line end,
// and the number of the last one.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // False at the end; `whole` is false for a last line without its line end.
  bool next(std::string_view& line, bool& whole) {
    if (pos_ >= text_.size()) return false;
    const std::size_t nl = text_.find('\n', pos_);
    whole = nl != std::string_view::npos;
    line = text_.substr(pos_, (whole ? nl : text_.size()) - pos_);
    pos_ = whole ? nl + 1 : text_.size();
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

}  // namespace

std::string State::load(dosio::Disk& disk, const std::string& root_dir) {
  disk_ = &disk;
  root_ = root_dir;
  path_ = join(root_dir, "UPLINK.DAT");
  last_.clear();
  pending_temp_.clear();
  pending_final_.clear();
  std::string text;
  if (!read_small_file(disk, path_, text))
    return "cannot read " + path_ + ": " + std::strerror(errno);
  Lines lines(text);
  std::string_view line;
  bool whole = false;
  while (lines.next(line, whole)) {
    const auto damaged = [&] {
      return path_ + ":" + std::to_string(lines.number()) +
             ": damaged line; mend or remove it (its group then starts anew)";
    };
    if (!whole) return damaged();  // a file is always written whole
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
  return write_crash_safely(*disk_, root_, "UPLINK.DAT", "UPLINK.TMP", text);
}

std::string write_crash_safely(dosio::Disk& disk, const std::string& dir, const char* name,
                               const char* temp_name, const std::string& text) {
  const std::string temp = join(dir, temp_name);
  dosio::WriteOnlyFile f;
  const auto failed = [&](const std::string& what) {
    const std::string err = what + " " + temp + ": " + std::strerror(errno);
    f.close();
    dosio::remove_entry(disk, temp);
    return err;
  };
  if (!f.create(disk, temp)) return failed("cannot create");
  if (!f.write(text.data(), text.size())) return failed("cannot write");
  if (!f.sync()) return failed("cannot flush");
  if (!f.close()) return failed("cannot write");
  if (dosio::rename_entry(disk, temp, join(dir, name)) != 0)
    return failed(std::string("cannot rename to ") + name + ":");
  if (dosio::sync_directory(disk, dir.empty() ? "." : dir) != 0)
    return "cannot flush the directory " + dir + ": " + std::strerror(errno);
  return "";
}

std::string PostedState::load(dosio::Disk& disk, const std::string& root_dir) {
  disk_ = &disk;
  root_ = root_dir;
  path_ = join(root_dir, "POSTED.DAT");
  last_.clear();
  std::string text;
  if (!read_small_file(disk, path_, text))
    return "cannot read " + path_ + ": " + std::strerror(errno);
  Lines lines(text);
  std::string_view line;
  bool whole = false;
  while (lines.next(line, whole)) {
    const auto damaged = [&] {
      return path_ + ":" + std::to_string(lines.number()) +
             ": damaged line; mend it, or remove it and its base's messages are all posted again";
    };
    if (!whole) return damaged();  // a file is always written whole
    if (line.empty() || line.front() == '#') continue;
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1),
                      c = line.find(' ', b == std::string_view::npos ? b : b + 1);
    if (a == std::string_view::npos || b == std::string_view::npos || c == std::string_view::npos ||
        line.substr(0, a) != "posted")
      return damaged();
    const std::string_view number = line.substr(c + 1);
    long v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size() || v < 0) return damaged();
    last_[{std::string(line.substr(a + 1, b - a - 1)),
           std::string(line.substr(b + 1, c - b - 1))}] = v;
  }
  return "";
}

long PostedState::last(const std::string& base, const std::string& made) const {
  const auto it = last_.find({base, made});
  return it == last_.end() ? 0 : it->second;
}

std::string PostedState::save_last(const std::string& base, const std::string& made, long number) {
  if (!plain(base) || !plain(made)) return "cannot record " + base + " in " + path_;
  last_[{base, made}] = number;
  std::string text =
      "# uplink post: the last message posted from each base; do not edit while "
      "uplink runs\n";
  for (const auto& [key, n] : last_)
    text += "posted " + key.first + " " + key.second + " " + std::to_string(n) + "\n";
  return write_crash_safely(*disk_, root_, "POSTED.DAT", "POSTED.TMP", text);
}

}  // namespace uplink
