/*
 * Runs msgscan's checker with a fresh summary, so that the verdict covers this call alone, and
 * then adds its counts to the running totals of a caller that keeps some.
 */
#include "tests/support/sound.h"

namespace testrun {

std::string base_problems(const std::string& path, msgscan::Summary* summary) {
  msgscan::Summary mine;
  std::string lines;
  dosio::Platform platform;
  msgscan::check_path(platform, path, mine,
                      [&lines](const std::string& line) { lines += line + "\n"; });
  if (summary != nullptr) {
    summary->bases += mine.bases;
    summary->messages += mine.messages;
    summary->unsound += mine.unsound;
    summary->walk_problems += mine.walk_problems;
  }
  return mine.all_sound() ? "" : lines;
}

}  // namespace testrun
