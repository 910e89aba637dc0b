// Decoder for zip methods 2..5 (follower-set coding followed by run/copy
// expansion, compression factor 1..4).
#pragma once

#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

// Decodes one reduced entry; `factor` is the method number minus 1 (1..4).
// See codec.h for the contract; a factor outside 1..4 is "damaged data".
std::string unreduce(Source& in, std::uint64_t size, int factor, Sink& out);

}  // namespace zip
