/*
 * Finds a zip archive's central directory, turns it into a list of entries and decodes single
 * entries. open() stores the file and runs read_directory(), which searches the tail for the end
 * record, lets zip64 values replace the classic ones, works out how far data in front has moved
 * the offsets, and sets data_end_ before read_central_directory() tests entries against it.
 * extract() draws compressed bytes from a FileRange, runs the decoder for the method and pushes
 * the output through a CheckingSink, whose count and CRC-32 it compares with the entry. Errors
 * travel as strings; an empty string means success.
 */
#include "arcfeed/zip/zipreader.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "arcfeed/zip/crc32.h"
#include "arcfeed/zip/inflate64.h"

// The decoders of methods 1-6.
#include "arcfeed/zip/explode.h"
#include "arcfeed/zip/unreduce.h"
#include "arcfeed/zip/unshrink.h"

namespace zip {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kChunk = 65536;

// Builds the value byte by byte, low byte first, so `p` needs no alignment and the host's byte
// order does not matter: the bytes 50 4b read as 0x4b50.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get16(p)) | static_cast<std::uint32_t>(get16(p + 2)) << 16;
}
std::uint64_t get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

// A byte range of the open archive, read from its start onwards.
class FileRange : public Source {
 public:
  FileRange(dosio::ReadOnlyFile& f, std::uint64_t start, std::uint64_t left)
      : f_(f), pos_(start), left_(left) {}
  // Loops over short reads, so a result below `n` means that the range has ended or the file gave
  // no more. A read error thus looks like the end of the data and shows up later as missing input.
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n && left_ > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, left_));
      const std::int64_t got = f_.read_at(pos_, buf + done, want);
      if (got <= 0) break;
      pos_ += static_cast<std::uint64_t>(got);
      left_ -= static_cast<std::uint64_t>(got);
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  // Tests `left_` first, so that a request larger than the range consumes nothing. A request for 0
  // bytes succeeds, even at the end of the range.
  bool read_exact(std::uint8_t* buf, std::size_t n) { return n <= left_ && read(buf, n) == n; }

 private:
  dosio::ReadOnlyFile& f_;
  std::uint64_t pos_;
  std::uint64_t left_;
};

// Passes the decoded bytes on while counting them and computing their CRC-32;
// refuses anything past the entry's size.
class CheckingSink : public Sink {
 public:
  CheckingSink(Sink& out, std::uint64_t size) : out_(out), size_(size) {}
  bool write(const std::uint8_t* buf, std::size_t n) override {
    // count_ stays at or below size_, so the subtraction cannot wrap, while count_ + n could. The
    // block is refused whole, and overflow_ lets extract() tell this apart from a failure of the
    // real output.
    if (n > size_ - count_) {
      overflow_ = true;
      return false;
    }
    crc_ = crc32_update(crc_, buf, n);
    count_ += n;
    return out_.write(buf, n);
  }
  std::uint64_t count() const { return count_; }
  std::uint32_t crc() const { return crc_; }
  bool overflow() const { return overflow_; }

 private:
  Sink& out_;
  const std::uint64_t size_;
  std::uint64_t count_ = 0;
  std::uint32_t crc_ = 0;
  bool overflow_ = false;
};

std::string copy_stored(Source& in, std::uint64_t size, Sink& out) {
  std::array<std::uint8_t, kChunk> buf;
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = in.read(buf.data(), buf.size());
    if (n == 0) break;
    // Tested before the write, so that no byte beyond `size` goes out. With size 10 and 8 bytes
    // already copied, a block of 3 is refused because 3 > 2.
    if (n > size - total) return "more data than the entry's size";
    if (!out.write(buf.data(), n)) return "output failed";
    total += n;
  }
  return total == size ? "" : "data ends before the entry's size";
}

