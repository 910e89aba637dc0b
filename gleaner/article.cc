// One article of a batch becomes one message.

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "gleaner/convdate.h"
#include "gleaner/gleaner.h"
#include "textutil/textutil.h"

namespace gleaner {

namespace {

constexpr int kMaxTextBytes = layout::kMaxTextBytes;
constexpr char kChr227 = '\xE3';
constexpr int kFieldLen = layout::kFieldLen;

void set_field(std::string& field, std::string_view line, int start) {
  field = substr(line, start, kFieldLen);
  padr(field, kFieldLen);
}

// Header keywords are ASCII; compared here, not through the C library, as
// this runs for every header line (most fail at the first letter).
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

void fatal_report(Run& run, const msgbase::Failure& failure) {
  if (!failure.lines.empty()) {
    run.console.always(failure.lines);
  } else {
    pcbferr(failure.desc, failure.ferror_state, failure.err);
  }
  run.status = kError;
}

// Files the article in `junk` from now on.
bool route_to_junk(Run& run, Article& a, JunkReason reason) {
  Refusal why;
  if (!newsgroups("Newsgroups: junk", run.rootname, run.console, run.routes, a.route, why))
    return false;
  a.have_newsgroups = true;
  a.in_junk = true;
  a.junk_reason = reason;
  return true;
}

// A line of the article's header. Five keywords set the message's fields
// and its base; the Message-ID names it in the history; every other line
// (Path, Sender, Organization, Lines, X-Newsreader, NNTP-Posting-Host and
// the rest) leaves no trace.
void header_line(Run& run, Article& a, std::string_view text) {
  if (run.use_history && !starts_with_nocase(text, "Path:") && !starts_with_nocase(text, "Xref:")) {
    a.header.append(text);
    a.header.push_back('\n');
  }
  switch (text[0]) {
    case 'S':
      if (text.starts_with("Subject: ")) set_field(a.msg.subject, text, 9);
      break;
    case 'F':
      if (text.starts_with("From: ")) set_field(a.msg.from, text, 6);
      break;
    case 'R':
      if (text.starts_with("Reply-To: ")) set_field(a.msg.to, text, 10);
      break;
    case 'D':
      if (text.starts_with("Date: ")) {
        if (const auto d = convdate(text)) {
          a.msg.date = d->date;
          a.msg.time = d->time;
        }
      }
      break;
    case 'M':
    case 'm':
      if (starts_with_nocase(text, "Message-ID:")) {
        std::string_view id = text.substr(11);
        while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
        a.message_id = id;
      }
      break;
    case 'N':
      if (text.starts_with("Newsgroups: ") && a.refusal == Refusal::kNone) {
        // Worked out in place (its strings keep their room): a refused
        // group leaves the route half made, but such an article goes to
        // `junk`, whose route replaces it.
        Refusal why;
        if (newsgroups(text, run.rootname, run.console, run.routes, a.route, why))
          a.have_newsgroups = true;
        else
          a.refusal = why;
      }
      break;
    default:
      break;
  }
}

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The line of GROUPS.LST for a new base: its newsgroup, its path as the
// board names it, the day it was made. It goes in before the base's first
// message, so that no crash leaves a base unlisted; a run cut off between
// the two left the line last in the list, and the base is not listed twice.
void list_new_base(Run& run, const Article& a) {
  // Each level as the DOS side sees it: cut to 8.3, in capitals.
  std::string dos;
  std::string_view path = a.route.echo_fname;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    if (!dos.empty()) dos += '\\';
    dos += dosio::cut83(path.substr(from, slash - from));
    from = slash + 1;
  }
  for (char& c : dos)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string listed = a.route.oldecho + " " + dos + " ";
  const std::string list = run.rootname + "GROUPS.LST";
  std::string tail;
  const std::size_t window = listed.size() + 64;  // more than the line with its date
  // A list that cannot be read gets the line: twice rather than not at all.
  if (run.groups_list.tail(list, window, tail)) {
    const bool whole_list = tail.size() < window;
    if (tail.ends_with("\r\n")) tail.resize(tail.size() - 2);
    const std::size_t nl = tail.rfind('\n');
    const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    if ((nl != std::string::npos || whole_list) && tail.compare(start, listed.size(), listed) == 0)
      return;
  }
  if (!run.groups_list.append(list, listed + today() + "\r\n")) {
    run.console.alwaysf("Error writing %s: %s\n", list.c_str(), std::strerror(errno));
    run.status = kError;
  }
}

enum class Begun { kOk, kSkip, kLost, kFatal };

// Finds, makes or opens the base of the article's route. False when it
// cannot take the article (its lines printed; `reason` says why).
bool prepare_base(Run& run, Article& a, JunkReason& reason, msgbase::Failure& failure,
                  bool& fatal) {
  const std::string& echo_fname = a.route.echo_fname;
  a.created = false;
  std::string& host = a.host;
  // Mostly the path as built is the host path itself (no level longer than
  // 8.3, no other case on disk): when a base of that host path is open, it
  // is that path's base (each level of it exists as written), found without
  // the path table.
  msgbase::Base* open = run.bases.find(echo_fname);
  if (open != nullptr) {
    host = echo_fname;
  } else {
    dosio::host_path(echo_fname, host);
    open = run.bases.find(host);
  }
  bool missing = false;
  if (open == nullptr) {
    dosio::DirSearch msg;
    missing = !msg.first(echo_fname, 0);
    // A base is made as its message file (a header block), then its
    // index; one that a killed run left between the two is made anew (it
    // holds no message). Looked at only for a message file of no message.
    if (!missing && msg.found().size <= layout::kBlock && msgbase::half_made(echo_fname)) {
      run.console.alwaysf("Repaired %s: left half made by an interrupted run, made anew\n",
                          echo_fname.c_str());
      missing = true;
    }
  }
  if (missing) {
    run.console.progressf("%s does not exist, creating...\n", echo_fname.c_str());
    const int made = msgbase::newpcbmsg(echo_fname, run.console, failure);
    if (made != 0) {
      if (made < 0) {
        msgbase::remove_base(echo_fname, run.bases);
        fatal = true;
      }
      reason = kBaseError;
      return false;
    }
    a.created = true;
    if (msgbase::newpcbndx(echo_fname, layout::kNewIndexEntries / 1024, run.console, failure) < 0) {
      msgbase::remove_base(echo_fname, run.bases);
      fatal = true;
      return false;
    }
    // Its message file exists now: the route holds, and the group's next
    // article need not work it out again.
    run.routes.add(a.route.oldecho, a.route, a.route.notices);
  }
  if (a.created) dosio::host_path(echo_fname, host);  // the file exists now: resolved afresh
  std::string why;
  switch (msgbase::pcbopen(echo_fname, host, run.bases, run.console, a.base, why, failure)) {
    case msgbase::OpenResult::kOpen:
      return true;
    case msgbase::OpenResult::kOpenError:
      run.console.alwaysf("ERROR OPENING MESSAGE FILE %s\n", echo_fname.c_str());
      reason = kBaseError;
      break;
    case msgbase::OpenResult::kUntrusted:
      run.console.alwaysf("%s cannot be trusted, %s: left as it is\n", echo_fname.c_str(),
                          why.c_str());
      reason = kDamagedBase;
      break;
    case msgbase::OpenResult::kFatal:
      fatal = true;
      break;
  }
  // A base made for this article that cannot take it goes again: left
  // behind, it would be a message file without index that every later
  // article of the group fails on.
  if (a.created) msgbase::remove_base(echo_fname, run.bases);
  a.created = false;
  return false;
}

// Begins the message at the article's first empty line (or, for a text
// too long for one message, the next message of the same base).
Begun begin_message(Run& run, Article& a, bool continuation) {
  if (!continuation) {
    if (!a.have_newsgroups || a.refusal != Refusal::kNone) {
      // An article that names no usable newsgroup is filed as news servers
      // file it.
      if (!route_to_junk(run, a, a.refusal == Refusal::kNone ? kNoNewsgroup : kBadNewsgroup))
        return Begun::kLost;
    }
    if (run.use_history && !a.message_id.empty()) {
      a.key.hash = history::hash_of_message_id(a.message_id);
      a.key.id.clear();  // not needed: the journal and the history keep hashes
      if (run.history.contains(a.key, run.now)) {
        run.console.progressf("Duplicate %s, skipped\n", a.message_id.c_str());
        ++run.counts.duplicates;
        return Begun::kSkip;
      }
    }
  }
  for (;;) {
    // " %.16s %.16s-->%.16s %.16s %s", put together by hand: it is printed
    // for every article.
    if (!run.console.quiet()) {
      std::string& progress = run.line;
      progress.assign(1, ' ');
      progress.append(a.route.oldecho, 0, 16).append(1, ' ').append(a.msg.from, 0, 16);
      progress.append("-->").append(a.msg.to, 0, 16).append(1, ' ');
      progress.append(a.msg.subject, 0, 16).append(1, ' ').append(a.msg.date).append(1, '\n');
      run.console.progress(progress);
    }
    JunkReason reason = kBaseError;
    msgbase::Failure failure;
    bool fatal = false;
    if (prepare_base(run, a, reason, failure, fatal)) break;
    if (fatal) {
      fatal_report(run, failure);
      return Begun::kFatal;
    }
    if (a.in_junk || continuation || !route_to_junk(run, a, reason)) return Begun::kLost;
  }
  a.put_header = true;
  a.numbytes = 0;
  a.append = msgbase::pcbhdr(*a.base, a.msg, run.buffer);
  msgbase::Failure failure;
  if (!msgbase::pcbundx(*a.base, a.append, failure)) {
    fatal_report(run, failure);
    return Begun::kFatal;
  }
  return Begun::kOk;
}

// Puts back what the article wrote: an article is stored whole or not at all.
// The journal is told before the history forgets the key: after a crash,
// the next run then forgets it too, whatever message took the place.
void give_up(Run& run, Article& a) {
  if (a.written > 0 && a.base != nullptr) msgbase::cut_back(*a.base, a.first, true);
  if (a.keyed) {
    history::JournalRecord& r = run.record;
    r.key.hash = a.key.hash;
    r.base = a.route.echo_fname;
    r.kind = history::Kind::kStored;
    r.number = 0;
    r.offset = 0;
    r.last = true;
    if (!run.journal.append(r)) {
      run.console.alwaysf("Error writing the history journal: %s\n", std::strerror(errno));
      run.status = kError;
    }
    run.history.remove(a.key);
  }
  if (a.created) msgbase::remove_base(a.route.echo_fname, run.bases);
  a.keyed = false;
  a.created = false;
  a.put_header = false;
}

enum class Written { kOk, kDuplicate, kFatal };

// Pads the text to whole blocks, sets the block count and writes the
// message. `last`: no more text of the article follows.
//
// The order of the writes is what makes a crash cost nothing. For each
// message: its record into the journal (a mapped file: in the system's file
// cache at once), then (with the article's first message) its key into the
// history (in memory until the next commit), then the message into its
// base (message, index entry, numbers last). A commit, every 16,384
// articles and at the end of the run, writes the keys into the history
// file and then empties the journal; their messages are complete by then.
// So whatever moment a kill strikes:
//  - an article whose key the history file holds was committed after its
//    messages were complete: it is in its base. If the kill came before the
//    journal was emptied, the next run checks its record against the base
//    too, and the whole message keeps its key;
//  - an article in a base was journaled before its message was written:
//    the next run finds the record, checks the base (after the repair that
//    opening it does) and adds the key if it is missing; a message cut off
//    is removed, and its key too, so the kept bag brings the article again;
//  - an article given up after a failed write ends with a record of
//    number 0: the next run forgets its key, whatever later message now
//    stands at its place.
// Either way the rerun stores each article exactly once.
Written closing_step(Run& run, Article& a, bool last) {
  static const std::string kBlanks(layout::kBlock, ' ');
  const int blocks = (a.numbytes + layout::kBlock - 1) / layout::kBlock;
  const int remain_bytes = blocks * layout::kBlock - a.numbytes;
  run.buffer.append(kBlanks.data(), static_cast<std::size_t>(remain_bytes));
  const auto numblocks = static_cast<std::uint8_t>(blocks + 1);
  a.put_header = false;

  const history::Kind kind = a.in_junk ? history::Kind::kJunk : history::Kind::kStored;
  bool add_key = false;
  if (run.use_history && !a.keyed) {
    // An article with a Message-ID was looked up when it began.
    if (a.message_id.empty()) {
      history::Hasher h;
      h.add(a.header);
      h.add(
          std::string_view(run.buffer.data() + layout::kBlock, run.buffer.size() - layout::kBlock));
      a.key = h.key();
      if (run.history.contains(a.key, run.now)) {
        run.console.progress("Duplicate article, skipped\n");
        ++run.counts.duplicates;
        give_up(run, a);
        return Written::kDuplicate;
      }
    }
    add_key = true;
  }
  msgbase::Base& b = *a.base;
  if (a.written == 0) a.first = msgbase::mark(b);
  if (run.use_history) {
    history::JournalRecord& r = run.record;
    r.key.hash = a.key.hash;  // the ID itself is not needed to recover
    r.kind = kind;
    r.base = a.route.echo_fname;
    r.number = static_cast<std::uint32_t>(a.append.m_num);
    r.offset = a.append.m_start_byte;
    r.last = last;
    if (!run.journal.append(r)) {
      const int err = errno;
      give_up(run, a);
      pcbferr("HISTORY", 16, err);
      run.status = kError;
      return Written::kFatal;
    }
    if (add_key) {
      run.history.add(a.key, kind, run.now);
      a.keyed = true;
    }
  }
  // A base that holds nothing yet is listed with its first message: also
  // one made by a run that was cut off before it could store anything.
  const bool first_of_base = b.high == 0 && b.msg_len == layout::kBlock;
  if (first_of_base) list_new_base(run, a);
  msgbase::Failure failure;
  if (!msgbase::pcbdone(b, run.bases, a.append, run.buffer, numblocks, failure)) {
    a.base = nullptr;  // dropped from the table: read afresh next time
    give_up(run, a);
    fatal_report(run, failure);
    return Written::kFatal;
  }
  ++a.written;
  a.created = false;
  if (first_of_base) {
    ++run.counts.new_bases;
  }
  if (last) {
    if (a.in_junk)
      ++run.counts.junk[a.junk_reason];
    else
      ++run.counts.stored;
    ++run.uncommitted;
  }
  return Written::kOk;
}

// How the article ends when its message could not be begun; nothing when
// it goes on.
std::optional<Outcome> begun(Run& run, Article& a, Begun how) {
  switch (how) {
    case Begun::kOk:
      return std::nullopt;
    case Begun::kSkip:
      return Outcome::kNext;
    case Begun::kLost:
      give_up(run, a);
      ++run.counts.lost;
      run.status = kError;
      return Outcome::kKeepBag;
    case Begun::kFatal:
      give_up(run, a);
      return Outcome::kFatal;
  }
  return Outcome::kFatal;
}

}  // namespace

