/*
 * Serves TLS on loopback for tests with OpenSSL over POSIX sockets. The constructor loads the
 * certificate and key, binds the socket, and starts an accept thread that polls every 50 ms for
 * the stop flag. Each accepted socket gets a worker that runs the TLS handshake and hands a
 * TlsStream to the handler. The open descriptors and the workers share one mutex. stop joins the
 * accept thread before shutting sockets down, so no worker is added while the existing ones are
 * woken and joined.
 */
#include "TlsServer.h"

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::test {

TlsStream::TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

TlsStream::~TlsStream() { close(); }

size_t TlsStream::read(void* buf, size_t n) {
  // Bytes left over by readHead are served before any new TLS read.
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  if (!ssl_) return 0;
  // SSL_read takes an int length, so requests are capped at 1 MiB.
  int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
  return r > 0 ? static_cast<size_t>(r) : 0;
}

bool TlsStream::readExact(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    size_t r = read(p, n);
    if (r == 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

std::string TlsStream::readHead(size_t limit) {
  std::string head;
  char buf[4096];
  while (head.size() < limit) {
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes after the blank line, such as a frame that arrived in the same read, go ahead of
      // pending so later reads still see them.
      pending_ = head.substr(end + 4) + pending_;
      head.resize(end + 4);
      return head;
    }
    size_t r = read(buf, sizeof buf);
    if (r == 0) return "";
    head.append(buf, r);
  }
  // Reaching the limit without a blank line counts as failure.
  return "";
}

bool TlsStream::writeAll(const void* buf, size_t n) {
  if (!ssl_) return false;
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    int w = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    // Partial writes continue from where they stopped; any non-positive result ends with false.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void TlsStream::close() {
  if (ssl_) {
    // Both handles are reset, so the destructor's close after an explicit close does nothing.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TlsServer::TlsServer(const std::string& certFile, const std::string& keyFile, Handler handler, int port)
    : handler_(std::move(handler)) {
  // OpenSSL writes to the socket with write(): a client that has already
  // hung up would otherwise kill the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TlsServer: cannot load certificate or key");
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again soon after an earlier server used it.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0)
    throw std::runtime_error("TlsServer: cannot listen");
  socklen_t len = sizeof addr;
  // Recovers the port the kernel chose when 0 was passed.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once every member the loop reads is set.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

void TlsServer::stop() {
  // exchange makes stop run once; the destructor calls it again.
  if (stopping_.exchange(true)) return;
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // Wake handlers blocked in reads so they can end.
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TlsServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long stop waits for this loop to notice the flag.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Held while both the descriptor and its worker are added, so stop sees the two lists in step.
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A failed handshake closes the socket without calling the handler.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
      TlsStream stream(ssl, fd);
      handler_(stream);
      std::lock_guard lock(mutex_);
      // The descriptor leaves the list before the stream's destructor closes it, so stop never
      // shuts down a descriptor that is already closed.
      std::erase(openFds_, fd);
    });
  }
}

// Binds port 0 so the kernel picks a free port, reads it back, then releases it.
int unusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kv::test
