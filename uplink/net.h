// A TCP connection to the news server, plain or through TLS (GnuTLS), read
// a line at a time. Every wait is bounded by the configured timeout, and a
// break (Ctrl-C, SIGTERM) ends a wait within a fraction of a second.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace uplink {

// Why a connection failed: the exit status depends on it.
enum class NetError {
  kNone,
  kConnect,      // refused, unreachable, no such host
  kTimeout,      // no answer within the timeout
  kClosed,       // the server closed the connection
  kTls,          // the TLS handshake failed (not the certificate)
  kCertificate,  // the server's certificate did not verify
  kInterrupted,  // a break was asked for
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to host:port within `timeout` seconds.
  NetError connect(const std::string& host, int port, int timeout);
  // Starts TLS on the open connection: the server's certificate must be
  // signed by a certificate of `ca_file` (empty: the system's trusted
  // ones) and made for `host`.
  NetError start_tls(const std::string& host, const std::string& ca_file);
  // Sends all bytes.
  NetError send(std::string_view bytes);
  // Reads one line without its CR LF (a bare LF ends a line too). Lines
  // longer than the buffer come in pieces; `complete` says whether the
  // line ended.
  NetError read_line(std::string& line, bool& complete);
  void close();

  // What went wrong last, for the message.
  const std::string& error() const { return error_; }

 private:
  NetError fill();
  NetError wait(bool for_write);
  struct Tls;
  int fd_ = -1;
  int timeout_ = 60;
  std::unique_ptr<Tls> tls_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string error_;
};

}  // namespace uplink
