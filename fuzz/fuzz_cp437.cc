// Any article through the code page 437 conversion: it must not crash, hang
// or leak, and no byte of its result is the stored line end 227 or a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "charset/article.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Set up once for the fuzzing process, as a program's main would.
  static const charset::MimeLibrary mime;
  const std::string_view article(reinterpret_cast<const char*>(data), size);
  const bool plain = charset::is_plain(article);
  const std::string out = charset::to_cp437(article);
  if (out.find('\xE3') != std::string::npos || out.find('\0') != std::string::npos) std::abort();
  // A plain article has nothing to convert in its body (a last line end
  // may be added).
  const std::size_t blank = article.find("\n\n");
  if (plain && blank != std::string_view::npos && !article.starts_with('\n') &&
      article.find('\r') == std::string_view::npos) {
    const std::string body(article.substr(blank + 2));
    if (!out.ends_with(body) && !out.ends_with(body + "\n")) std::abort();
  }
  return 0;
}
