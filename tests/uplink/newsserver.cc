/*
 * Drives the server script through testrun::run: the constructor starts the server and reads the
 * settings it left in server.env, and feed() passes the port found there to the Python feeder. A
 * start that fails leaves a skip reason or an error instead of throwing, and up() is true when
 * neither is set.
 */
#include "tests/uplink/newsserver.h"

#include <cstdio>
#include <sstream>

namespace testnews {

NewsServer::NewsServer(const std::string& script, const std::string& feeder)
    : script_(script), feeder_(feeder) {
  const testrun::Result r = testrun::run("/bin/bash", {script_, "start", dir_ / "server"});
  // Status 77 means that the server cannot be had here, and the first line of output becomes the
  // reason.
  if (r.status == 77) {
    skip_ = r.out.empty() ? "news server not available" : r.out.substr(0, r.out.find('\n'));
    return;
  }
  if (r.status != 0) {
    error_ =
        "newsserver.sh start failed with status " + std::to_string(r.status) + ": " + r.out + r.err;
    return;
  }
  std::istringstream in(testrun::read_file(dir_ / "server/server.env"));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // KEY="a b" is kept as a b, without its quotes.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    env_[line.substr(0, eq)] = v;
  }
}

NewsServer::~NewsServer() {
  // dir_ is destroyed after this body, so the stop script still finds the server's directory.
  testrun::run("/bin/bash", {script_, "stop", dir_ / "server"});
}

std::string NewsServer::get(const std::string& key) const {
  const auto it = env_.find(key);
  return it == env_.end() ? "" : it->second;
}

std::string NewsServer::feed(const std::string& group, int count, const std::string& prefix,
                             int body_lines) {
  const testrun::Result r =
      testrun::run("/usr/bin/env", {"python3", feeder_, get("FEED_PORT"), "--group", group,
                                    "--count", std::to_string(count), "--prefix", prefix,
                                    "--body-lines", std::to_string(body_lines)});
  return r.status == 0 ? "" : "nntpfeed.py failed: " + r.out + r.err;
}

void ServerEnvironment::SetUp() {
  // server_ is a reference, so this sets the test program's own pointer.
  server_ = new NewsServer(script_, feeder_);
  if (!server_->up()) {
    if (!server_->skip_reason().empty()) std::printf("%s\n", server_->skip_reason().c_str());
    return;
  }
  for (const Fed& f : groups_) ASSERT_EQ(server_->feed(f.group, f.count, f.prefix), "");
}

void ServerEnvironment::TearDown() {
  delete server_;
  server_ = nullptr;
}

}  // namespace testnews
