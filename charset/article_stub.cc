/*
 * Passes text through unchanged and calls any article plain, without looking at it.
 */
#include "charset/article.h"
namespace charset {
bool is_plain(std::string_view) { return true; }
std::string to_cp437(std::string_view a) { return std::string(a); }
std::string cp437_to_utf8(std::string_view a) { return std::string(a); }
}  // namespace charset
