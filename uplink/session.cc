/*
 * Holds the client side of an NNTP conversation over one connection: opening it, logging in,
 * sending commands and reading status lines and dot-terminated blocks. Steps return a Stop that
 * tests true on failure, so the first one to fail ends the chain, and its status travels up
 * unchanged. Callers check the code of a Reply themselves, since a refusal by the server still
 * counts as a reply that was read.
 */
#include "uplink/session.h"

#include <charconv>
#include <ostream>

namespace uplink {
namespace {

// All of the first three characters must parse: "200 ok" gives 200, "20x" gives -1. A signed "-12"
// gives -12 and falls to the range check in read_reply.
int reply_code(std::string_view line) {
  int v = -1;
  if (line.size() < 3) return -1;
  const auto [p, ec] = std::from_chars(line.data(), line.data() + 3, v);
  return ec == std::errc() && p == line.data() + 3 ? v : -1;
}

}  // namespace

// Config and stream are held by reference, so both must outlive the session.
Session::Session(const Config& config, std::ostream& err)
    : c_(config), err_(err), server_(config.host + ":" + std::to_string(config.effective_port())) {}

Stop Session::fail(int status, const std::string& text) {
  err_ << "uplink: " << text << "\n";
  err_.flush();
  return Stop{status};
}

Stop Session::net_fail(NetError e, const std::string& doing) {
  const std::string where = server_ + ": " + doing + ": " + conn_.error();
  switch (e) {
    case NetError::kInterrupted:
      return Stop{kInterrupted};
    case NetError::kCertificate:
      return fail(kTlsFailed,
                  where + " (the server's certificate is not trusted; see ca-file in uplink.conf)");
    case NetError::kTls:
      return fail(kTlsFailed, where);
    default:
      return fail(kServerFailed, where);
  }
}

Stop Session::read_reply(Reply& r) {
  bool complete = false;
  const NetError e = conn_.read_line(r.line, complete);
  if (e != NetError::kNone) return net_fail(e, "reading the answer");
  r.code = reply_code(r.line);
  if (r.code < 100 || r.code > 599)
    return fail(kServerFailed, server_ + ": not a news server's answer: " + r.line);
  return {};
}

Stop Session::command(const std::string& line, Reply& r) {
  const NetError e = conn_.send(line + "\r\n");
  // Only the first word is named: a failed AUTHINFO USER line reports "sending AUTHINFO", without
  // the user name.
  if (e != NetError::kNone) return net_fail(e, "sending " + line.substr(0, line.find(' ')));
  return read_reply(r);
}

Stop Session::send(std::string_view bytes, const std::string& doing) {
  const NetError e = conn_.send(bytes);
  if (e != NetError::kNone) return net_fail(e, doing);
  return {};
}

Stop Session::read_block(std::string& into) {
  into.clear();
  // A long line may arrive in pieces, with complete false until the last. Only a piece that begins
  // a line is unstuffed: "..x" becomes ".x", a lone complete "." ends the block, and a dot opening
  // a later piece is kept as text.
  bool at_start = true;
  for (;;) {
    bool complete = false;
    const NetError e = conn_.read_line(line_, complete);
    if (e != NetError::kNone) return net_fail(e, "reading a listing or an article");
    std::string_view l = line_;
    if (at_start && !l.empty() && l.front() == '.') {
      if (l.size() == 1 && complete) return {};
      l.remove_prefix(1);
    }
    into.append(l);
    if (complete) into += '\n';
    at_start = complete;
  }
}

Stop Session::connect() {
  const int port = c_.effective_port();
  NetError e = conn_.connect(c_.host, port, c_.timeout);
  if (e != NetError::kNone) return net_fail(e, "cannot connect");
  // With kYes the handshake precedes the greeting; with kStartTls it waits for the greeting and a
  // 382, and no second greeting is read.
  if (c_.tls == Tls::kYes) {
    e = conn_.start_tls(c_.host, c_.ca_file);
    if (e != NetError::kNone) return net_fail(e, "TLS");
  }
  Reply r;
  if (Stop s = read_reply(r)) return s;
  if (r.code != 200 && r.code != 201)
    return fail(kServerFailed, server_ + ": the server refused the connection: " + r.line);
  if (c_.tls == Tls::kStartTls) {
    if (Stop s = command("STARTTLS", r)) return s;
    if (r.code != 382)
      return fail(kTlsFailed, server_ + ": the server does not offer STARTTLS (" + r.line +
                                  "); nothing was sent in clear text");
    e = conn_.start_tls(c_.host, c_.ca_file);
    if (e != NetError::kNone) return net_fail(e, "TLS");
  }
  if (Stop s = login()) return s;
  // A server that does both transit and reading wants to be told.
  if (Stop s = command("MODE READER", r)) return s;
  // Other codes pass, so a server that answers 500 to an unknown command is still used.
  if (r.code == 400 || r.code == 502)
    return fail(kServerFailed, server_ + ": the server refused to serve readers: " + r.line);
  return {};
}

Stop Session::login() {
  if (c_.user.empty()) return {};
  Reply r;
  if (Stop s = command("AUTHINFO USER " + c_.user, r)) return s;
  // A 281 to the name alone ends the login without sending the password. After 381, r is
  // overwritten by the answer to PASS, which the checks below then judge.
  if (r.code == 381) {
    const NetError e = conn_.send("AUTHINFO PASS " + c_.password + "\r\n");
    if (e != NetError::kNone) return net_fail(e, "sending AUTHINFO PASS");
    if (Stop s = read_reply(r)) return s;
  }
  if (r.code == 281) return {};
  if (r.code == 481 || r.code == 482 || r.code == 502)
    return fail(kLoginRefused,
                server_ + ": the server refused the login of " + c_.user + ": " + r.line);
  if (r.code == 483)
    return fail(kTlsFailed, server_ + ": the server wants TLS before a login: " + r.line +
                                " (set tls = yes or starttls)");
  return fail(kServerFailed, server_ + ": unexpected answer to AUTHINFO: " + r.line);
}

void Session::quit() {
  (void)conn_.send("QUIT\r\n");
  conn_.close();
}

}  // namespace uplink
