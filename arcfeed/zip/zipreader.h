// Reads zip archives whose entries libarchive cannot decode (methods 1-6, 9).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arcfeed/zip/codec.h"

namespace zip {

// One central directory record. `name` holds the stored bytes unchanged
// (CP437 for DOS archives). Sizes and offset come from the zip64 extra field
// where the 32-bit fields are saturated.
struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general purpose bit flags; bit 0 = encrypted
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint32_t external_attr = 0;
  bool is_directory = false;     // name ends in "/" or DOS attribute 0x10
  bool is_volume_label = false;  // DOS attribute 0x08
};

class ZipReader {
 public:
  // Opens the archive and reads its central directory. "" on success,
  // otherwise why the archive cannot be read.
  std::string open(const std::string& path);
  const std::vector<Entry>& entries() const { return entries_; }
  // Decodes one entry into `out`, checking size and CRC-32. "" on success.
  std::string extract(const Entry& e, Sink& out);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string read_directory(const std::string& path);
  bool read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n);
  std::string read_central_directory(std::uint64_t offset, std::uint64_t size, std::uint64_t count);

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t data_end_ = 0;  // entry data lies before the central directory
  std::vector<Entry> entries_;
};

// Whether extract() can decode entries of this compression method.
bool method_supported(std::uint16_t method);

}  // namespace zip
