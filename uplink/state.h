// What uplink remembers between runs, in ROOT/UPLINK.DAT: per server and
// group the number of the last article dealt with, and the bag last
// committed. Written crash-safely: a temporary file, flushed, renamed over
// the old one, the directory flushed.
//
// A bag is committed by writing the state that names it (its temporary and
// final name) together with the group's new number, and only then renamed
// into place; a run that finds the temporary file of the named bag still
// there finishes the rename. So a bag is delivered once, and its articles
// are never fetched again, wherever a kill strikes.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "dosio/disk.h"

namespace uplink {

class State {
 public:
  // Reads ROOT_DIR/UPLINK.DAT through `disk` (which later writes go
  // through too); a missing file is an empty state. "" or the error.
  std::string load(dosio::Disk& disk, const std::string& root_dir);
  // -1 when the group was never fetched from the server.
  long last(const std::string& server, const std::string& group) const;
  void set_last(const std::string& server, const std::string& group, long number);
  // The bag committed last (names within the bag directory); empty when none.
  const std::string& pending_temp() const { return pending_temp_; }
  const std::string& pending_final() const { return pending_final_; }
  void set_pending(std::string temp, std::string final_name);
  // Writes the state crash-safely. "" or the error.
  std::string save();
  const std::string& path() const { return path_; }

 private:
  dosio::Disk* disk_ = &dosio::posix_disk();
  std::string root_, path_;
  std::map<std::pair<std::string, std::string>, long> last_;
  std::string pending_temp_, pending_final_;
};

// What uplink post remembers between runs, in ROOT/POSTED.DAT: per base
// (its path as GROUPS.LST names it, and the day it was made, so that a base
// made anew starts anew) the number of the last message dealt with.
class PostedState {
 public:
  // Reads ROOT_DIR/POSTED.DAT through `disk`; a missing file is an empty
  // state. "" or the error.
  std::string load(dosio::Disk& disk, const std::string& root_dir);
  // 0 when nothing of the base was dealt with yet.
  long last(const std::string& base, const std::string& made) const;
  // Records the base's last number and writes the state crash-safely. ""
  // or the error.
  std::string save_last(const std::string& base, const std::string& made, long number);
  const std::string& path() const { return path_; }

 private:
  dosio::Disk* disk_ = &dosio::posix_disk();
  std::string root_, path_;
  std::map<std::pair<std::string, std::string>, long> last_;
};

// Writes `text` as DIR/NAME crash-safely: into DIR/TEMP_NAME, flushed,
// renamed over NAME, the directory flushed. "" or the error.
std::string write_crash_safely(dosio::Disk& disk, const std::string& dir, const char* name,
                               const char* temp_name, const std::string& text);

}  // namespace uplink
