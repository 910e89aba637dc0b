// The process and the console on POSIX: the key wait, break handling,
// modules, limits.
#include <dlfcn.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "dosio/dosio.h"

namespace dosio {

// Raises the soft limit toward 4096 and reports no more than that: a soft limit of 1024 becomes
// 4096 under a hard limit of 524288, but 2048 under a hard limit of 2048. When the raise is
// refused the old soft limit is the answer, and 256 when the limits cannot be read.
int max_open_files() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  if (lim.rlim_cur < lim.rlim_max && lim.rlim_cur < 4096) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 4096) return 4096;
  return static_cast<int>(lim.rlim_cur);
}

std::string program_dir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  const std::size_t slash = p.rfind('/');
  // A program directly in the root keeps its slash: "/prog" gives "/", not an empty string, while
  // "/opt/bin/prog" gives "/opt/bin".
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

long process_id() {
  return static_cast<long>(::getpid());
}

Module::~Module() {
  // Left loaded: what it set up may live until the program ends.
}

bool Module::open(const std::string& path, std::string& error) {
  // RTLD_NOW binds the functions here, so a module with an unresolved one fails in open() and not
  // at a later call; RTLD_LOCAL keeps its names out of the lookups of other libraries.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error = e != nullptr ? e : "cannot be loaded";
    return false;
  }
  return true;
}

void* Module::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

int getkey() {
  std::fflush(stdout);
  unsigned char c = 0;
  termios old_mode;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &old_mode) != 0) return EOF;
  termios raw = old_mode;
  // Without ICANON the read returns after one byte, not after a whole line. ISIG is left as it
  // was, so Ctrl-C can still raise its signal.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  const ssize_t got = ::read(STDIN_FILENO, &c, 1);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
  return got == 1 ? c : EOF;
}

namespace detail {
volatile std::sig_atomic_t g_break = 0;
}
namespace {
extern "C" void on_break(int) {
  detail::g_break = 1;
}
}  // namespace

void install_break_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_break;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace dosio
