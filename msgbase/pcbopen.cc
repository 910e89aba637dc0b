#include <cerrno>
#include <cstdio>
#include <cstring>

#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"
#include "textutil/textutil.h"

namespace {

// "Error opening NAME = N" on standard output, the reason on standard error.
void open_error(const std::string& name, int err, const char* text) {
  std::printf("Error opening %s = %d\n", name.c_str(), err);
  std::fflush(stdout);
  std::fprintf(stderr, ": %s\n", text);
  std::fflush(stderr);
}

}  // namespace

int pcbopen() {
  if (!msg_file.open(echo_fname, "r+b")) {
    const int err = errno;
    open_error(echo_fname, err, std::strerror(err));
    return 1;
  }
  // A file too short to hold the three numbers is no base of ours: refuse it
  // rather than append behind garbage.
  if (!msg_file.seek(0, SEEK_END)) pcbfatal("PCBOPEN", msg_file);
  if (msg_file.tell() < 12) {
    msg_file.close();
    open_error(echo_fname, EINVAL, "file too short to be a message base");
    return 1;
  }
  index_fname = echo_fname;
  index_fname += ".ndx";
  if (!index_file.open(index_fname, "r+b")) {
    const int err = errno;
    open_error(index_fname, err, std::strerror(err));
    return 1;
  }
  if (!msg_file.seek(0, SEEK_SET)) pcbfatal("PCBOPEN", msg_file);
  getbsrl(msg_file, m_high);
  getbsrl(msg_file, m_low);
  getbsrl(msg_file, m_num_active);
  std::printf("%-40s High: %5ld Low: %5ld Active: %5ld\n", echo_fname.c_str(),
              static_cast<long>(m_high), static_cast<long>(m_low), static_cast<long>(m_num_active));
  const bool ret_code = msg_file.seek(0, SEEK_END);
  if (!ret_code) pcbfatal("PCBOPEN", msg_file);
  return 0;
}
