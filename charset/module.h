// The conversion as a module that gleaner loads only when --cp437 is given:
// the MIME library and the libraries it brings then cost nothing to a run
// that stores bytes as they come.
#pragma once

#include <cstddef>

extern "C" {

// The module's entry points, all C, so that the loader needs one symbol.
struct CharsetModule {
  // True when the article needs no conversion.
  bool (*is_plain)(const char* article, std::size_t size);
  // Converts the article; the result stays valid until the next call.
  const char* (*to_cp437)(const char* article, std::size_t size, std::size_t* out_size);
};

// The module's one exported symbol.
const CharsetModule* gleaner_cp437_module();
}

// The module's file name, installed beside gleaner's other files.
inline constexpr const char* kCharsetModuleName = "gleaner-cp437.so";
