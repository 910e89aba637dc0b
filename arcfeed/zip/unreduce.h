// Decoder for zip methods 2..5 (follower-set coding followed by run/copy
// expansion, compression factor 1..4).
#pragma once

#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

// Decodes one reduced entry; `factor` is the method number minus 1 (1..4).
// See codec.h for the contract; a factor outside 1..4 is "damaged data".
// `in` is read ahead in blocks of up to 4 KB, so it must end where the
// entry's compressed data ends; bytes after the end of the stream are
// ignored. On an error, up to 8 KB of decoded output may not have been
// passed to `out`.
// Copies that reach before the start of the output yield zero bytes, as
// the programs that wrote these archives assumed.
std::string unreduce(Source& in, std::uint64_t size, int factor, Sink& out);

}  // namespace zip
