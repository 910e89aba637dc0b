// The date of an article, from its "Date: " line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gleaner {

struct Date {
  std::string date;  // mm-dd-yy
  std::string time;  // hh:mm; empty when the line has no readable time
};

// Reads a trimmed line that begins with "Date: ". Nothing when the line
// holds no date that can be read.
std::optional<Date> convdate(std::string_view line);

}  // namespace gleaner
