// uplink post: the messages callers wrote on the board for the network, as
// articles to the news server. The pieces an article is made of are
// functions of their own, for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "dosio/disk.h"
#include "uplink/config.h"
#include "uplink/session.h"

namespace uplink {

// The board marks a message meant for the network in its echo byte: any
// byte but a blank or NUL (the board writes 'E'; gleaner a blank).
bool marked_for_network(std::uint8_t echo);
// Public status bytes: a blank (not read yet) and '-' (read). Every other
// byte is a private message, a comment to the sysop, a message under a
// password, and never goes out.
bool public_status(std::uint8_t status);

// A message of a base as the board stored it (code page 437).
struct BoardMessage {
  std::uint32_t number = 0;
  std::uint32_t reference = 0;  // the message it answers, 0: none
  std::string from, subject;    // the 25-byte fields as stored
  std::string date, time;       // mm-dd-yy, hh:mm
  std::string text;             // lines ended by byte 227
};

// Where the article goes: the base's newsgroup, its path as GROUPS.LST
// names it and the day it was made.
struct Destination {
  std::string group, base, made;
};

// What PATH.ids knows of the message a reply answers; empty when nothing.
struct Answered {
  std::string message_id, subject;
};

// The Message-ID of message `number` of a base, the same on every run:
// <NUMBER.YYYYMMDD.GROUP@DOMAIN>.
std::string post_message_id(std::string_view domain, const Destination& to, std::uint32_t number);

// The Date of a message from its stored date and time, local time of this
// machine ("Thu, 17 Dec 2026 21:20:00 +0100"). False when they are no date.
bool article_date(std::string_view date, std::string_view time, std::string& out);

// "Re: " and the subject, unless it begins with "Re:" already (any case).
std::string reply_subject(std::string_view subject);

// A header text for the article: as it is when it is ASCII, else UTF-8 in
// RFC 2047 encoded words (bytes that are no UTF-8 taken as Latin-1).
std::string header_text(std::string_view text);

// A stored field (code page 437, padded) as UTF-8 without blanks around it.
std::string field_utf8(std::string_view cp437);

// The body: the stored text in UTF-8, a line per stored line (byte 227),
// ended by LF, trailing blanks removed (a signature line "-- " keeps its
// blank), no line longer than 998 bytes (longer ones are split, at a
// blank where one lies in the last quarter), empty lines at the end
// dropped.
std::string body_text(std::string_view cp437);

// The whole article, LF line ends. `answered` is the message it answers
// when PATH.ids knows it. `note` is set when something was made up (a date
// that could not be read).
std::string make_article(const Config& config, const Destination& to, const BoardMessage& m,
                         const Answered& answered, std::string& note);

// The article as POST sends it: CR LF line ends, leading dots doubled, the
// closing ".".
std::string wire_form(std::string_view article);

struct PostOptions {
  bool dry_run = false;  // print the articles, connect to nothing, change nothing
  // For tests: called at each step of a post (names below) so that a test
  // can end the process there: "history" (the ID committed, nothing sent),
  // "sent" (the article sent, the answer not read), "posted" (the server
  // took it, the state not yet advanced).
  std::function<void(std::string_view step)> step;
};

// Runs a post; progress on `out`, errors (one line each) on `err`. Returns
// the exit status.
int post(const Config& config, const PostOptions& options, std::ostream& out, std::ostream& err,
         dosio::Disk& disk = dosio::posix_disk());

}  // namespace uplink