void Article::reset() {
  // Every field starts afresh: nothing carries over from the last article.
  // The strings keep their room: an article then costs no allocation.
  msg.to.assign("ALL");
  padr(msg.to, layout::kFieldLen);
  msg.from.clear();
  msg.subject.clear();
  msg.date.clear();
  msg.time.clear();
  numbytes = 0;
  got_blank = put_header = have_newsgroups = false;
  refusal = Refusal::kNone;
  in_junk = false;
  junk_reason = kNoNewsgroup;
  message_id.clear();
  header.clear();
  keyed = false;
  base = nullptr;
  created = false;
  written = 0;
}

Outcome procmsg(Run& run, LineSource& source) {
  Article& a = run.article;
  a.reset();
  dosio::forget_listings();  // what others made since the last article is seen

  std::string_view piece;
  while (source.next(piece)) {
    if (dosio::break_requested()) {
      give_up(run, a);
      return Outcome::kBreak;
    }
    // Most lines of text end in a line feed after a character that is no
    // blank or carriage return: stored, such a line is the batch's bytes with
    // the line feed turned into the 227.
    const std::size_t n = piece.size();
    if (a.put_header && n >= 2 && piece[n - 1] == '\n' && piece[n - 2] != ' ' &&
        piece[n - 2] != '\r' && a.numbytes + static_cast<int>(n) <= kMaxTextBytes) {
      run.buffer.append(piece.data(), n);
      run.buffer.back() = kChr227;
      a.numbytes += static_cast<int>(n);
      continue;
    }
    const std::string_view text = rtrim(piece);
    // Keywords count in the header only; from the first empty line on every
    // line is text.
    if (!a.got_blank) {
      if (!text.empty()) {
        header_line(run, a, text);
        continue;
      }
      a.got_blank = true;
      if (const auto end = begun(run, a, begin_message(run, a, false))) return *end;
    }
    if (!a.put_header) continue;
    // A text that would outgrow one message goes on in a new message of
    // the same base, with the same header fields.
    const int slen = static_cast<int>(text.size()) + 1;
    if (a.numbytes + slen > kMaxTextBytes) {
      switch (closing_step(run, a, false)) {
        case Written::kOk:
          break;
        case Written::kDuplicate:
          return Outcome::kNext;
        case Written::kFatal:
          return Outcome::kFatal;
      }
      if (const auto end = begun(run, a, begin_message(run, a, true))) return *end;
    }
    run.buffer.append(text.data(), text.size());
    run.buffer.push_back(kChr227);
    a.numbytes += slen;
  }
  if (!a.put_header) return Outcome::kNext;
  switch (closing_step(run, a, true)) {
    case Written::kOk:
    case Written::kDuplicate:
      return Outcome::kNext;
    case Written::kFatal:
      return Outcome::kFatal;
  }
  return Outcome::kNext;
}

}  // namespace gleaner
