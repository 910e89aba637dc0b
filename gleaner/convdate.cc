// The article date. News software wrote dates in several layouts:
//   RFC 822/1036  [Wkd,] D Mon YY[YY] H:MM[:SS] [zone]
//   RFC 850       Weekday, DD-Mon-YY HH:MM:SS zone
//   asctime       Wkd Mon D HH:MM:SS YYYY
// All of them give the message its mm-dd-yy and hh:mm.
#include <algorithm>
#include <array>

#include "gleaner/convdate.h"

namespace gleaner {
namespace {

struct Month {
  std::string_view abbr, name;
  const char* text;
};

constexpr Month kMonths[] = {
    {"Jan", "January", "01"}, {"Feb", "February", "02"}, {"Mar", "March", "03"},
    {"Apr", "April", "04"},   {"May", "May", "05"},      {"Jun", "June", "06"},
    {"Jul", "July", "07"},    {"Aug", "August", "08"},   {"Sep", "September", "09"},
    {"Oct", "October", "10"}, {"Nov", "November", "11"}, {"Dec", "December", "12"},
};

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The month text of a month name (capitalised, abbreviated or in full), or nullptr.
const char* month_text(std::string_view word) {
  for (const Month& m : kMonths)
    if (word == m.abbr || word == m.name) return m.text;
  return nullptr;
}

// "7:03" or "07:03:00" as "07:03" in `out`; empty when `word` is no time.
void read_time(std::string_view word, std::string& out) {
  out.clear();
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2) return;
  const std::string_view hh = word.substr(0, colon), mm = word.substr(colon + 1, 2);
  if (!digits(hh) || mm.size() != 2 || !digits(mm)) return;
  const std::string_view rest = word.substr(colon + 3);  // seconds and what follows them
  if (!rest.empty() && rest[0] != ':' && rest[0] != '.') return;
  // Put together in place: a date is read for every article.
  const char t[5] = {hh.size() == 1 ? '0' : hh[0], hh.back(), ':', mm[0], mm[1]};
  out.assign(t, sizeof t);
}

}  // namespace

std::optional<Date> convdate(std::string_view line) {
  // Words of the value: blanks, tabs and commas separate them, and so do the
  // dashes inside an RFC 850 date (19-Nov-82).
  std::array<std::string_view, 8> w;
  std::size_t count = 0;
  const std::string_view value = line.substr(std::min<std::size_t>(6, line.size()));
  std::size_t i = 0;
  while (i < value.size() && count < w.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t' && value[i] != ',') ++i;
    std::string_view word = value.substr(start, i - start);
    if (word.empty()) break;
    // Split D-Mon-YY into three words.
    const std::size_t d1 = word.find('-');
    if (d1 != std::string_view::npos && d1 > 0 && digits(word.substr(0, d1))) {
      const std::size_t d2 = word.find('-', d1 + 1);
      if (d2 != std::string_view::npos && count + 3 <= w.size()) {
        w[count++] = word.substr(0, d1);
        w[count++] = word.substr(d1 + 1, d2 - d1 - 1);
        w[count++] = word.substr(d2 + 1);
        continue;
      }
    }
    w[count++] = word;
  }

  std::size_t k = 0;
  if (k < count && !digits(w[k]) && month_text(w[k]) == nullptr) ++k;  // weekday
  std::string_view day, year, time;
  const char* month = nullptr;
  if (k + 2 < count && digits(w[k])) {
    day = w[k];  // D Mon Y [time]
    month = month_text(w[k + 1]);
    year = w[k + 2];
    if (k + 3 < count) time = w[k + 3];
  } else if (k + 3 < count && month_text(w[k]) != nullptr) {
    month = month_text(w[k]);  // Mon D time Y
    day = w[k + 1];
    time = w[k + 2];
    year = w[k + 3];
  }
  if (month == nullptr || !digits(day) || day.size() > 2 || !digits(year) || year.size() < 2 ||
      year.size() > 4)
    return std::nullopt;

  Date d;
  read_time(time, d.time);
  // mm-dd-yy, put together in place.
  const char date[8] = {month[0],
                        month[1],
                        '-',
                        day.size() == 1 ? '0' : day[0],
                        day.back(),
                        '-',
                        year[year.size() - 2],
                        year.back()};
  d.date.assign(date, sizeof date);
  return d;
}

}  // namespace gleaner
