// uplink fetch: the carried groups' new articles from the news server into
// rnews batches (.bag files) in the bag directory.
#pragma once

#include <iosfwd>

#include "dosio/disk.h"
#include "uplink/config.h"
#include "uplink/session.h"

namespace uplink {

// Runs a fetch; progress on `out`, errors (one line each) on `err`.
// Returns the exit status.
int fetch(const Config& config, std::ostream& out, std::ostream& err,
          dosio::Disk& disk = dosio::posix_disk());

}  // namespace uplink
