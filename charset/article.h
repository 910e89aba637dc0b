// STUB until the cp437 branch is merged: same API.
#pragma once
#include <string>
#include <string_view>
namespace charset {
bool is_plain(std::string_view article);
std::string to_cp437(std::string_view article);
std::string cp437_to_utf8(std::string_view cp437);
}  // namespace charset
