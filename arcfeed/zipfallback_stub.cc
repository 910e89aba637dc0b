// Stands in for the zip reader of our own until it is part of the build:
// archives that need it are refused whole.
#include "arcfeed/extract.h"

namespace arcfeed {

std::string extract_zip_ours(const std::string& /*archive*/, const std::string& /*tmpdir*/) {
  return "unsupported compression method";
}

}  // namespace arcfeed
