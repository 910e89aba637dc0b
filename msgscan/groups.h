// What `msgscan --groups ROOT` prints: the bases gleaner created under a
// root, from the list it keeps there (one line per base, appended when the
// base is created: "NEWSGROUP DOSPATH YYYY-MM-DD", CR LF or LF at the end).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "dosio/dosio.h"
#include "msgbase/groups_list.h"

namespace msgscan {

// Prints the list under `root` (its name found without regard to case) as a
// table with a heading to `out`. Errors go to `err` as "msgscan: PATH: ...",
// a malformed line with its line number; the other lines are still printed.
// 0 when the list was read whole and every line is well formed, 1 otherwise.
int list_groups(dosio::Platform& platform, const std::string& root, std::FILE* out, std::FILE* err);

}  // namespace msgscan
