// One article of a batch becomes one message.
#include <cstdio>
#include <cstring>

#include "gleaner/gleaner.h"
#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/msgbase.h"
#include "textutil/textutil.h"

namespace {

// The most text one message can hold: its block count is one byte, the
// header block included, so 254 text blocks.
constexpr int kMaxTextBytes = 254 * 128;
constexpr char kChr227 = '\xE3';

// What procmsg keeps about the article being read.
struct Article {
  int numbytes = 0;
  bool got_blank = false;
  bool put_header = false;
  bool have_newsgroups = false;
  std::string oldecho;
};

// The header keywords that are dropped without a trace.
constexpr std::string_view kDropped[] = {
    "Path: ",  "Message-ID: ",   "Sender: ",           "Organization: ",
    "Lines: ", "X-Newsreader: ", "NNTP-Posting-Host: "};

void set_field(std::string& field, int start) {
  field = substr(in_line, start, kFieldLen);
  padr(field, kFieldLen);
}

// A base opened for an article that was then given up is let go. (Bases stay
// open between articles; nothing of such an article has been written.)
void close_base() {
  msg_base = nullptr;
}

// Pads the text to whole blocks, sets the block count and writes the message.
void closing_step(Article& a) {
  if (!a.put_header) {
    close_base();
    return;
  }
  static const std::string kBlanks(128, ' ');
  const int blocks = (a.numbytes + 127) / 128;
  const int remain_bytes = blocks * 128 - a.numbytes;
  pcbtext(kBlanks.data(), static_cast<std::size_t>(remain_bytes));
  pcbdone(static_cast<std::uint8_t>(blocks + 1));
  a.put_header = false;
}

// Begins the message at the article's first empty line. False when the base
// cannot be made or opened: the rest of the article has then been skipped.
bool begin_message(Article& a) {
  if (!a.have_newsgroups) {
    // An article that names no newsgroup is filed as news servers file it.
    if (!newsgroups("Newsgroups: junk", a.oldecho)) {
      close_base();
      findrnews();
      return false;
    }
    a.have_newsgroups = true;
  }
  // " %.16s %.16s-->%.16s %.16s %s", put together by hand: it is printed
  // for every article.
  static std::string progress;
  progress.assign(1, ' ');
  progress.append(a.oldecho, 0, 16).append(1, ' ').append(m_from, 0, 16).append("-->");
  progress.append(m_to, 0, 16).append(1, ' ').append(m_subject, 0, 16).append(1, ' ');
  progress.append(m_date).append(1, '\n');
  std::fwrite(progress.data(), 1, progress.size(), stdout);
  a.put_header = true;
  a.numbytes = 0;
  undo_clear();
  if (!base_is_open(echo_fname) && !file(echo_fname)) {
    std::printf("%s does not exist, creating...\n", echo_fname.c_str());
    undo_created(echo_fname);
    if (newpcbmsg(echo_fname) != 0) {
      undo_clear();
      findrnews();
      return false;
    }
    newpcbndx(echo_fname, 4);
  }
  close_base();
  if (pcbopen() != 0) {
    std::printf("ERROR OPENING MESSAGE FILE %s\n", echo_fname.c_str());
    // A base made for this article whose index could not be made (no room
    // for one more file) goes again: left behind, it would be a message
    // file without index that every later article of the group fails on.
    pcbundo();
    findrnews();
    return false;
  }
  pcbhdr();
  pcbundx();
  return true;
}

// Stores a line of text. A text that would outgrow one message goes on in a
// new message of the same base, with the same header fields.
bool store_line(Article& a, std::string_view line) {
  const int slen = static_cast<int>(line.size()) + 1;
  if (a.numbytes + slen > kMaxTextBytes) {
    closing_step(a);
    if (!begin_message(a)) return false;
  }
  pcbtext(line.data(), line.size());
  pcbtext(&kChr227, 1);
  a.numbytes += slen;
  return true;
}

}  // namespace

void procmsg() {
  Article a;
  // Every header field starts afresh: nothing carries over from the last article.
  m_to = "ALL";
  padr(m_to, kFieldLen);
  m_from.clear();
  m_subject.clear();
  m_date.clear();
  m_time.clear();

  // Lines of text are taken from the batch's buffer as they stand; the
  // header lines, and the "#! rnews" line the caller goes on with, are kept
  // in in_line.
  std::string_view piece;
  while (next_piece(piece)) {
    if (dosio::break_requested()) {
      closing_step(a);
      interrupted();
    }
    const std::string_view text = rtrim(piece);
    if (is_rnews(text)) {
      in_line.assign(text);
      break;
    }
    // Keywords count in the header only; from the first empty line on every
    // line is text.
    if (!a.got_blank) {
      in_line.assign(text);
      const std::string_view line = in_line;
      bool dropped = false;
      for (std::string_view k : kDropped) dropped = dropped || line.starts_with(k);
      if (dropped) continue;
      if (line.starts_with("Subject: ")) {
        set_field(m_subject, 9);
        continue;
      }
      if (line.starts_with("From: ")) {
        set_field(m_from, 6);
        continue;
      }
      if (line.starts_with("Reply-To: ")) {
        set_field(m_to, 10);
        continue;
      }
      if (line.starts_with("Date: ")) {
        convdate();
        continue;
      }
      if (line.starts_with("Newsgroups: ")) {
        if (!newsgroups(line, a.oldecho)) {
          close_base();
          findrnews();
          return;
        }
        a.have_newsgroups = true;
      }
      if (in_line.empty()) {
        a.got_blank = true;
        if (!begin_message(a)) return;
      }
    }
    if (a.put_header && !store_line(a, text)) return;
  }
  closing_step(a);
}
