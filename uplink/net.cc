/*
 * Moves bytes between a non-blocking socket and its callers, with GnuTLS in between once start_tls
 * has run. connect makes the socket and start_tls works on it; send and read_line then take the
 * TLS or the plain path by whether tls_ is set. A call that would block goes through wait, which
 * polls with a fresh deadline, and is then tried again. Received bytes sit in buf_ from begin_ to
 * end_: fill adds at the back, read_line takes from the front.
 */
#include "uplink/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "dosio/dosio.h"

namespace uplink {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;
// A signal that arrives just before poll starts does not wake it, so the slice bounds how long a
// break can go unseen.
constexpr int kSlice = 200;  // ms between looks at the break flag

using Clock = std::chrono::steady_clock;

// Waits until fd is ready, the deadline passes or a break is asked for.
NetError wait_fd(int fd, bool for_write, Clock::time_point deadline) {
  for (;;) {
    if (dosio::break_requested()) return NetError::kInterrupted;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return NetError::kTimeout;
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // With 450 ms left the polls last up to 200, 200 and 50 ms. A result of 0 only means that the
    // slice is over; the next round checks the deadline.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSlice)));
    // An error or hang-up on the socket counts as ready too: the caller's next call on it meets
    // the error.
    if (n > 0) return NetError::kNone;
    if (n < 0 && errno != EINTR) return NetError::kClosed;
  }
}

// GnuTLS writes through this: a server that went away is an error to
// report, not a SIGPIPE (which the break handler takes for a break).
ssize_t push_quietly(gnutls_transport_ptr_t p, const void* data, size_t n) {
  // The pointer holds the descriptor's number itself, as gnutls_transport_set_int stores it, and
  // is not an address to follow.
  return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(p)), data, n, MSG_NOSIGNAL);
}

}  // namespace

struct Connection::Tls {
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_session_t session = nullptr;
  ~Tls() {
    // The session goes first because it refers to the credentials. Either may still be null when
    // start_tls gave up halfway.
    if (session != nullptr) gnutls_deinit(session);
    if (creds != nullptr) gnutls_certificate_free_credentials(creds);
  }
};

Connection::Connection() : buf_(new char[kBuffer]) {}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // The TLS goodbye needs the socket still open, so it precedes ::close. With GNUTLS_SHUT_WR it
  // does not wait for the server's own goodbye.
  if (tls_ && tls_->session != nullptr && fd_ >= 0) gnutls_bye(tls_->session, GNUTLS_SHUT_WR);
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Bytes left over from this connection must not be read as the first lines of the next one.
  begin_ = end_ = 0;
}

NetError Connection::connect(const std::string& host, int port, int timeout) {
  close();
  timeout_ = timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    error_ = std::string("cannot find the host: ") + ::gai_strerror(rc);
    return NetError::kConnect;
  }
  NetError result = NetError::kConnect;
  error_ = "no address to connect to";
  // The addresses are tried in the resolver's order, each with its own deadline, until one
  // connects. A failed one leaves its reason in error_ and its socket closed.
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error_ = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      error_ = std::strerror(errno);
      ::close(fd);
      continue;
    }
    result = wait_fd(fd, true, Clock::now() + std::chrono::seconds(timeout));
    int err = 0;
    socklen_t len = sizeof err;
    // The socket also turns writable when the connection attempt failed, so SO_ERROR has to tell a
    // refusal from a success.
    if (result == NetError::kNone && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err != 0) {
      error_ = std::strerror(err);
      result = NetError::kConnect;
    }
    if (result == NetError::kNone) {
      fd_ = fd;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    if (result == NetError::kTimeout)
      error_ = "no connection within " + std::to_string(timeout) + " seconds";
    ::close(fd);
    // A break ends the whole search; going on would only start another attempt that the user has
    // already called off.
    if (result == NetError::kInterrupted) break;
  }
  ::freeaddrinfo(list);
  return result;
}

// The deadline starts anew with each call, so the timeout limits one silence of the server and not
// a whole transfer.
NetError Connection::wait(bool for_write) {
  const NetError e = wait_fd(fd_, for_write, Clock::now() + std::chrono::seconds(timeout_));
  if (e == NetError::kTimeout) error_ = "no answer within " + std::to_string(timeout_) + " seconds";
  if (e == NetError::kClosed) error_ = std::strerror(errno);
  return e;
}

