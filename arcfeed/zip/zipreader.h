// The one zip reader: the central directory (names as stored, sizes,
// methods, DOS attributes) for every zip that ARCFEED unpacks, and the
// decoders of every method it supports. Reads go through the platform layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arcfeed/zip/codec.h"
#include "dosio/fsops.h"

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
  std::uint16_t made_by = 0;                 // version made by: the high byte names the host system
  std::uint16_t dos_time = 0, dos_date = 0;  // last modified, local time
  bool is_directory = false;                 // name ends in "/" or DOS attribute 0x10
  bool is_volume_label = false;              // DOS attribute 0x08
};

// The zip64 end record is read wherever its locator stands before the end
// record, however the classic record is filled. Data in front of the archive
// (a self-extractor, a mail or transfer header) is allowed: when the
// directory is not where the end record says, it is looked for where it
// ends, just before the end record, and every offset moves by the same
// amount.
class ZipReader {
 public:
  // Opens the archive and reads its central directory. "" on success,
  // otherwise why the archive cannot be read.
  std::string open(const std::string& path);
  // The same on a file that the caller holds open (and keeps open while
  // this reader is used).
  std::string open(dosio::ReadOnlyFile& file);
  const std::vector<Entry>& entries() const { return entries_; }
  // Bytes after the end record and its comment; 0 for a zip that ends where
  // its own end record says.
  std::uint64_t trailing_bytes() const { return trailing_; }
  // Decodes one entry into `out`, checking size and CRC-32. "" on success.
  std::string extract(const Entry& e, Sink& out);

 private:
  std::string read_directory();
  bool read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n);
  bool central_record_at(std::uint64_t offset);
  std::string read_central_directory(std::uint64_t offset, std::uint64_t size, std::uint64_t count,
                                     std::uint64_t shift);

  std::unique_ptr<dosio::ReadOnlyFile> own_;  // when opened by path
  dosio::ReadOnlyFile* file_ = nullptr;
  std::uint64_t file_size_ = 0;
  std::uint64_t data_end_ = 0;  // entry data lies before the central directory
  std::uint64_t trailing_ = 0;
  std::vector<Entry> entries_;
};

// True when the entry is a symbolic link, as a Unix zip program stores one.
// (Other Unix file types hold data like any file: the zip tool reading
// standard input stores the mode of the pipe.)
bool is_symlink(const Entry& e);

// Whether extract() can decode entries of this compression method.
bool method_supported(std::uint16_t method);

}  // namespace zip
