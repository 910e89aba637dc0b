// The few file services the history needs beyond the platform layer's: sizes,
// setting a file aside under a free name, and flushing a directory.
#pragma once

#include <cstdint>
#include <string>

namespace history {

bool file_exists(const std::string& path);
bool is_regular_file(const std::string& path);
// -1 when the file cannot be examined.
std::int64_t file_size(const std::string& path);
// Renames `from` to `to` only when nothing is called `to` yet. "" or the error.
std::string rename_new(const std::string& from, const std::string& to);
// Flushes a directory's entries to disk (new and renamed files). "" or the error.
std::string sync_dir(const std::string& dir);

}  // namespace history
