// One article of a batch becomes one message (or, for a long text, a few
// in the same base), put together in the run's draft and staged in its base.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "gleaner/convdate.h"
#include "gleaner/gleaner.h"
#include "msgbase/groups_list.h"
#include "textutil/textutil.h"

namespace gleaner {

namespace {

constexpr int kFieldLen = msgbase::Message::kFieldWidth;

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

// Files the article in `junk` from now on.
bool route_to_junk(Run& run, Article& a, JunkReason reason) {
  Refusal why;
  if (!newsgroups(run.platform, "Newsgroups: junk", run.rootname, run.console, run.routes, nullptr,
                  a.route, why))
    return false;
  a.have_newsgroups = true;
  a.in_junk = true;
  a.junk_reason = reason;
  return true;
}

void list_base(Run& run, const std::string& group, const std::string& path);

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
      if (text.starts_with("Subject: ")) {
        set_field(a.msg.subject, text, 9);
        a.subject.assign(text.substr(9));
      }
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
        a.newsgroups.assign(text);  // for the text of a message filed in junk
        // Worked out in place (its strings keep their room): a refused
        // group leaves the route half made, but such an article goes to
        // `junk`, whose route replaces it.
        Refusal why;
        if (newsgroups(run.platform, text, run.rootname, run.console, run.routes, &run.owners,
                       a.route, why)) {
          a.have_newsgroups = true;
          if (a.route.unowned) list_base(run, a.route.oldecho, a.route.echo_fname);
        } else {
          a.refusal = why;
        }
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

// Gives the base at `path` to `group` in GROUPS.LST: the board's name of
// it and the day. A new base's line is written with its first message, in
// the same flush: no crash keeps one without the other.
void list_base(Run& run, const std::string& group, const std::string& path) {
  // The list is made now, while there is room for it: its line waits for
  // the message.
  const std::string list = run.rootname + std::string(msgbase::kGroupsList);
  if (!run.groups_list.open(run.platform, list)) {
    run.console.alwaysf("Error writing %s: %s\n", list.c_str(), std::strerror(errno));
    run.errors = true;
    return;
  }
  run.owners.take(group, path);
  run.unit.groups_lines += msgbase::group_line(group, msgbase::dos_path(path), today());
}

// The statistics line of a base, "%-40s High: %5ld Low: %5ld Active: %5ld",
// put together by hand: it is printed for every article.
void print_statistics(Run& run, std::string_view path, const msgbase::Base& b) {
  if (run.console.quiet()) return;
  std::string& s = run.line;
  s.assign(path.substr(0, 190));
  if (s.size() < 40) s.append(40 - s.size(), ' ');
  // "%5ld" put together by hand: it is printed for every article, and
  // snprintf cost a tenth of the run.
  const auto number = [&](std::string_view label, std::int32_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    s.append(label);
    if (n < 5) s.append(5 - n, ' ');
    s.append(digits, n);
  };
  number(" High: ", b.high());
  number(" Low: ", b.low());
  number(" Active: ", b.active());
  s += '\n';
  run.console.progress(s);
}

enum class Begun { kOk, kSkip, kLost, kFatal };

// Finds, makes or opens the base of the article's route. False when it
// cannot take the article (its lines printed; `reason` says why, `fatal`
// that the run must end).
bool prepare_base(Run& run, Article& a, JunkReason& reason, bool& fatal) {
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
    run.platform.host_path(echo_fname, host);
    open = run.bases.find(host);
  }
  if (run.untrusted.count(echo_fname) != 0) {
    reason = kDamagedBase;  // reported when it was found
    return false;
  }
  bool missing = false;
  if (open == nullptr) {
    dosio::DirSearch msg;
    missing = !msg.first(run.platform, echo_fname, 0);
    // A base is made as its message file (a header block), then its
    // index; one that an interrupted run left between the two is made anew
    // (it holds no message). Looked at only for a message file of no message.
    if (!missing && msgbase::half_made(run.platform, echo_fname, msg.found().size)) {
      run.console.alwaysf("Repaired %s: left half made by an interrupted run, made anew\n",
                          echo_fname.c_str());
      missing = true;
    }
  }
  if (missing) {
    run.console.progressf("%s does not exist, creating...\n", echo_fname.c_str());
    Problem p = msgbase::newpcbmsg(run.platform, echo_fname);
    if (!p) {
      a.created = true;
      run.unit.made.push_back(echo_fname);
      p = msgbase::newpcbndx(run.platform, echo_fname, msgbase::kNewIndexBlocks);
    }
    if (p) {
      report(run, p);
      // Made but not whole (or made without its index): it goes again.
      if (a.created || p.fault == Problem::Fault::kDisk)
        msgbase::remove_base(run.bases, echo_fname);
      a.created = false;
      if (p.fault == Problem::Fault::kDisk) {
        fatal = true;
        return false;
      }
      reason = kBaseError;
      return false;
    }
    // Its message file exists now: the route holds, and the group's next
    // article need not work it out again.
    run.routes.add(a.route.oldecho, a.route, a.route.notices);
    run.platform.host_path(echo_fname, host);  // the file exists now: resolved afresh
  }
  for (;;) {
    msgbase::OpenNotes notes;
    bool full = false;
    Problem p = run.bases.pcbopen(echo_fname, host, a.base, notes, full);
    for (int power : notes.powers) {
      run.console.alwaysf("ERROR POWER IS %d\n", power);
      dosio::getkey();
    }
    if (!notes.repaired.empty())
      run.console.alwaysf("Repaired %s: %s\n", echo_fname.c_str(), notes.repaired.c_str());
    if (!p && full) {
      // Every open base holds staged messages: written, they can be closed.
      if (Problem f = flush(run, false)) {
        report(run, f);
        fatal = true;
        return false;
      }
      continue;
    }
    if (!p) p = run.bases.can_append(*a.base);
    if (!p) break;
    report(run, p);
    switch (p.fault) {
      case Problem::Fault::kOpen:
        run.console.alwaysf("ERROR OPENING MESSAGE FILE %s\n", echo_fname.c_str());
        reason = kBaseError;
        break;
      case Problem::Fault::kTrust:
        run.untrusted.insert(echo_fname);
        reason = kDamagedBase;
        break;
      default:
        fatal = true;
        break;
    }
    // A base made for this article that cannot take it goes again: left
    // behind, it would be a message file without index that every later
    // article of the group fails on.
    if (a.created) msgbase::remove_base(run.bases, echo_fname);
    a.created = false;
    a.base = nullptr;
    return false;
  }
  print_statistics(run, echo_fname, *a.base);
  return true;
}

// The line that tells why an article was filed in junk.
std::string_view junk_note(const Article& a) {
  switch (a.junk_reason) {
    case kNoNewsgroup:
      return "[Filed in junk: the article names no newsgroup]";
    case kBadNewsgroup:
      return a.refusal == Refusal::kPathTooLong
                 ? "[Filed in junk: the path of its newsgroup's base is too long for DOS]"
                 : "[Filed in junk: its newsgroup is no name for a message base]";
    case kBaseError:
      return "[Filed in junk: the base of its newsgroup could not be made or opened]";
    case kDamagedBase:
      return "[Filed in junk: the base of its newsgroup cannot be trusted]";
    case kJunkReasons:
      break;
  }
  return "[Filed in junk]";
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
    bool fatal = false;
    if (prepare_base(run, a, reason, fatal)) break;
    if (fatal) return Begun::kFatal;
    if (a.in_junk || continuation || !route_to_junk(run, a, reason)) return Begun::kLost;
  }
  a.put_header = true;
  run.draft.begin(a.msg);
  if (a.in_junk && !continuation) {
    // Where it came from and why it is here, for the sysop who files it.
    if (!a.newsgroups.empty())
      run.draft.add_line(std::string_view(a.newsgroups).substr(0, kLinePiece - 1));
    run.draft.add_line(junk_note(a));
  }
  return Begun::kOk;
}

