/*
 * Turns the command line of uplink into one call of fetch() or post() and hands back the exit
 * status. run() reads the arguments from left to right, checks that command and options fit
 * together, picks the configuration file, loads it and then starts the job. Complaints about usage
 * go through usage_error(), which gives them one form and the status kUsage; an unsound
 * configuration ends with the same status.
 */
#include "uplink/cli.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "dosio/dosio.h"
#include "uplink/config.h"
#include "uplink/fetch.h"
#include "uplink/post.h"
#include "version.h"

namespace uplink {
namespace {

constexpr const char* kDefaultConfig = "/etc/uplink.conf";

const char* const kUsageText =
    "Usage: uplink [-c FILE] fetch\n"
    "       uplink [-c FILE] [--dry-run] post\n"
    "\n"
    "fetch: fetches the new articles of the carried newsgroups from the news\n"
    "server into .bag files (rnews batches) in the bag directory, for gleaner.\n"
    "post: posts the board's new public messages marked for the network in the\n"
    "bases of GROUPS.LST to the news server.\n"
    "\n"
    "  -c FILE, --config FILE  the configuration (default $UPLINK_CONF, else /etc/uplink.conf)\n"
    "  -n, --dry-run           post: show the articles, send nothing, change nothing\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "Exit status: 0 done, 1 local error, 2 usage or configuration error, 3 some\n"
    "groups missing on the server, 4 the server refused, went away or timed out,\n"
    "5 login refused, 6 certificate or TLS failure, 7 the server refused some\n"
    "messages (the others were posted), 75 another uplink (or for post a gleaner)\n"
    "is running on the root, 130 interrupted. See uplink(1).\n";

int usage_error(const std::string& text) {
  std::cerr << "uplink: " << text << "; try 'uplink --help'\n";
  return kUsage;
}

}  // namespace

int run(int argc, char** argv) {
  std::string config_path;
  std::string command;
  bool dry_run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Acts at once: arguments after it are not looked at, but a wrong one before it has already
    // ended the run.
    if (a == "--help" || a == "-h") {
      std::cout << kUsageText;
      return 0;
    }
    if (a == "--version") {
      std::cout << "uplink " << kVersion << "\n";
      return 0;
    }
    if (a == "-n" || a == "--dry-run") {
      dry_run = true;
    } else if (a == "-c" || a == "--config") {
      // The file is the next argument, so one must follow; the ++i below keeps the loop from
      // reading it as a command.
      if (i + 1 >= argc) return usage_error(std::string(a) + " needs a file");
      config_path = argv[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config="; the rest of the argument is the path.
      config_path = std::string(a.substr(9));
    } else if (!a.empty() && a.front() == '-') {
      return usage_error("unknown option " + std::string(a));
    } else if (command.empty()) {
      // The first word without a dash is the command, a second one is an error. Options may stand
      // on either side of it.
      command = a;
    } else {
      return usage_error("unexpected argument " + std::string(a));
    }
  }
  if (command.empty()) return usage_error("expected a command (fetch or post)");
  if (command != "fetch" && command != "post") return usage_error("unknown command " + command);
  // Checked after the loop, because -n may come before the command.
  if (dry_run && command != "post") return usage_error("--dry-run is for post");
  if (config_path.empty()) {
    const char* env = std::getenv("UPLINK_CONF");
    // An empty path counts as not given, and so does an empty UPLINK_CONF.
    config_path = env != nullptr && *env != '\0' ? env : kDefaultConfig;
  }
  Config config;
  if (const std::string err = load_config(config_path, config); !err.empty()) {
    std::cerr << "uplink: " << err << "\n";
    return kUsage;
  }
  // Installed before either command starts; the fetcher polls dosio::break_requested() between
  // articles.
  dosio::install_break_handler();
  if (command == "post") {
    PostOptions options;
    options.dry_run = dry_run;
    return post(config, options, std::cout, std::cerr);
  }
  return fetch(config, std::cout, std::cerr);
}

}  // namespace uplink
