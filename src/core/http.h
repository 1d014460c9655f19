// A small HTTPS client over libcurl for the program's optional network calls (environment data,
// job record upload, update check).
//
// Only "https://" addresses are accepted: any other scheme is refused before a connection is
// made, and redirects are not followed. TLS peer and host verification stay on; `ca_file` adds a
// trust anchor (a private server, the tests' loopback server) on top of the system's store. Every
// call has a total time-out and a size limit on the answer. Calls never throw: the result says
// what failed. Safe from any thread (each call has its own handle).
#pragma once

#include <cstddef>
#include <filesystem>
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

}  // namespace corvane::core::http