// Takes back what the article staged: an article is stored whole or not at
// all. False when part of it was written already (a text past the hard
// limit of the stage): only undoing the unit takes that back.
bool give_up(Run& run, Article& a) {
  bool whole = true;
  if (a.written > 0 && a.base != nullptr) whole = run.bases.unstage(*a.base, a.written);
  if (a.keyed) run.history.remove(a.key);
  if (a.created && whole) msgbase::remove_base(run.bases, a.route.echo_fname);
  a.keyed = false;
  a.created = false;
  a.put_header = false;
  a.written = 0;
  return whole;
}

enum class Written { kOk, kDuplicate, kFatal };

// Completes the message in the draft and appends it to its base. `last`:
// no more text of the article follows. The article's key goes into the
// history (in memory) with its first message, to find duplicates within
// the run, and into the unit's journal with its last one: only a whole
// article is ever recorded as stored.
Written closing_step(Run& run, Article& a, bool last) {
  a.put_header = false;
  const history::Kind kind = a.in_junk ? history::Kind::kJunk : history::Kind::kStored;
  if (run.use_history && !a.keyed) {
    // An article with a Message-ID was looked up when it began.
    if (a.message_id.empty()) {
      // The header lines and the first message's text, padded as stored.
      static const std::string kBlanks(128, ' ');
      history::Hasher h;
      h.add(a.header);
      h.add(run.draft.text());
      h.add(std::string_view(kBlanks).substr(0, run.draft.padding()));
      a.key = h.key();
      if (run.history.contains(a.key, run.now)) {
        run.console.progress("Duplicate article, skipped\n");
        ++run.counts.duplicates;
        if (!give_up(run, a)) return Written::kFatal;
        return Written::kDuplicate;
      }
    }
    run.history.add(a.key, kind, run.now);
    a.keyed = true;
  }
  msgbase::Base& b = *a.base;
  // A base that holds nothing yet is listed with its first message: also
  // one made by a run that was cut off before it could store anything.
  const bool first_of_base = b.empty();
  if (Problem p = run.bases.append(b, run.draft, a.message_id, a.subject)) {
    report(run, p);
    give_up(run, a);
    return Written::kFatal;
  }
  if (first_of_base) {
    // Listed once: a base left empty by the board keeps its line.
    const std::string* owner = run.owners.owner(a.route.echo_fname);
    if (owner == nullptr || *owner != a.route.oldecho)
      list_base(run, a.route.oldecho, a.route.echo_fname);
    ++run.unit.staged.new_bases;
  }
  ++a.written;
  a.created = false;
  if (last) {
    if (a.keyed) run.unit.keys.push_back({a.key.hash, kind == history::Kind::kJunk ? 1 : 0});
    if (a.in_junk)
      ++run.unit.staged.junk[a.junk_reason];
    else
      ++run.unit.staged.stored;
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
      if (!give_up(run, a)) return Outcome::kFatal;
      ++run.counts.lost;
      run.errors = true;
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
  padr(msg.to, kFieldLen);
  msg.from.clear();
  msg.subject.clear();
  msg.date.clear();
  msg.time.clear();
  got_blank = put_header = have_newsgroups = false;
  refusal = Refusal::kNone;
  in_junk = false;
  junk_reason = kNoNewsgroup;
  message_id.clear();
  newsgroups.clear();
  subject.clear();
  header.clear();
  keyed = false;
  base = nullptr;
  created = false;
  written = 0;
}

Outcome procmsg(Run& run, LineSource& source) {
  Article& a = run.article;
  a.reset();
  run.platform.forget_listings();  // what others made since the last article is seen

  msgbase::Draft& draft = run.draft;
  std::string_view piece;
  while (source.next(piece)) {
    if (dosio::break_requested()) {
      if (!give_up(run, a)) return Outcome::kFatal;
      return Outcome::kBreak;
    }
    // Most lines of text end in a line feed after a character that is no
    // blank or carriage return: stored, such a line is the batch's bytes with
    // the line feed turned into the line end.
    const std::size_t n = piece.size();
    if (a.put_header && n >= 2 && piece[n - 1] == '\n' && piece[n - 2] != ' ' &&
        piece[n - 2] != '\r' && draft.fits(n)) {
      draft.add_fed_line(piece);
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
    if (!draft.fits(text.size() + 1)) {
      switch (closing_step(run, a, false)) {
        case Written::kOk:
          break;
        case Written::kDuplicate:
          return Outcome::kNext;
        case Written::kFatal:
          return Outcome::kFatal;
      }
      // A text of many megabytes is written as it goes.
      if (run.bases.staged_bytes() >= run.stage_hard_bytes) {
        if (Problem p = flush(run, false)) {
          report(run, p);
          return Outcome::kFatal;
        }
      }
      if (const auto end = begun(run, a, begin_message(run, a, true))) return *end;
    }
    draft.add_line(text);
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

void report(Run& run, const Problem& p) {
  const auto name = [&] { return p.path.c_str(); };
  switch (p.fault) {
    case Problem::Fault::kNone:
      return;
    case Problem::Fault::kDisk:
      pcbferr(p.op, kStreamError, p.err);
      return;
    case Problem::Fault::kCreate:
      run.console.alwaysf("ERROR CREATING FILE %s, press any key...\n", name());
      dosio::getkey();
      return;
    case Problem::Fault::kOpen: {
      run.console.alwaysf("Error opening %s = %d\n", name(), p.err);
      std::fflush(stdout);
      std::fprintf(stderr, ": %s\n", p.why.empty() ? std::strerror(p.err) : p.why.c_str());
      std::fflush(stderr);
      return;
    }
    case Problem::Fault::kTrust:
      run.console.alwaysf("%s cannot be trusted, %s: left as it is\n", name(), p.why.c_str());
      return;
    case Problem::Fault::kPlace:
      run.console.always(p.why);
      return;
  }
}

}  // namespace gleaner
