/*
 * Asks an update server for a newer version, fetches the offered file, checks it and starts the
 * installer. The steps are free functions that keep no state between calls, so the caller carries
 * the UpdateInfo, address and path from one to the next. check_for_update fills the UpdateInfo,
 * offers_newer judges it against the running version, and resolve_url and file_name_for turn its
 * url into a full address and a local name. The caller must run verify between download and
 * launch_installer, since neither of those checks the hash. Server trouble comes back as a reason
 * in UpdateInfo, while download and sha256_of throw.
 */
#include "update/updater.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

namespace corvane::update {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

auto ulog() {
  return core::logger("update");
}

// Each run of digits becomes one number and everything else only separates: "v1.10-b2" gives {1,
// 10, 2}.
std::vector<unsigned long long> number_groups(std::string_view v) {
  std::vector<unsigned long long> out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) {
      ++i;
      continue;
    }
    unsigned long long n = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
      // A group too long for 64 bits saturates: still "very large", never wrapped to small.
      const unsigned d = static_cast<unsigned>(v[i] - '0');
      n = n > (~0ull - d) / 10 ? ~0ull : n * 10 + d;
      ++i;
    }
    out.push_back(n);
  }
  // Text without digits counts as version 0, so the result has at least one group.
  if (out.empty()) out.push_back(0);
  return out;
}

// Missing and null members read as empty. Other non-string values come back as their JSON text, so
// the number 3 gives "3" instead of a type error.
std::string text_member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

UpdateInfo failure(const std::string& version, std::string code, std::string message) {
  UpdateInfo info;
  info.current = version;
  info.reason = std::move(code);
  info.message = std::move(message);
  return info;
}

}  // namespace

std::string running_version() {
  return CORVANE_VERSION;
}

std::string platform_id() {
  using core::platform::SystemKind;
  switch (core::platform::system_kind()) {
    case SystemKind::Windows:
      return "win32";
    case SystemKind::MacOS:
      return "darwin";
    case SystemKind::Other:
      break;
  }
  // Systems other than Windows and macOS report their own name in lower case.
  return core::ascii_lower(core::platform::system_name());
}

// Groups compare as numbers from the left, so "1.10" is newer than "1.9". The shorter list is
// padded with zeros first; without that the vector comparison would call "1.2.0" newer than "1.2".
bool is_newer(std::string_view latest, std::string_view current) {
  auto a = number_groups(latest);
  auto b = number_groups(current);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

UpdateInfo check_for_update(const std::string& base, const std::string& version,
                            const core::http::Options& http) {
  const std::string address(core::trim(base));
  if (address.empty())
    return failure(version, REASON_NOT_CONFIGURED, "no update server is configured");
  // Tested before the request is built, so nothing is sent to a refused address.
  if (!core::http::is_https(address))
    return failure(version, REASON_REFUSED, "only https:// addresses are used");

  json body = json::object();
  body["product"] = PRODUCT;
  body["version"] = version;
  body["platform"] = platform_id();
  // Works on a copy of the caller's options. The timeout is replaced, while the size limit is only
  // ever lowered: at most 1 MiB, and a smaller limit from the caller stands.
  core::http::Options o = http;
  o.timeout_s = CHECK_TIMEOUT_S;
  o.max_bytes = std::min<std::size_t>(o.max_bytes, 1u << 20);
  o.headers.push_back("Content-Type: application/json");
  const auto r = core::http::post(resolve_url(address, CHECK_PATH), body.dump(), o);
  if (!r.ok) return failure(version, REASON_NETWORK, r.error);

  // A body that is not valid JSON, or not an object, is treated as an empty object, so the lookups
  // below find nothing instead of throwing.
  const json answer = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  const json obj = answer.is_object() ? answer : json::object();
  if (r.status == 200) {
    UpdateInfo info;
    // The flag may come as a boolean, a number (non-zero is true) or a string (non-empty is true).
    // Any other kind leaves the default in place.
    const auto av = obj.find("update_available");
    if (av != obj.end()) {
      if (av->is_boolean())
        info.available = av->get<bool>();
      else if (av->is_number())
        info.available = av->get<double>() != 0.0;
      else if (av->is_string())
        info.available = !av->get<std::string>().empty();
    }
    info.latest = text_member(obj, "latest");
    info.current = text_member(obj, "current");
    info.url = text_member(obj, "url");
    info.notes = text_member(obj, "notes");
    info.reason = text_member(obj, "reason");
    info.sha256 = text_member(obj, "sha256");
    // The parser stores non-negative integers as unsigned; the signed branch accepts positive
    // values only. A negative, fractional or textual size leaves info.size untouched.
    const auto sz = obj.find("size");
    if (sz != obj.end() && sz->is_number_unsigned())
      info.size = sz->get<std::uint64_t>();
    else if (sz != obj.end() && sz->is_number_integer() && sz->get<std::int64_t>() > 0)
      info.size = static_cast<std::uint64_t>(sz->get<std::int64_t>());
    if (info.failed()) info.message = text_member(obj, "message");
    return info;
  }
  static constexpr std::array<long, 7> client_errors{400, 401, 403, 404, 409, 422, 429};
  // For these statuses the server's own error code and message are passed on, with "invalid" and
  // the first 200 bytes of the body as substitutes. Any other status, such as 500, becomes
  // REASON_SERVER with the text "HTTP 500".
  if (std::find(client_errors.begin(), client_errors.end(), r.status) != client_errors.end()) {
    std::string code = text_member(obj, "error");
    std::string message = text_member(obj, "message");
    if (code.empty()) code = "invalid";
    if (message.empty()) message = r.body.substr(0, 200);
    return failure(version, code, message);
  }
  return failure(version, REASON_SERVER, fmt::format("HTTP {}", r.status));
}

bool offers_newer(const UpdateInfo& info, const std::string& running) {
  if (!info.available || core::trim(info.url).empty() || info.failed()) return false;
  // The server's idea of the running version counts only when it is not older than the truth.
  const std::string current =
      info.current.empty() || is_newer(running, info.current) ? running : info.current;
  // The offer must beat both versions. With 1.4 running and the server assuming 1.3, current
  // becomes 1.4, so a latest of 1.4 is not offered.
  return is_newer(info.latest, current) && is_newer(info.latest, running);
}

fs::path download_dir() {
  return core::platform::make_private_dir(fs::temp_directory_path(),
                                          std::string(DOWNLOAD_DIR_NAME) + "-");
}

std::string resolve_url(std::string_view base, std::string_view address) {
  const std::string a = core::ascii_lower(address.substr(0, 8));
  if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) return std::string(address);
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Slashes are stripped on both sides so that exactly one joins them, and a path in the base is
  // kept: "host/app/" with "/x/y" gives "host/app/x/y".
  std::string_view rest = address;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return b + "/" + std::string(rest);
}

