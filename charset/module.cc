#include "charset/module.h"

#include <string>

#include "charset/article.h"

namespace {

bool is_plain(const char* article, std::size_t size) {
  return charset::is_plain(std::string_view(article, size));
}

const char* to_cp437(const char* article, std::size_t size, std::size_t* out_size) {
  // The MIME library is set up once for the life of the process (it cannot
  // be set up again once shut down), on the first article that needs it.
  static charset::MimeLibrary library;
  static std::string converted;
  converted = charset::to_cp437(std::string_view(article, size));
  *out_size = converted.size();
  return converted.data();
}

const CharsetModule kModule = {is_plain, to_cp437};

}  // namespace

const CharsetModule* gleaner_cp437_module() {
  return &kModule;
}
