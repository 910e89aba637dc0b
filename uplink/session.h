// One conversation with the news server, for fetch and post alike: the
// connection, TLS, the login and the reading of answers, each failure
// turned into one line on the error stream and the exit status it means.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "uplink/config.h"
#include "uplink/net.h"

namespace uplink {

// Exit statuses of uplink; `newsfeed` goes on after 0, 3, 4, 7 and 75.
enum Status : int {
  kDone = 0,           // every carried group fetched, every message posted
  kLocalError = 1,     // a bag, the state, a base or the root could not be written or read
  kUsage = 2,          // wrong usage or configuration
  kGroupsSkipped = 3,  // some groups missing on the server; the others fetched
  kServerFailed = 4,   // the server refused, went away or stopped answering
  kLoginRefused = 5,   // the server refused the login (or wants one)
  kTlsFailed = 6,      // the certificate did not verify, or TLS could not be had
  kRefused = 7,        // the server refused some messages of a post; the others went
  kBusy = 75,          // another uplink (or, for post, a gleaner) works on the same root
  kInterrupted = 130,  // Ctrl-C, SIGTERM, SIGHUP
};

struct Reply {
  int code = 0;
  std::string line;
};

// What ended a step: nothing, or the status and the line already printed.
struct Stop {
  int status = kDone;
  explicit operator bool() const { return status != kDone; }
};

class Session {
 public:
  Session(const Config& config, std::ostream& err);

  // "host:port", as messages and the state name the server.
  const std::string& server() const { return server_; }

  // One line "uplink: TEXT" on the error stream; the status to end with.
  Stop fail(int status, const std::string& text);
  // A failed connection: its line and status (a break ends quietly).
  Stop net_fail(NetError e, const std::string& doing);

  // Connects, starts TLS as configured, reads the greeting, logs in and
  // asks for the reader's mode.
  Stop connect();
  Stop command(const std::string& line, Reply& r);
  Stop read_reply(Reply& r);
  // A multi-line block after its status line, dot-unstuffed, each line
  // ended by LF alone (an article as rnews batches hold it).
  Stop read_block(std::string& into);
  // Sends bytes as they are (`doing` names them for a failure).
  Stop send(std::string_view bytes, const std::string& doing);
  // Says goodbye and closes; the work is done whatever the answer.
  void quit();

 private:
  Stop login();

  const Config& c_;
  std::ostream& err_;
  const std::string server_;
  Connection conn_;
  std::string line_;
};

}  // namespace uplink