std::string inflate_deflate(Source& in, std::uint64_t size, Sink& out) {
  // Negative window bits select raw deflate data without a zlib header or trailer, which is how
  // zip stores it; 15 allows the full 32 KB window.
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return "out of memory";
  // Releases zlib's state on every return below, early error returns included.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  std::array<std::uint8_t, kChunk> in_buf;
  std::array<std::uint8_t, kChunk> out_buf;
  std::uint64_t total = 0;
  bool input_done = false;
  for (;;) {
    // Refills only when zlib has used up the last block, since next_in still points into in_buf
    // until then. An empty read sets input_done, and the loop goes on without input to drain
    // output that zlib still holds.
    if (zs.avail_in == 0 && !input_done) {
      const std::size_t n = in.read(in_buf.data(), in_buf.size());
      input_done = n == 0;
      zs.next_in = in_buf.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out_buf.data();
    zs.avail_out = static_cast<uInt>(out_buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = out_buf.size() - zs.avail_out;
    if (produced > size - total) return "more data than the entry's size";
    if (produced > 0 && !out.write(out_buf.data(), produced)) return "output failed";
    total += produced;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return "out of memory";
    // Z_BUF_ERROR only says that this call could make no progress, so it is not a failure here. If
    // the input is over as well, the next test ends the loop; without that test a truncated stream
    // would spin forever.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return "damaged data";
    if (input_done && zs.avail_in == 0 && produced == 0) return "damaged data: truncated";
  }
  return total == size ? "" : "data ends before the entry's size";
}

std::string decompress_bzip2(Source& in, std::uint64_t size, Sink& out) {
  bz_stream bs{};
  // The two zeros ask for no messages and for the faster of the library's two algorithms, which
  // takes more memory.
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return "out of memory";
  struct End {
    bz_stream* b;
    ~End() { BZ2_bzDecompressEnd(b); }
  } end{&bs};
  std::array<char, kChunk> in_buf;
  std::array<char, kChunk> out_buf;
  std::uint64_t total = 0;
  bool input_done = false;
  for (;;) {
    if (bs.avail_in == 0 && !input_done) {
      const std::size_t n = in.read(reinterpret_cast<std::uint8_t*>(in_buf.data()), in_buf.size());
      input_done = n == 0;
      bs.next_in = in_buf.data();
      bs.avail_in = static_cast<unsigned>(n);
    }
    bs.next_out = out_buf.data();
    bs.avail_out = static_cast<unsigned>(out_buf.size());
    const int rc = BZ2_bzDecompress(&bs);
    const std::size_t produced = out_buf.size() - bs.avail_out;
    if (produced > size - total) return "more data than the entry's size";
    if (produced > 0 &&
        !out.write(reinterpret_cast<const std::uint8_t*>(out_buf.data()), produced)) {
      return "output failed";
    }
    total += produced;
    if (rc == BZ_STREAM_END) break;
    if (rc == BZ_MEM_ERROR) return "out of memory";
    if (rc != BZ_OK) return "damaged data";
    // The library returns BZ_OK even when a call gets nothing done for lack of input, so a cut
    // stream has to be recognised here by the absence of both input and output.
    if (input_done && bs.avail_in == 0 && produced == 0) return "damaged data: truncated";
  }
  return total == size ? "" : "data ends before the entry's size";
}

// Eight digits and the terminating zero fill the buffer exactly; 1234 becomes "000004d2".
std::string hex32(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

// Finds the end of central directory record, which a comment of up to 64 KB
// may follow. Returns its position within `tail`, or -1.
long find_end_record(const std::vector<std::uint8_t>& tail) {
  if (tail.size() < kEndSize) return -1;
  // A record whose comment ends exactly at the end of the file is preferred
  // over a stray signature inside a comment.
  for (int exact = 1; exact >= 0; --exact) {
    // Walks backwards from the last place where a whole record fits. The decrement inside the
    // condition lets the unsigned `pos` reach 0 without wrapping: a tail of 100 bytes is tested at
    // 78 down to 0, so the reads at pos + 20 stay inside.
    for (std::size_t pos = tail.size() - kEndSize + 1; pos-- > 0;) {
      if (get32(&tail[pos]) != kEndSig) continue;
      const std::size_t end = pos + kEndSize + get16(&tail[pos + 20]);
      // The second pass also accepts a record that ends early; read_directory() counts the bytes
      // after it as trailing.
      if (exact ? end == tail.size() : end <= tail.size()) return static_cast<long>(pos);
    }
  }
  return -1;
}

}  // namespace

// A method accepted here also needs a case in extract(), whose switch has no default: without one
// nothing would be decoded and a non-empty entry would end as a size mismatch.
bool method_supported(std::uint16_t method) {
  switch (method) {
    case 0:  // stored
    case 1:  // shrunk
    case 2:  // reduced, factors 1-4
    case 3:
    case 4:
    case 5:
    case 6:   // imploded
    case 8:   // deflated
    case 9:   // deflate64
    case 12:  // bzip2
      return true;
    default:
      return false;
  }
}

bool is_symlink(const Entry& e) {
  constexpr int kHostUnix = 3;
  // Unix hosts keep the file mode in the upper 16 bits of the attributes. Mode 0120777 masked with
  // 0170000 gives 0120000, the type of a symbolic link; on another host those bits need not be a
  // mode.
  return e.made_by >> 8 == kHostUnix && ((e.external_attr >> 16) & 0170000) == 0120000;
}

bool ZipReader::read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
  // The offset is checked first, so the subtraction cannot wrap, however large a value the archive
  // supplies. Reading 0 bytes at the end of the file succeeds, which lets an empty file get as far
  // as the search for the end record.
  if (offset > file_size_ || n > file_size_ - offset) return false;
  FileRange range(*file_, offset, n);
  return range.read_exact(buf, n);
}

bool ZipReader::central_record_at(std::uint64_t offset) {
  std::array<std::uint8_t, 4> sig;
  return read_at(offset, sig.data(), sig.size()) && get32(sig.data()) == kCentralSig;
}

std::string ZipReader::open(const std::string& path) {
  // This destroys the file of an earlier open by path, to which file_ may still point. Each way
  // out from here must therefore give file_ a new value.
  own_ = std::make_unique<dosio::ReadOnlyFile>();
  if (!own_->open(dosio::posix_disk(), path)) {
    // Saved at once, because destroying the file object may change errno.
    const int err = errno;
    own_.reset();
    file_ = nullptr;
    entries_.clear();
    return "cannot open " + path + ": " + std::strerror(err);
  }
  std::string err = open(*own_);
  if (!err.empty()) own_.reset();
  return err;
}

std::string ZipReader::open(dosio::ReadOnlyFile& file) {
  // open(path) passes *own_ itself, which must survive; with a caller's file the old owned one is
  // no longer needed.
  if (&file != own_.get()) own_.reset();
  file_ = &file;
  entries_.clear();
  file_size_ = 0;
  data_end_ = 0;
  trailing_ = 0;
  std::string err = read_directory();
  if (!err.empty()) {
    file_ = nullptr;
    entries_.clear();
  }
  return err;
}

std::string ZipReader::read_directory() {
  dosio::FileInfo info;
  if (!file_->info(info)) return std::string("cannot read the archive: ") + std::strerror(errno);
  file_size_ = info.size;

  // At most 22 + 65535 = 65557 bytes, the farthest that the end record can start from the end of
  // the file if its comment is the last thing there.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, kEndSize + kMaxComment));
  std::vector<std::uint8_t> tail(tail_size);
  if (!read_at(file_size_ - tail_size, tail.data(), tail_size)) return "cannot read the archive";
  const long pos = find_end_record(tail);
  if (pos < 0) return "not a zip archive (no end of central directory record)";
  const std::uint8_t* rec = &tail[static_cast<std::size_t>(pos)];
  // Turns the position within `tail` into a file offset: in a file of 100000 bytes the tail starts
  // at 34443, so position 65535 means offset 99978.
  const std::uint64_t end_offset = file_size_ - tail_size + static_cast<std::uint64_t>(pos);
  trailing_ = file_size_ - std::min(file_size_, end_offset + kEndSize + get16(rec + 20));

  std::uint64_t this_disk = get16(rec + 4);
  std::uint64_t cd_disk = get16(rec + 6);
  std::uint64_t disk_entries = get16(rec + 8);
  std::uint64_t count = get16(rec + 10);
  std::uint64_t cd_size = get32(rec + 12);
  std::uint64_t cd_offset = get32(rec + 16);
  std::uint64_t cd_limit = end_offset;  // the central directory ends before this

  std::array<std::uint8_t, kZip64EndSize> z64{};
  if (end_offset >= kZip64LocatorSize &&
      read_at(end_offset - kZip64LocatorSize, z64.data(), kZip64LocatorSize) &&
      get32(z64.data()) == kZip64LocatorSig) {
    const std::uint64_t locator = end_offset - kZip64LocatorSize;
    // Has to be taken out now, since record_at() reads the record into the same buffer.
    std::uint64_t z64_offset = get64(z64.data() + 8);
    // On success this leaves the whole record in `z64` for the code below. It must fit between
    // `at` and the locator, and testing at <= locator first keeps the difference from wrapping.
    const auto record_at = [&](std::uint64_t at) {
      return at <= locator && locator - at >= kZip64EndSize &&
             read_at(at, z64.data(), kZip64EndSize) && get32(z64.data()) == kZip64EndSig;
    };
    // With data in front, the record is where the locator says plus that
    // much: just before the locator when it has no extensible data.
    if (!record_at(z64_offset)) {
      if (locator < kZip64EndSize || !record_at(locator - kZip64EndSize))
        return "zip64 end of central directory record missing or damaged";
      z64_offset = locator - kZip64EndSize;
    }
    this_disk = get32(z64.data() + 16);
    cd_disk = get32(z64.data() + 20);
    disk_entries = get64(z64.data() + 24);
    count = get64(z64.data() + 32);
    cd_size = get64(z64.data() + 40);
    cd_offset = get64(z64.data() + 48);
    // With a zip64 record the directory ends before that record, not before the classic one.
    cd_limit = z64_offset;
  }
  // Saturated fields without zip64 records are taken as they are: 65535
  // entries fit the 16-bit count, and the checks below catch a lie.
  if (this_disk != 0 || cd_disk != 0 || disk_entries != count) {
    return "archives split over several disks are not supported";
  }
  std::uint64_t shift = 0;
  // An offset that leads to a directory record is taken as it is. Otherwise the directory is
  // assumed to end at cd_limit: with cd_limit 8224, size 200 and a recorded offset of 5000 it
  // starts at 8024, so the shift is 3024. If that fails too, the shift stays 0 and the later
  // checks report the error.
  if (count > 0 && cd_size <= cd_limit && !central_record_at(cd_offset)) {
    const std::uint64_t start = cd_limit - cd_size;
    if (start > cd_offset && central_record_at(start)) shift = start - cd_offset;
  }
  cd_offset += shift;
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) {
    return "central directory lies outside the archive";
  }
  // A record takes at least 46 bytes, so 200 bytes hold no more than 4. This stops an invented
  // count before the loop over the records starts.
  if (count > cd_size / kCentralSize) return "entry count does not fit the central directory";
  data_end_ = cd_offset;
  return read_central_directory(cd_offset, cd_size, count, shift);
}

