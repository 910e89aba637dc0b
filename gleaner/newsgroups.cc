// The Newsgroups step: the article's first newsgroup becomes the path of its
// message file below the root directory.
#include <cstdio>

#include "gleaner/gleaner.h"
#include "msgbase/globals.h"
#include "textutil/textutil.h"

namespace {

// Device names that a message file may not bear.
constexpr std::string_view kDevices[] = {"aux", "lpt1", "prn"};

}  // namespace

bool newsgroups(std::string_view line, std::string& oldecho) {
  echoname = substr(line, 12, kEchoTake);
  rtrim(echoname);
  const int foundpos = at(",", echoname);
  if (foundpos > 0) echoname.resize(static_cast<std::size_t>(foundpos));
  if (echoname.size() > static_cast<std::size_t>(kEchoNameMax)) {
    std::printf("Error, echoname %s greater than 35 characters\n", echoname.c_str());
    return false;
  }
  oldecho = echoname;
  replchr(echoname, '.', '/');
  echoname = crtdirs(echoname, rootname);
  if (rootname.size() + echoname.size() > static_cast<std::size_t>(kEchoPathMax)) {
    std::printf("Error, %s + %s greater than 40 characters\n", rootname.c_str(), echoname.c_str());
    return false;
  }
  echo_fname = rootname + echoname;

  const int slash = rat("/", echo_fname);
  const int testlen = static_cast<int>(echo_fname.size()) - slash - 1;
  const std::string_view fname_test = std::string_view(echo_fname).substr(slash + 1);
  bool device = false;
  for (std::string_view d : kDevices) device = device || fname_test == d;
  if (device) echo_fname += '2';
  if (testlen > 8) echo_fname.resize(echo_fname.size() - static_cast<std::size_t>(testlen - 8));

  // A message file may not take the name of a directory.
  dosio::DirSearch search;
  if (search.first(echo_fname, dosio::kDirectory) && search.found().attrib == dosio::kDirectory) {
    if (testlen >= 8)
      echo_fname.back() = '2';
    else
      echo_fname += '2';
    std::printf("Directory collision, new name is %s\n", echo_fname.c_str());
  }
  return true;
}
