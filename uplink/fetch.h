// uplink fetch: the carried groups' new articles from the news server into
// rnews batches (.bag files) in the bag directory.
#pragma once

#include <iosfwd>

#include "dosio/disk.h"
#include "uplink/config.h"

namespace uplink {

// Exit statuses of uplink; `newsfeed` goes on feeding after 0, 3, 4 and 75.
enum Status : int {
  kDone = 0,           // every carried group fetched
  kLocalError = 1,     // a bag, the state or the root could not be written or read
  kUsage = 2,          // wrong usage or configuration
  kGroupsSkipped = 3,  // some groups missing on the server; the others fetched
  kServerFailed = 4,   // the server refused, went away or stopped answering
  kLoginRefused = 5,   // the server refused the login (or wants one)
  kTlsFailed = 6,      // the certificate did not verify, or TLS could not be had
  kBusy = 75,          // another uplink is fetching into the same root
  kInterrupted = 130,  // Ctrl-C, SIGTERM, SIGHUP
};

// Runs a fetch; progress on `out`, errors (one line each) on `err`.
// Returns the exit status.
int fetch(const Config& config, std::ostream& out, std::ostream& err,
          dosio::Disk& disk = dosio::posix_disk());

}  // namespace uplink
