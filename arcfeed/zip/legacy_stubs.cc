// TEMPORARY: stands in for the method 1-6 decoders until their module is
// merged; delete this file (and its CMake line) then.
#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

std::string unshrink(Source&, std::uint64_t, Sink&) {
  return "method not available yet";
}
std::string unreduce(Source&, std::uint64_t, int, Sink&) {
  return "method not available yet";
}
std::string explode(Source&, std::uint64_t, std::uint16_t, Sink&) {
  return "method not available yet";
}

}  // namespace zip