std::string file_name_for(std::string_view address) {
  std::string_view path = address;
  // The query and fragment go first, because a slash inside them would otherwise be taken for the
  // last path separator.
  path = path.substr(0, path.find_first_of("?#"));
  const auto scheme = path.find("://");
  if (scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    // An address with a host and no path leaves nothing here, so the host name never becomes the
    // file name; the fallback name is used.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  const auto last = path.find_last_of("/\\");
  const std::string_view component = last == std::string_view::npos ? path : path.substr(last + 1);
  std::string name;
  // Characters outside this set are dropped, not replaced: "My%20App.exe" becomes "My20App.exe".
  for (char c : component) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) name.push_back(c);
  }
  // No hidden names, and never "." or "..".
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) return FALLBACK_INSTALLER;
  return name;
}

// Judges by the file name's ending alone, ignoring case. Systems other than Windows and macOS
// accept anything but ".exe".
bool installer_matches_platform(std::string_view file_name) {
  const std::string n = core::ascii_lower(file_name);
  auto ends = [&](std::string_view suffix) {
    return n.size() >= suffix.size() &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
  };
  using core::platform::SystemKind;
  switch (core::platform::system_kind()) {
    case SystemKind::Windows:
      return ends(".exe");
    case SystemKind::MacOS:
      return ends(".dmg") || ends(".pkg") || ends(".app");
    case SystemKind::Other:
      break;
  }
  return !ends(".exe");
}

std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw corvane::Error("cannot read " + path.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // Freeing a null context is allowed, so one branch serves both failures.
    EVP_MD_CTX_free(ctx);
    throw corvane::Error("SHA-256 is not available");
  }
  std::vector<char> buf(DOWNLOAD_CHUNK);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the fail bit yet still delivers bytes; gcount tells how many, and
    // they must enter the hash.
    const auto got = in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(got));
  }
  // Only reaching the end of the file counts as success. Otherwise the digest of a half-read file
  // would be returned. The throw waits until the context is freed.
  const bool read_ok = in.eof() && !in.bad();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!read_ok) throw corvane::Error("cannot read " + path.string());
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

