/*
 * Prints a framed report of a file error and ends the program with status 1. The overload for a
 * File only turns its error flag into 16 or 0; errno is read afterwards, so call it right after
 * the failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textutil/textutil.h"

void pcbferr(std::string_view desc, const dosio::File& thefile) {
  pcbferr(desc, thefile.error() ? 16 : 0);
}

void pcbferr(std::string_view desc, int ferror_state) {
  const int err = errno;  // the failing call's error, before printing changes it
  static const char kRule[] = "================================================================";
  std::printf("%s\n", kRule);
  std::printf("FILE ERROR IN GLEANER, Function = %.*s\n", static_cast<int>(desc.size()),
              desc.data());
  std::printf("Ferror = %d\n", ferror_state);
  std::fflush(stdout);
  std::fprintf(stderr, ": %s\n", std::strerror(err));
  std::fflush(stderr);
  std::printf("%s\n", kRule);
  std::exit(1);
}
