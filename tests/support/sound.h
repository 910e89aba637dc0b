// The base checker of msgscan as the tests ask it: "" when sound.
#pragma once

#include <string>

#include "msgscan/check.h"

namespace testrun {

// Checks `path` (a message file, or a directory: every base under it) with
// msgscan's checker. Returns "" when every base is sound, otherwise every
// line the checker printed, each ended by a line feed. Adds the counts to
// `summary` when given.
std::string base_problems(const std::string& path, msgscan::Summary* summary = nullptr);

}  // namespace testrun
