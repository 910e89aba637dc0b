// The command line and the scan of the .bag files.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "gleaner/gleaner.h"
#include "msgbase/globals.h"

namespace {

int usage(const char* const* lines) {
  for (; *lines != nullptr; ++lines) std::printf("%s\n", *lines);
  return 2;
}

}  // namespace

bool toss(const std::string& name) {
  std::printf("%s\n", inbag.c_str());
  if (!input_file.open(inbag, "rb")) {
    std::printf("Error opening %s\n", name.c_str());
    return false;
  }
  bag_eof = false;
  bool have_line = readline();
  while (have_line) {
    if (dosio::break_requested()) interrupted();
    if (is_rnews(in_line)) {
      procmsg();  // returns at the next "#! rnews" line or at the end
      have_line = !bag_eof;
    } else {
      have_line = readline();
    }
  }
  input_file.close();
  return true;
}

int gleaner_main(int argc, char** argv) {
  // Progress goes out in large pieces; the key waits and the error reports
  // flush it first, so a terminal shows every line in order.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  if (argc != 4) {
    static const char* const kUsage[] = {
        "Usage: GLEANER sourcedir rootdir deleteflag", "sourcedir = where all the .bag files are",
        "rootdir = base directory for newsgroup message files",
        "deleteflag = 'y' if you want to delete the .BAG file when done", nullptr};
    return usage(kUsage);
  }
  if (std::strlen(argv[2]) > 8) {
    static const char* const kUsage[] = {
        "Usage: GLEANER rootdir", "Where rootdir = base directory for newsgroup message files",
        "Error: rootdir has a maximum length of 8 characters", nullptr};
    return usage(kUsage);
  }
  rootname = argv[2];
  if (!rootname.empty() && rootname.back() == '/') rootname.pop_back();
  dosio::set_dos_root(rootname);
  dosio::DirSearch root_search;
  // The search also finds ordinary files; a file named like the root is no
  // root (every base would fail to be made while the .bag files were deleted).
  if (rootname.empty() || !root_search.first(rootname, dosio::kDirectory) ||
      (root_search.found().attrib & dosio::kDirectory) == 0) {
    std::printf("Usage: GLEANER rootdir deleteflag\n");
    std::printf("Where rootdir = base directory for newsgroup message files\n");
    std::printf("Error: rootdir %s does not exist\n", rootname.c_str());
    return 2;
  }
  rootname += '/';
  deleteflag = static_cast<char>(std::toupper(static_cast<unsigned char>(argv[3][0])));
  if (deleteflag != 'Y' && deleteflag != 'N') {
    static const char* const kUsage[] = {"Usage: GLEANER rootdir deleteflag",
                                         "Error: deleteflag must be Y or N", nullptr};
    return usage(kUsage);
  }

  dosio::install_break_handler();
  const std::string sourcedir = argv[1];
  const std::string bagskel = sourcedir + "/*.bag";
  std::printf("Beginning to toss .bag files for %s\n", bagskel.c_str());
  dosio::DirSearch bags;
  for (bool found = bags.first(bagskel, 0); found; found = bags.next()) {
    if (dosio::break_requested()) interrupted();
    const std::string name = bags.found().name;
    inbag = sourcedir + "/" + name;
    if (!toss(name)) {
      std::fflush(stdout);
      return 1;
    }
    if (dosio::break_requested()) interrupted();  // a .bag cut short is kept
    if (deleteflag == 'Y') dosio::remove_file(inbag);
  }
  std::fflush(stdout);
  return 0;
}
