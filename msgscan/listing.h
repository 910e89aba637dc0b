// What `msgscan BASE` and `msgscan --text N BASE` print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "dosio/dosio.h"

namespace msgscan {

// Prints the header block's numbers and a table of the messages to `out`;
// anything that stopped the walk from reading a message goes to `err` as
// "msgscan: NAME: ...". 0 when the whole file was listed, 1 otherwise.
// With `utf8` the fields (code page 437) are printed as UTF-8.
int list_base(dosio::Platform& platform, const std::string& path, std::FILE* out, std::FILE* err,
              bool utf8 = false);

// Prints the text of message `number` to `out`. 0 when it was printed
// whole; 1 when the base cannot be read, holds no such message or the text
// is cut short (what there is is printed). With `utf8` the text (code page
// 437) is printed as UTF-8.
int print_text(dosio::Platform& platform, const std::string& path, std::uint32_t number,
               std::FILE* out, std::FILE* err, bool utf8 = false);

}  // namespace msgscan