std::string ZipReader::read_central_directory(std::uint64_t offset, std::uint64_t size,
                                              std::uint64_t count, std::uint64_t shift) {
  FileRange cd(*file_, offset, size);
  std::vector<std::uint8_t> var;  // name, extra field and comment of one record
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string where = "central directory record " + std::to_string(i + 1) + ": ";
    std::array<std::uint8_t, kCentralSize> h;
    if (!cd.read_exact(h.data(), h.size()) || get32(h.data()) != kCentralSig) {
      return where + "missing or damaged";
    }
    const std::size_t name_len = get16(&h[28]);
    const std::size_t extra_len = get16(&h[30]);
    const std::size_t comment_len = get16(&h[32]);
    // Three 16-bit lengths, so at most 196605 bytes however damaged the record is.
    var.resize(name_len + extra_len + comment_len);
    if (!cd.read_exact(var.data(), var.size())) return where + "runs past the central directory";

    Entry e;
    e.made_by = get16(&h[4]);
    e.dos_time = get16(&h[12]);
    e.dos_date = get16(&h[14]);
    e.flags = get16(&h[8]);
    e.method = get16(&h[10]);
    e.crc = get32(&h[16]);
    e.compressed_size = get32(&h[20]);
    e.size = get32(&h[24]);
    const std::uint32_t start_disk = get16(&h[34]);
    e.external_attr = get32(&h[38]);
    e.local_offset = get32(&h[42]);
    e.name.assign(reinterpret_cast<const char*>(var.data()), name_len);

    // Saturated fields are given, in this order, by the zip64 extra field.
    const bool need_size = e.size == 0xffffffff;
    const bool need_csize = e.compressed_size == 0xffffffff;
    const bool need_offset = e.local_offset == 0xffffffff;
    if (need_size || need_csize || need_offset) {
      const std::uint8_t* p = var.data() + name_len;
      const std::uint8_t* extra_end = p + extra_len;
      bool found = false;
      // Walks the blocks of the extra field, each a 2-byte id, a 2-byte length and that many
      // bytes. A block that claims more than is left ends the search.
      while (extra_end - p >= 4) {
        const std::uint16_t id = get16(p);
        const std::size_t len = get16(p + 2);
        p += 4;
        if (len > static_cast<std::size_t>(extra_end - p)) break;
        if (id == 0x0001) {
          // Only saturated fields are present, packed without gaps. If size and offset are
          // saturated but the compressed size is not, 16 bytes are needed, with the size at 0 and
          // the offset at 8.
          const std::size_t needed = 8 * (need_size + need_csize + need_offset);
          if (len < needed) break;
          if (need_size) {
            e.size = get64(p);
            p += 8;
          }
          if (need_csize) {
            e.compressed_size = get64(p);
            p += 8;
          }
          if (need_offset) e.local_offset = get64(p);
          found = true;
          break;
        }
        p += len;
      }
      if (!found) return where + "zip64 sizes missing";
    }
    // 0xffff is the saturated form and is accepted without looking up the disk number in the zip64
    // field.
    if (start_disk != 0 && start_disk != 0xffff) return where + "entry on another disk";
    if (e.local_offset > UINT64_MAX - shift) return where + "entry data lies outside the archive";
    e.local_offset += shift;
    // Only the fixed 30 bytes of the local header can be counted here; extract() repeats the test
    // once it has read the lengths of the local name and extra field.
    if (e.local_offset > data_end_ || data_end_ - e.local_offset < kLocalSize ||
        e.compressed_size > data_end_ - e.local_offset - kLocalSize) {
      return where + "entry data lies outside the archive";
    }
    e.is_directory = (!e.name.empty() && e.name.back() == '/') || (e.external_attr & 0x10) != 0;
    e.is_volume_label = (e.external_attr & 0x08) != 0;
    entries_.push_back(std::move(e));
  }
  // Another record after the last counted one means that the count is too small, which would
  // otherwise silently drop entries. Fewer than 4 bytes left, or other data, is accepted.
  std::array<std::uint8_t, 4> next;
  if (cd.read_exact(next.data(), next.size()) && get32(next.data()) == kCentralSig) {
    return "entry count does not match the central directory";
  }
  return "";
}

