// The few file services the history needs beyond reading and writing its
// file: looking at names, setting a file aside under a free name, and
// making a directory's entries durable. Through the run's Disk.
#pragma once

#include <cstdint>
#include <string>

#include "dosio/disk.h"

namespace history {

bool file_exists(dosio::Disk& disk, const std::string& path);
bool is_regular_file(dosio::Disk& disk, const std::string& path);
// Renames `from` to `to` only when nothing is called `to` yet. "" or the error.
std::string rename_new(dosio::Disk& disk, const std::string& from, const std::string& to);
// Makes a directory's entries durable (new and renamed files). "" or the error.
std::string sync_dir(dosio::Disk& disk, const std::string& dir);

}  // namespace history
