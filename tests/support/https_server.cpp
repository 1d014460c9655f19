/*
 * Runs a small HTTPS server on the loopback address for tests. The constructor makes a
 * certificate, writes it out for the client, prepares the TLS context and the listening socket,
 * and starts the thread last. That thread accepts one connection at a time, reads one request,
 * records it, asks the handler for a response and writes it. The recorded requests are shared with
 * the test's thread under m_, and stop_ ends the loop on destruction.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTPS server: ") + what);
}

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
void make_certificate(EVP_PKEY*& key, X509*& cert) {
  key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starts a minute in the past so that the certificate is already valid when a client checks it
  // at once.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signature");
}

}  // namespace

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  // A client that gave up (time-out) must not kill the test process when the answer is written.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  make_certificate(key, cert);
  ca_file_ = dir_ / "ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  check(f != nullptr, "certificate file");
  PEM_write_X509(f, cert);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "TLS context");
  check(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
        "TLS credentials");
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads the choice back below.
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 8) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The socket is already listening, so a client may connect as soon as the constructor returns,
  // even before the thread first polls.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // The flag must be set before the join, or serve() would never return. The socket and context
  // are released only after the thread that uses them has ended.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  // Returns a copy made under the lock, so a test can look at it while the server thread adds
  // more.
  std::lock_guard lock(m_);
  return requests_;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stop_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  // Limits each wait for a silent client to 5 s, since the single thread can serve nobody else
  // meanwhile.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {  // e.g. a client that does not trust us
    SSL_free(ssl);
    // OpenSSL keeps its error queue per thread, so leftovers would carry over to the next
    // connection.
    ERR_clear_error();
    return;
  }
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  // Searches the whole buffer after each read, so an end marker split between two reads is still
  // found. If the client stops early, nothing is recorded or answered.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  if (head_end != std::string::npos) {
    std::size_t length = 0;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < head_end) {
      std::size_t e = in.find("\r\n", line_start);
      const std::string line = in.substr(line_start, e - line_start);
      line_start = e + 2;
      if (first) {
        // For "POST /v1/x HTTP/1.1" the blanks are at 4 and 10, which gives the method "POST" and
        // a target of 5 characters, "/v1/x".
        const auto a = line.find(' '), b = line.rfind(' ');
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        first = false;
        continue;
      }
      req.headers.push_back(line);
      // The name with its colon is 15 characters long; requiring more leaves at least one
      // character for stoul, which skips leading blanks.
      if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
        length = std::stoul(line.substr(15));
    }
    // The last read of the head may already have brought part of the body.
    std::string body = in.substr(head_end + 4);
    while (body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    req.body = body;
    {
      // Recorded before the handler and the delay, so a request whose client timed out is still
      // visible. The lock ends with this block and is not held while the handler runs.
      std::lock_guard lock(m_);
      requests_.push_back(req);
    }
    const Response r = handler_(req);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(r.delay_s * 1000));
    // Waits in short steps so that destroying the server cuts a long delay short.
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out =
        "HTTP/1.1 " + std::to_string(r.status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
        "\r\nConnection: close\r\n\r\n" + r.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace corvane::test
