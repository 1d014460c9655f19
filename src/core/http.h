// A small HTTPS client over libcurl for the program's optional network calls (environment data,
// job record upload, update check).
//
// Only "https://" addresses are accepted: any other scheme is refused before a connection is
// made, and redirects are not followed. TLS peer and host verification stay on; `ca_file` adds a
// trust anchor (a private server, the tests' loopback server) on top of the system's store. Every
// call has a total time-out and a size limit on the answer. Calls never throw: the result says
// what failed. Safe from any thread (each call has its own handle).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::http {

struct Options {
  double timeout_s = 10.0;                       // whole request, connection included
  std::size_t max_bytes = 16u << 20;             // a longer answer is cut off and fails
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor (PEM)
  std::string user_agent = "Corvane";
  std::vector<std::string> headers;  // "Name: value"
  // When given and set (from any thread), the transfer stops within about a second and fails
  // with "cancelled: ...".
  const std::atomic<bool>* cancel = nullptr;
};

struct Result {
  bool ok = false;    // a complete answer arrived (any HTTP status)
  long status = 0;    // HTTP status when ok
  std::string body;   // the answer's body when ok
  std::string error;  // what failed when not ok: "refused: ...", "timeout: ...", "network: ..."
};

// True for an address that starts with "https://" (case-insensitive) and has a host.
bool is_https(std::string_view url);

// The address up to its "?" (for logs: the query may carry coordinates).
std::string without_query(std::string_view url);

Result get(const std::string& url, const Options& options = {});
Result post(const std::string& url, const std::string& body, const Options& options = {});

// A streamed GET for large answers. The body of a 2xx answer goes to `sink` chunk by chunk (never
// held whole; Result::body stays empty) together with the status and the announced length (-1
// when none); the sink answers false to stop the transfer, which then fails with "stopped".
// The body of any other status is collected in Result::body as usual. Here `timeout_s` limits
// the connection and any stall (no byte for that long), not the whole transfer; `max_bytes`
// still bounds the body.
struct StreamInfo {
  long status = 0;
  std::int64_t content_length = -1;
};
using ChunkSink = std::function<bool(const StreamInfo& info, std::string_view chunk)>;
Result get_streamed(const std::string& url, const ChunkSink& sink, const Options& options = {});

}  // namespace corvane::core::http
