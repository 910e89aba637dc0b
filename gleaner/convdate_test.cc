/*
 * Feeds a table of "Date: " lines to convdate() and compares the date and time texts that come
 * back, or checks that nothing does.
 */
#include <gtest/gtest.h>

#include "gleaner/convdate.h"

TEST(Convdate, LayoutsOfNewsDates) {
  struct Case {
    const char* line;
    // Null when convdate() must return nothing; the time is then not looked at.
    const char* date;
    // Padded and cut to the minute, so 7:03:00 is expected as 07:03; empty when only the date can
    // be read.
    const char* time;
  } cases[] = {
      // The classic layout.
      {"Date: Tue, 15 Feb 1994 10:22:33 GMT", "02-15-94", "10:22"},
      {"Date: 15 Feb 1994 10:22:33 GMT", "02-15-94", "10:22"},
      {"Date: Sun, 5 Jun 1994 07:03:00 -0400", "06-05-94", "07:03"},
      // Two-digit years, one-digit hours, full month names, no seconds.
      {"Date: Tue, 15 Feb 94 10:22:33 GMT", "02-15-94", "10:22"},
      {"Date: 5 Jun 1994 7:03:00", "06-05-94", "07:03"},
      {"Date: 15 February 1994 10:22:33 GMT", "02-15-94", "10:22"},
      {"Date: Mon, 2 May 2005 08:00 +0000 (UTC)", "05-02-05", "08:00"},
      {"Date: Sun,5 Jun 1994 07:03:00", "06-05-94", "07:03"},
      // RFC 850 and asctime.
      {"Date: Friday, 19-Nov-82 16:14:55 EST", "11-19-82", "16:14"},
      {"Date: Fri Nov 19 16:14:55 1982", "11-19-82", "16:14"},
      {"Date: Fri Nov  9 6:14:55 1982", "11-09-82", "06:14"},
      // A date without a time keeps the date.
      {"Date: 15 Feb 1994", "02-15-94", ""},
      // Lines it cannot read give nothing.
      {"Date: yesterday", nullptr, nullptr},
      {"Date: 15 feb 1994 10:22:33", nullptr, nullptr},
      {"Date: 15 Feb", nullptr, nullptr},
      {"Date: Feb 1994", nullptr, nullptr},
      {"Date: ", nullptr, nullptr},
      {"Date:", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto d = gleaner::convdate(c.line);
    // Ends the whole test on a mismatch, so a null date never reaches the string comparisons
    // below, and later rows do not run.
    ASSERT_EQ(d.has_value(), c.date != nullptr) << c.line;
    if (!d) continue;
    EXPECT_EQ(d->date, c.date) << c.line;
    EXPECT_EQ(d->time, c.time) << c.line;
  }
}
