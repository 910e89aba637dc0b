/*
 * Opens a file of news articles, unpacking it first when it is compressed, and splits it into
 * articles that are read piece by piece. After open() succeeds, next_article() moves to the start
 * of an article and more() supplies its text until it returns false. Both work on one file
 * position and on end_, which holds the offset where a counted article stops, or -1 when only the
 * next "#! rnews" line can end it. Part of the file's buffer may be lent out as a window, and the
 * file position lags behind until close_window() settles it.
 */
#include "gleaner/batch.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace gleaner {

namespace {

// The first line of a batch that the news servers' unbatchers unpack.
bool is_compressed_batch_line(std::string_view line) {
  for (std::string_view kind : {"#! cunbatch", "#! gunbatch", "#! zunbatch", "#! bunbatch"})
    if (line.starts_with(kind)) return true;
  return false;
}

// gzip, compress, bzip2 and xz data at the very start of a file.
bool has_compressed_magic(const unsigned char* b, std::size_t n) {
  if (n >= 2 && b[0] == 0x1f && (b[1] == 0x8b || b[1] == 0x9d)) return true;
  if (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return true;
  // The literal is split because a hex escape takes every hex digit that follows: joined, the 7
  // would become part of it.
  return n >= 6 && std::memcmp(b,
                               "\xfd"
                               "7zXZ\0",
                               6) == 0;
}

// A header line ("Path: ...", "From: ...") opens a file that is one article.
bool is_header_line(std::string_view line) {
  std::size_t i = 0;
  if (line.empty() || !((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z')))
    return false;
  while (i < line.size() && line[i] != ':') {
    const char c = line[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
    ++i;
  }
  // The colon must be followed by a blank, so a line that ends right after it is no header line.
  return i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t');
}

// Feeds libarchive from `file`, starting at `offset`.
struct Feed {
  dosio::File* file;
  std::int64_t offset;
  char buffer[1 << 16];
};

// Reads at its own offset and leaves the file's position alone. A return of 0 tells libarchive
// that the data has ended.
la_ssize_t feed_read(archive*, void* data, const void** out) {
  auto* f = static_cast<Feed*>(data);
  const std::size_t n = f->file->read_at(f->offset, f->buffer, sizeof f->buffer);
  f->offset += static_cast<std::int64_t>(n);
  *out = f->buffer;
  return static_cast<la_ssize_t>(n);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks the compressed data of `in` from `offset` on into `out`.
bool unpack(dosio::File& in, std::int64_t offset, dosio::Disk& disk, dosio::File& out,
            std::string& why) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  auto feed = std::make_unique<Feed>();
  feed->file = &in;
  feed->offset = offset;
  // The compressions news servers batch with; nothing else is linked in.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_compress(a.get());
  archive_read_support_filter_xz(a.get());
  // The raw format presents the unpacked stream as one entry, so a single header call leads
  // straight to the data.
  archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  if (archive_read_open(a.get(), feed.get(), nullptr, feed_read, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    why = std::string("cannot be unpacked: ") + (e ? e : "unknown compression");
    return false;
  }
  if (!out.open_temp(disk)) {
    why = std::string("no temporary file to unpack it into: ") + std::strerror(errno);
    return false;
  }
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      const char* e = archive_error_string(a.get());
      why = std::string("cannot be unpacked: ") + (e ? e : "damaged data");
      return false;
    }
    if (!out.write(chunk.data(), static_cast<std::size_t>(n))) {
      why = std::string("cannot be unpacked: ") + std::strerror(errno);
      return false;
    }
  }
  // Writing left the position at the end; the articles are read from the start.
  out.seek(0);
  return true;
}

// The first line of `f` (at most `cap` bytes of it), read without moving it.
std::string first_line(dosio::File& f, std::size_t cap) {
  // The line feed stays on the line, which lets open() tell a whole line from one cut at `cap` or
  // by the end of the file.
  std::string line(cap, '\0');
  line.resize(f.read_at(0, line.data(), cap));
  const std::size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl + 1);
  return line;
}

}  // namespace

// `why` is filled in only for kNoBatch; kCannotOpen leaves it as it was.
Bag::Opened Bag::open(dosio::Platform& platform, const std::string& path, std::string& why) {
  path_ = path;
  if (!file_.open(platform, path) || !file_.stat(opened_)) return Opened::kCannotOpen;
  size_ = opened_.size;
  std::string line = first_line(file_, 256);
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  std::int64_t packed_from = -1;
  if (has_compressed_magic(bytes, line.size()))
    packed_from = 0;
  else if (is_compressed_batch_line(line) && line.back() == '\n')
    packed_from = static_cast<std::int64_t>(line.size());
  // -1 means plain text and 0 means packed from the first byte. After the line "#! cunbatch" and
  // its line feed the packed data starts at 12.
  if (packed_from >= 0) {
    dosio::File unpacked;
    if (!unpack(file_, packed_from, platform.disk(), unpacked, why)) return Opened::kNoBatch;
    // From here on offsets and size_ refer to the unpacked copy, while opened_ still describes the
    // file at path_, which changed() compares.
    file_ = std::move(unpacked);
    dosio::FileStat st;
    if (!file_.stat(st)) return Opened::kCannotOpen;
    size_ = st.size;
    line = first_line(file_, 256);
    if (line.starts_with("#! ") && !is_rnews(line)) {
      why = "a batch of an unknown kind inside the compressed data";
      return Opened::kNoBatch;
    }
  }
  bare_ = is_header_line(line);
  return Opened::kOk;
}

bool Bag::changed(dosio::Platform& platform) {
  dosio::FileStat now;
  // A file that can no longer be looked up counts as changed.
  return !platform.stat_path(path_, now) || now.size != opened_.size ||
         now.mtime_ns != opened_.mtime_ns;
}

void Bag::go_on_at(std::int64_t offset) {
  // Must come before the seek: settling the window afterwards would push the new position forward
  // by the bytes already used.
  close_window();
  file_.seek(offset);
  in_article_ = false;
  pending_rnews_ = false;
}

// Lends out the bytes already buffered, cut off at end_. Needs a counted article (end_ not
// negative); in others each line has to be tested for "#! rnews".
void Bag::open_window() {
  std::string_view w = file_.buffered();
  const std::int64_t left = end_ - file_.offset();
  if (left < static_cast<std::int64_t>(w.size())) w = w.substr(0, static_cast<std::size_t>(left));
  window_start_ = window_ = w.data();
  window_end_ = w.data() + w.size();
}

// Moves the file past what was taken from the window. With no window open both pointers are null
// and it advances by nothing, so it can be called at any time.
void Bag::close_window() {
  file_.advance(static_cast<std::size_t>(window_ - window_start_));
  window_start_ = window_ = window_end_ = nullptr;
}

bool Bag::next_article() {
  close_window();
  if (in_article_) skip_article();
  if (bare_) {
    if (articles_ > 0 || file_.offset() > 0) return false;
    ++articles_;
    in_article_ = true;
    article_at_ = 0;
    end_ = size_;  // nothing in it ends it early
    return true;
  }
  std::string_view line;
  for (;;) {
    // more() has already read this line to find the end of the previous article, so it is used
    // before anything further is read.
    if (pending_rnews_) {
      pending_rnews_ = false;
      line = rnews_line_;
      article_at_ = pending_at_;
    } else {
      article_at_ = file_.offset();
      if (!file_.read_line(kLinePiece, line)) return false;
    }
    if (is_rnews(line)) break;
  }
  // "#! rnews N": when the N bytes after the line end at the next "#! "
  // line or at the end of the file, they are the article, whatever lines
  // they hold. Otherwise (no count, or line ends converted on the way) a
  // "#! rnews" line ends it.
  end_ = -1;
  std::int64_t count = 0;
  // 8 is the length of "#! rnews".
  std::size_t i = 8;
  if (i < line.size() && line[i] == ' ') {
    ++i;
    std::size_t digits = 0;
    // Fifteen digits cannot overflow the count. A sixteenth stays in `rest`, which makes the count
    // unusable.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 15) {
      count = count * 10 + (line[i] - '0');
      ++i;
      ++digits;
    }
    const std::string_view rest = line.substr(i);
    const bool clean_end = rest.empty() || rest == "\n" || rest == "\r\n";
    // The position is just past the "#! rnews" line. With "#! rnews 100" and a line feed at offset
    // 0 that is 13, so `end` is 113: accepted if the file ends there or "#! " follows.
    const std::int64_t end = file_.offset() + count;
    char next[3];
    if (digits > 0 && clean_end && count > 0 && end <= size_ &&
        (end == size_ || (file_.read_at(end, next, 3) == 3 && std::memcmp(next, "#! ", 3) == 0)))
      end_ = end;
  }
  ++articles_;
  in_article_ = true;
  return true;
}

bool Bag::more(std::string_view& piece) {
  close_window();
  if (!in_article_) return false;
  if (end_ >= 0) {
    const std::int64_t left = end_ - file_.offset();
    // The read is limited to the bytes left, so a count that ends in mid-line never draws in bytes
    // of the next article.
    if (left <= 0 ||
        !file_.read_line(std::min<std::size_t>(kLinePiece, static_cast<std::size_t>(left)),
                         piece)) {
      in_article_ = false;
      return false;
    }
    open_window();
    return true;
  }
  // Taken before the read, so that pending_at_ is the start of the "#! rnews" line and not its
  // end.
  const std::int64_t at = file_.offset();
  if (!file_.read_line(kLinePiece, piece)) {
    in_article_ = false;
    return false;
  }
  if (is_rnews(piece)) {
    pending_at_ = at;
    rnews_line_.assign(piece);
    pending_rnews_ = true;
    in_article_ = false;
    return false;
  }
  return true;
}

// Reads the rest of the article and drops it. Without a count this is the only way to find where
// the next one begins.
void Bag::skip_article() {
  std::string_view piece;
  while (next(piece)) {
  }
}

}  // namespace gleaner
