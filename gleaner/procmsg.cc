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
  bool refused = false;  // the newsgroup was refused: the article is skipped
  std::string oldecho;
};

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

// A line of the article's header. Five keywords set the message's fields
// and its base; every other line (Path, Message-ID, Sender, Organization,
// Lines, X-Newsreader, NNTP-Posting-Host and the rest) leaves no trace.
void header_line(Article& a, std::string_view text) {
  const auto keyword = [&](std::string_view k) {
    if (!text.starts_with(k)) return false;
    in_line.assign(text);
    return true;
  };
  switch (text[0]) {
    case 'S':
      if (keyword("Subject: ")) set_field(m_subject, 9);
      break;
    case 'F':
      if (keyword("From: ")) set_field(m_from, 6);
      break;
    case 'R':
      if (keyword("Reply-To: ")) set_field(m_to, 10);
      break;
    case 'D':
      if (keyword("Date: ")) convdate();
      break;
    case 'N':
      if (keyword("Newsgroups: ")) {
        if (!newsgroups(in_line, a.oldecho)) {
          close_base();
          findrnews();
          a.refused = true;
          return;
        }
        a.have_newsgroups = true;
      }
      break;
    default:
      break;
  }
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
  msg_buffer.push_back(kChr227);
  a.numbytes += slen;
  return true;
}

}  // namespace

void procmsg() {
  Article a;
  dosio::forget_listings();  // what others made since the last article is seen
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
    // Most lines of text end in a line feed after a character that is no
    // blank or carriage return: stored, such a line is the batch's bytes with
    // the line feed turned into the 227.
    const std::size_t n = piece.size();
    if (a.put_header && n >= 2 && piece[n - 1] == '\n' && piece[n - 2] != ' ' &&
        piece[n - 2] != '\r' && piece[0] != '#' &&
        a.numbytes + static_cast<int>(n) <= kMaxTextBytes) {
      pcbtext(piece.data(), n);
      msg_buffer.back() = kChr227;
      a.numbytes += static_cast<int>(n);
      continue;
    }
    const std::string_view text = rtrim(piece);
    if (is_rnews(text)) {
      in_line.assign(text);
      break;
    }
    // Keywords count in the header only; from the first empty line on every
    // line is text.
    if (!a.got_blank) {
      if (!text.empty()) {
        header_line(a, text);
        if (a.refused) return;
        continue;
      }
      in_line.clear();
      a.got_blank = true;
      if (!begin_message(a)) return;
    }
    if (a.put_header && !store_line(a, text)) return;
  }
  closing_step(a);
}
