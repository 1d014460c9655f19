// A loopback HTTPS server for tests of the network calls: binds 127.0.0.1 on a free port, serves
// with a self-signed certificate made at start (its PEM file is the trust anchor the client is
// given), answers each request through a handler and records what it received. One connection at
// a time on its own thread; never reachable from outside the machine.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane::test {

class HttpsServer {
 public:
  struct Request {
    std::string method, target, body;
    std::vector<std::string> headers;
  };
  struct Response {
    int status = 200;
    std::string body;
    double delay_s = 0.0;  // wait this long before answering
  };
  using Handler = std::function<Response(const Request&)>;

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>" + target.
  std::string url(std::string_view target = "/") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace corvane::test