std::string ZipReader::extract(const Entry& e, Sink& out) {
  if (file_ == nullptr) return "no archive open";
  if ((e.flags & 1) != 0) return "entry is encrypted";
  if (!method_supported(e.method)) {
    return "compression method " + std::to_string(e.method) + " is not supported";
  }
  std::array<std::uint8_t, kLocalSize> h;
  // Checked again because `e` comes from the caller and need not be an unchanged element of
  // entries_.
  if (e.local_offset > data_end_ || data_end_ - e.local_offset < kLocalSize ||
      !read_at(e.local_offset, h.data(), h.size()) || get32(h.data()) != kLocalSig) {
    return "local header missing or damaged";
  }
  // The local name and extra field may differ in length from the central ones, so the local
  // lengths count: an 8-byte name and no extra field put the data 38 bytes after the header's
  // start. Sizes and CRC-32 come from the central record, so entries whose local header lacks them
  // still decode.
  const std::uint64_t start = e.local_offset + kLocalSize + get16(&h[26]) + get16(&h[28]);
  if (start > data_end_ || e.compressed_size > data_end_ - start) {
    return "entry data lies outside the archive";
  }
  FileRange in(*file_, start, e.compressed_size);
  CheckingSink check(out, e.size);
  std::string err;
  switch (e.method) {
    case 0:
      err = copy_stored(in, e.size, check);
      break;
    case 1:
      err = unshrink(in, e.size, check);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      // Methods 2 to 5 become the factors 1 to 4.
      err = unreduce(in, e.size, e.method - 1, check);
      break;
    case 6:
      err = explode(in, e.size, e.flags, check);
      break;
    case 8:
      err = inflate_deflate(in, e.size, check);
      break;
    case 9:
      err = inflate64(in, e.size, check);
      break;
    case 12:
      err = decompress_bzip2(in, e.size, check);
      break;
  }
  // Comes before `err`, because a decoder whose output was refused can only report a failed write,
  // while the cause is an entry that is too long.
  if (check.overflow()) return "more data than the entry's size";
  if (!err.empty()) return err;
  if (check.count() != e.size) {
    return "size mismatch: " + std::to_string(check.count()) + " bytes instead of " +
           std::to_string(e.size);
  }
  if (check.crc() != e.crc) {
    return "CRC-32 mismatch: " + hex32(check.crc()) + " instead of " + hex32(e.crc);
  }
  return "";
}

}  // namespace zip