fs::path download(const std::string& url, const fs::path& dest, const DownloadProgress& progress,
                  std::uint64_t announced_size, double timeout_s, const core::http::Options& http) {
  fs::path partial = dest;
  // Data goes to a neighbouring partial file and takes the final name only after every check, so
  // an interrupted transfer never appears under `dest`.
  partial += PARTIAL_SUFFIX;
  std::error_code ec;
  const std::uint64_t cap = announced_size > 0 ? announced_size : MAX_UNANNOUNCED_BYTES;
  // Removes the partial file and always throws. The path return type only lets callers write
  // `return fail(...)`.
  auto fail = [&](const std::string& message) -> fs::path {
    std::error_code rm;
    fs::remove(partial, rm);
    throw corvane::Error(message);
  };

  std::ofstream out;
  std::uint64_t done = 0;
  bool cancelled = false;
  std::string refused;
  core::http::Options o = http;
  o.timeout_s = timeout_s;
  o.max_bytes = static_cast<std::size_t>(cap);
  const auto r = core::http::get_streamed(
      url,
      [&](const core::http::StreamInfo& info, std::string_view chunk) {
        if (info.content_length > 0 && static_cast<std::uint64_t>(info.content_length) > cap) {
          refused = fmt::format("the download announces {} bytes, more than the expected {}",
                                info.content_length, cap);
          return false;
        }
        // Opened with the first chunk, so a request that fails before any data creates no file.
        if (!out.is_open()) {
          out.open(partial, std::ios::binary | std::ios::trunc);
          if (!out) {
            refused = "cannot write " + partial.string();
            return false;
          }
        }
        const std::uint64_t total = info.content_length > 0 ? info.content_length : 0;
        // The chunk size is the transport's; write it through in pieces of at most one chunk.
        while (!chunk.empty()) {
          const std::size_t n = std::min(chunk.size(), DOWNLOAD_CHUNK);
          out.write(chunk.data(), static_cast<std::streamsize>(n));
          if (!out) {
            refused = "cannot write " + partial.string();
            return false;
          }
          chunk.remove_prefix(n);
          done += n;
          // Called after each written piece; a false answer stops the transfer.
          if (progress && !progress(done, total)) {
            cancelled = true;
            return false;
          }
        }
        return true;
      },
      o);
  // Closing flushes buffered data, and a failure there shows in the stream state tested further
  // down. It also comes before the rename and removal, which Windows refuses for a file open this
  // way.
  if (out.is_open()) out.close();
  // The callback's own reasons are tested before r.ok, so a stop it asked for is reported as such
  // and not as a transport error.
  if (cancelled) return fail("cancelled by the user");
  if (!refused.empty()) return fail(refused);
  if (!r.ok) {
    // Depends on the HTTP layer starting its size-limit error with "too large".
    if (r.error.rfind("too large", 0) == 0)
      return fail(fmt::format("the download is larger than the expected {} bytes", cap));
    return fail(r.error);
  }
  if (r.status < 200 || r.status >= 300) return fail(fmt::format("HTTP {}", r.status));
  if (!out.good() && done > 0) return fail("cannot write " + partial.string());
  if (done == 0) {
    // An empty answer still gives an (empty) file, which then fails verification.
    std::ofstream touch(partial, std::ios::binary | std::ios::trunc);
    if (!touch) return fail("cannot write " + partial.string());
  }
  // The result of this removal is not examined: rename sets `ec` anew, and that outcome decides.
  fs::remove(dest, ec);
  fs::rename(partial, dest, ec);
  if (ec) return fail("cannot rename " + partial.string() + ": " + ec.message());
  return dest;
}

bool verify(const fs::path& path, std::string_view expected) {
  const std::string want = core::ascii_lower(core::trim(expected));
  // Without an expected hash nothing can be verified, so the answer is false before the file is
  // read.
  if (want.empty()) return false;
  try {
    if (sha256_of(path) != want) return false;
  } catch (const std::exception& e) {
    ulog()->warn("güncelleme doğrulanamadı: {}", e.what());
    return false;
  }
  // Reached only when the hash matches. Only Invalid rejects the file here; with any other result
  // the hash match decides.
  if (core::platform::verify_publisher_signature(path) == core::platform::SignatureCheck::Invalid) {
    ulog()->warn("güncelleme imzası geçersiz: {}", path.filename().string());
    return false;
  }
  return true;
}

bool launch_installer(const fs::path& path, bool silent) {
  return core::platform::start_installer(path, silent);
}

// launch_installer passes its `silent` argument on without consulting this, so the caller has to
// ask first.
bool silent_install_supported() {
  return core::platform::system_kind() == core::platform::SystemKind::Windows;
}

}  // namespace corvane::update