NetError Connection::start_tls(const std::string& host, const std::string& ca_file) {
  tls_ = std::make_unique<Tls>();
  Tls& t = *tls_;
  if (gnutls_certificate_allocate_credentials(&t.creds) != GNUTLS_E_SUCCESS) {
    error_ = "cannot set up TLS";
    return NetError::kTls;
  }
  const int loaded = ca_file.empty() ? gnutls_certificate_set_x509_system_trust(t.creds)
                                     : gnutls_certificate_set_x509_trust_file(
                                           t.creds, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  // The count of certificates loaded is what comes back, so 0 is a failure as well: without any,
  // no server could be verified.
  if (loaded <= 0) {
    error_ = ca_file.empty() ? "no trusted certificates in the system's store"
                             : "no certificate could be read from " + ca_file +
                                   (loaded < 0 ? std::string(": ") + gnutls_strerror(loaded) : "");
    return NetError::kCertificate;
  }
  if (gnutls_init(&t.session, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS ||
      gnutls_set_default_priority(t.session) != GNUTLS_E_SUCCESS ||
      gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, t.creds) != GNUTLS_E_SUCCESS) {
    error_ = "cannot set up TLS";
    return NetError::kTls;
  }
  // The name is sent (SNI) only when it is no address.
  in6_addr probe;
  if (::inet_pton(AF_INET, host.c_str(), &probe) != 1 &&
      ::inet_pton(AF_INET6, host.c_str(), &probe) != 1)
    gnutls_server_name_set(t.session, GNUTLS_NAME_DNS, host.data(), host.size());
  // This puts the check of the certificate and its name inside the handshake, so a bad one ends it
  // before any news command is sent over TLS.
  gnutls_session_set_verify_cert(t.session, host.c_str(), 0);
  gnutls_transport_set_int(t.session, fd_);
  gnutls_transport_set_push_function(t.session, push_quietly);
  for (;;) {
    if (dosio::break_requested()) return NetError::kInterrupted;
    const int rc = gnutls_handshake(t.session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Direction 1 means the handshake stopped while writing, otherwise while reading; polling
      // for the wrong one could sit out the timeout.
      const NetError e = wait(gnutls_record_get_direction(t.session) == 1);
      if (e != NetError::kNone) return e;
      continue;
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(t.session);
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        error_ = reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
      } else {
        error_ = "the certificate did not verify";
      }
      return NetError::kCertificate;
    }
    if (rc == GNUTLS_E_TIMEDOUT) {
      error_ = "no answer within " + std::to_string(timeout_) + " seconds (TLS handshake)";
      return NetError::kTimeout;
    }
    if (gnutls_error_is_fatal(rc) != 0) {
      error_ = std::string("TLS handshake failed: ") + gnutls_strerror(rc);
      return rc == GNUTLS_E_PREMATURE_TERMINATION ? NetError::kClosed : NetError::kTls;
    }
  }
  return NetError::kNone;
}

NetError Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (dosio::break_requested()) return NetError::kInterrupted;
    ssize_t put = 0;
    if (tls_) {
      // After GNUTLS_E_AGAIN the call must be repeated with the same data, which holds here
      // because bytes shrinks only after a success.
      put = gnutls_record_send(tls_->session, bytes.data(), bytes.size());
      if (put == GNUTLS_E_AGAIN || put == GNUTLS_E_INTERRUPTED) {
        const NetError e = wait(true);
        if (e != NetError::kNone) return e;
        continue;
      }
      if (put < 0) {
        error_ = std::string("sending failed: ") + gnutls_strerror(static_cast<int>(put));
        return NetError::kClosed;
      }
    } else {
      put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          const NetError e = wait(true);
          if (e != NetError::kNone) return e;
          continue;
        }
        error_ = std::strerror(errno);
        return NetError::kClosed;
      }
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return NetError::kNone;
}

// Waits for at least one more byte and appends what came. The unread part first moves to the
// front, so there is room as long as fewer than kBuffer bytes are unread; read_line sees to that.
NetError Connection::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    if (dosio::break_requested()) return NetError::kInterrupted;
    ssize_t got = 0;
    if (tls_) {
      got = gnutls_record_recv(tls_->session, buf_.get() + end_, kBuffer - end_);
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
        const NetError e = wait(false);
        if (e != NetError::kNone) return e;
        continue;
      }
      if (got < 0) {
        error_ = got == GNUTLS_E_PREMATURE_TERMINATION
                     ? std::string("the server closed the connection")
                     : std::string("receiving failed: ") + gnutls_strerror(static_cast<int>(got));
        return NetError::kClosed;
      }
    } else {
      got = ::recv(fd_, buf_.get() + end_, kBuffer - end_, 0);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          const NetError e = wait(false);
          if (e != NetError::kNone) return e;
          continue;
        }
        error_ = std::strerror(errno);
        return NetError::kClosed;
      }
    }
    if (got == 0) {
      error_ = "the server closed the connection";
      return NetError::kClosed;
    }
    end_ += static_cast<std::size_t>(got);
    return NetError::kNone;
  }
}

NetError Connection::read_line(std::string& line, bool& complete) {
  line.clear();
  for (;;) {
    const char* start = buf_.get() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      // For "200 ok\r\n205" n is 7: the line takes "200 ok\r", loses its CR, and begin_ moves on
      // by 8, leaving "205" for the next call.
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      line.append(start, n);
      begin_ += n + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      complete = true;
      return NetError::kNone;
    }
    // Must come before fill: with no room left the receive would ask for 0 bytes, and its result
    // of 0 would look like a closed connection.
    if (end_ - begin_ == kBuffer) {
      // A line longer than the buffer: handed on in pieces.
      line.append(start, end_ - begin_);
      begin_ = end_ = 0;
      complete = false;
      return NetError::kNone;
    }
    const NetError e = fill();
    if (e != NetError::kNone) return e;
  }
}

}  // namespace uplink
