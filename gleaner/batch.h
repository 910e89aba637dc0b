// Reading a .bag: an rnews batch (plain, or compressed as news servers
// send them), split into its articles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dosio/dosio.h"

namespace gleaner {

inline constexpr std::size_t kLinePiece = 298;

// The lines of one article, in pieces of at most 298 characters (a longer
// line comes in several); a NUL byte reads as a blank.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next piece; false at the end of the article. It is asked for every
  // line of the feed: a line that lies whole in the window is handed out
  // here, without a call; more() gives the others.
  bool next(std::string_view& piece) {
    if (window_ != window_end_) {
      const std::size_t n = std::min(static_cast<std::size_t>(window_end_ - window_), kLinePiece);
      if (const void* nl = std::memchr(window_, '\n', n)) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - window_) + 1;
        piece = {window_, len};
        window_ += len;
        return true;
      }
    }
    return more(piece);
  }

 protected:
  // The next piece when the window holds no whole line.
  virtual bool more(std::string_view& piece) = 0;

  // Bytes of the article, read already: each line in them is a piece as it
  // stands. Empty when the source keeps none.
  const char* window_ = nullptr;
  const char* window_end_ = nullptr;
};

// True when the line begins with the batch separator "#! rnews".
inline bool is_rnews(std::string_view line) {
  return line.starts_with("#! rnews");
}

class Bag : public LineSource {
 public:
  enum class Opened {
    kOk,
    kCannotOpen,  // errno set
    kNoBatch,     // compressed data that does not unpack, or a batch of an unknown kind
  };
  // Opens `path`. A compressed batch ("#! cunbatch" and its kin, or a file
  // that begins with gzip, compress, bzip2 or xz bytes) is unpacked first,
  // in-process, into a temporary file.
  Opened open(dosio::Platform& platform, const std::string& path, std::string& why);

  // The bag as it was opened: its size, time and inode.
  const dosio::FileStat& id() const { return opened_; }
  // Goes on at `offset` of the batch (unpacked): where an article begins.
  void go_on_at(std::int64_t offset);
  // Where the article being read begins, and where the one after the last
  // read begins (the end of the batch when none follows).
  std::int64_t article_start() const { return article_at_; }
  std::int64_t next_start() const { return pending_rnews_ ? pending_at_ : file_.offset(); }

  // Goes on to the next article: after a "#! rnews" line, or the whole file
  // when it holds one article without any. False at the end of the bag.
  bool next_article();

  // Skips what is left of the current article.
  void skip_article();

  std::uint64_t articles() const { return articles_; }
  bool empty() const { return size_ == 0; }
  // True when the file changed (size or modification time) since it was opened.
  bool changed(dosio::Platform& platform);
  // True when the article being read is delimited by its byte count.
  bool counted() const { return end_ >= 0; }

 private:
  bool more(std::string_view& piece) override;
  // The window: the line buffer's bytes up to the article's end (counted
  // articles only: a line framed one ends at a "#! rnews" line, which the
  // window does not look for).
  void open_window();
  // Moves the file past what the window handed out, and closes it.
  void close_window();

  const char* window_start_ = nullptr;
  dosio::File file_;
  dosio::FileStat opened_;
  std::string path_;
  std::int64_t size_ = 0;
  std::int64_t end_ = -1;  // end of a counted article, -1 in line framing
  bool in_article_ = false;
  bool pending_rnews_ = false;   // the line that ended the last article is a "#! rnews" line
  std::int64_t pending_at_ = 0;  // where that line begins
  std::int64_t article_at_ = 0;  // where the article being read begins
  std::string rnews_line_;
  bool bare_ = false;  // one article without a "#! rnews" line
  std::uint64_t articles_ = 0;
};

}  // namespace gleaner
