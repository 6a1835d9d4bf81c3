// A TLS server on 127.0.0.1 for tests: accepts connections on a port of its
// own and runs a handler for each on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kv::test {

class TlsStream {
 public:
  TlsStream(SSL* ssl, int fd);
  ~TlsStream();
  // Reads up to n bytes; 0 at end of stream or error.
  size_t read(void* buf, size_t n);
  // Reads exactly n bytes; false when the stream ends first.
  bool readExact(void* buf, size_t n);
  // Reads up to and including "\r\n\r\n" (an HTTP head); "" on failure.
  std::string readHead(size_t limit = 65536);
  bool writeAll(const void* buf, size_t n);
  bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }
  void close();

 private:
  SSL* ssl_;
  int fd_;
  std::string pending_;  // bytes read past a head
};

class TlsServer {
 public:
  using Handler = std::function<void(TlsStream&)>;
  // Listens on 127.0.0.1 at an ephemeral port (or the given one).
  TlsServer(const std::string& certFile, const std::string& keyFile, Handler handler, int port = 0);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  void stop();

 private:
  void acceptLoop();
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int unusedLoopbackPort();

}  // namespace kv::test
