// What `msgscan --history ROOT` prints: the Message-ID history of a root.
#pragma once

#include <cstdio>
#include <string>

#include "dosio/dosio.h"

namespace msgscan {

// Prints the size of ROOT/HISTORY.DB (entries, bytes), its oldest and
// newest entries (arrival time in UTC and Message-ID) and whether it is
// sound, reading it without changing anything. 0 when it is sound, 1 when
// it is not, is missing or is held by a running tosser.
int report_history(dosio::Platform& platform, const std::string& root, std::FILE* out);

}  // namespace msgscan
