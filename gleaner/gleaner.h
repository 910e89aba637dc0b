// GLEANER's steps: the batch scan, the article conversion, the newsgroup
// routing and the date conversion. They share the globals of msgbase/globals.h.
#pragma once

#include <string>
#include <string_view>

#include "msgbase/globals.h"

// Reads the next piece of the batch (at most 298 characters, ending after the
// line feed when it lies among them) into in_line; bytes after a NUL are
// dropped. False at the end of the file, which also sets bag_eof.
bool readline();
extern bool bag_eof;
// The same piece as a view into the batch's buffer, valid until the next
// read; in_line is left alone (but cleared at the end of the file). Inline:
// it runs for every line of the feed.
void bag_ended();
inline bool next_piece(std::string_view& piece) {
  if (input_file.read_text_line(kLinePiece, piece)) return true;
  bag_ended();
  return false;
}

// True when in_line begins with the batch separator "#! rnews".
inline bool is_rnews(std::string_view line) {
  return line.starts_with("#! rnews");
}

// Skips to the next line that begins with "#! rnews", or to the end of the file.
void findrnews();

// Converts the article that follows the "#! rnews" line in in_line into one
// message. Returns with in_line holding the next "#! rnews" line, or at the
// end of the file.
void procmsg();

// The Newsgroups step, on a trimmed line that begins with "Newsgroups: ":
// sets echoname, oldecho and echo_fname and makes the directory chain. False
// (after its message) when the name is refused.
bool newsgroups(std::string_view line, std::string& oldecho);

// Makes every missing directory level of `echoname` (levels separated by '/')
// below `rootname` (ending in '/'), except the last component. A level that
// meets an ordinary file (the message file of a parent group) is renamed as
// the collision rule renames; the path with the renamed levels is returned.
std::string crtdirs(std::string_view echoname, std::string_view rootname);

// Prints a console line of the newsgroup routing (printf-style).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tells the newsgroup routing that crtdirs has made (or tried to make) the
// directory `path`: a way that found nothing there must be worked out again.
void route_dir_made(std::string_view path);

// Reads the "Date: " line in in_line into m_date (mm-dd-yy) and m_time
// (hh:mm). A line it cannot read changes nothing.
void convdate();

// Tosses the .bag file `inbag` (`name` is its name for the error line) into
// the bases below `rootname`; false, after "Error opening ...", when it
// cannot be opened. The command line sets up those globals first.
bool toss(const std::string& name);

// The program: `gleaner SOURCEDIR ROOTDIR DELETEFLAG`; returns the exit status.
int gleaner_main(int argc, char** argv);

// Ends the run after a break: "Interrupted", exit status 130.
[[noreturn]] void interrupted();
