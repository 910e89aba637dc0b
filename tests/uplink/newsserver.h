// The test news server (newsserver.sh: inn2 on 127.0.0.1 with TLS and a
// login) from C++: started once, fed with nntpfeed.py, stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace testnews {

class NewsServer {
 public:
  // Starts the server in a temporary directory. When it cannot be had,
  // skip_reason() says why (the tests then skip).
  NewsServer(const std::string& script, const std::string& feeder);
  ~NewsServer();
  NewsServer(const NewsServer&) = delete;
  NewsServer& operator=(const NewsServer&) = delete;

  bool up() const { return skip_.empty() && error_.empty(); }
  const std::string& skip_reason() const { return skip_; }
  const std::string& error() const { return error_; }
  // A value of server.env (FEED_PORT, PLAIN_PORT, TLS_PORT, CA_FILE, ...).
  std::string get(const std::string& key) const;
  int port(const std::string& key) const { return std::stoi(get(key)); }
  // Feeds `count` generated articles to `group`, with the Message-IDs
  // <PREFIX-K@test.invalid>. "" or the error.
  std::string feed(const std::string& group, int count, const std::string& prefix,
                   int body_lines = 5);

 private:
  std::string script_, feeder_;
  testrun::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string skip_, error_;
};

// Starts one server for a whole test program and feeds it the groups:
// `server` points at it while the tests run (a test skips when it says
// why it is not up).
struct Fed {
  const char* group;
  int count;
  const char* prefix;
};
class ServerEnvironment : public ::testing::Environment {
 public:
  ServerEnvironment(NewsServer*& server, std::string script, std::string feeder,
                    std::vector<Fed> groups)
      : server_(server),
        script_(std::move(script)),
        feeder_(std::move(feeder)),
        groups_(std::move(groups)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  NewsServer*& server_;
  std::string script_, feeder_;
  std::vector<Fed> groups_;
};

}  // namespace testnews
