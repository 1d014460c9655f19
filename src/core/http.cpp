/*
 * Performs blocking HTTPS requests with libcurl. The public calls all end in perform, which
 * differs only by whether it gets a body to post or a sink to stream into. While curl_easy_perform
 * runs, it hands the received bytes to write_cb and polls progress_cb for cancellation. Either
 * callback can abort the transfer, and perform then reads the flags in Sink and the cancel flag to
 * word the error.
 */
#include "core/http.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <curl/curl.h>

namespace corvane::core::http {

namespace {

// curl's global set-up has to be complete before a handle is made; call_once makes concurrent
// first callers wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer. It lives on perform's stack and curl holds a raw pointer to it, so it
// must outlast curl_easy_perform.
struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_long = false;
  // Streaming: 2xx bodies go here instead of `body`.
  const ChunkSink* stream = nullptr;
  CURL* handle = nullptr;
  // Streamed bytes never reach `body`, so they are counted here to keep the size limit working.
  std::size_t streamed = 0;
  bool stopped = false;
};

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  const std::size_t held = sink->stream ? sink->streamed + sink->body.size() : sink->body.size();
  // Tested before anything is stored or passed on: with a limit of 100 and 90 held, a chunk of 20
  // is dropped whole, while a body of exactly 100 passes.
  if (held + bytes > sink->max) {
    sink->too_long = true;
    return 0;  // makes curl stop with a write error
  }
  if (sink->stream) {
    StreamInfo info;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &info.status);
    // Other statuses fall through to `body`, so an error page never reaches the receiver as data.
    if (info.status >= 200 && info.status < 300) {
      curl_off_t length = -1;
      curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      info.content_length = static_cast<std::int64_t>(length);
      sink->streamed += bytes;
      if (bytes > 0 && !(*sink->stream)(info, std::string_view(data, bytes))) {
        sink->stopped = true;
        return 0;
      }
      return bytes;
    }
  }
  sink->body.append(data, bytes);
  return bytes;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

Result perform(const std::string& url, const std::string* post_body, const Options& o,
               const ChunkSink* stream = nullptr) {
  Result r;
  if (!is_https(url)) {
    r.error = "refused: only https:// addresses are accepted (" + without_query(url) + ")";
    return r;
  }
  global_init();
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "network: cannot start the HTTP client";
    return r;
  }
  Sink sink;
  sink.max = o.max_bytes;
  sink.stream = stream;
  sink.handle = c;
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  // The lower bound matters because curl takes a time-out of 0 as no limit or as its own default.
  const long timeout_ms = std::lround(std::max(0.001, o.timeout_s) * 1000.0);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (stream) {
    // A large download may take long; what must not happen is a stall.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts this in whole seconds, so the time is rounded up: 1500 ms gives 2 s.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (o.cancel) {
    // curl calls the progress function only when NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(o.cancel));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->string().c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the body must live until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // Causes raised by the callbacks are tested before the curl code, since curl reports them only
  // as a write error or an aborted callback.
  if (rc == CURLE_OK) {
    r.ok = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(sink.body);
  } else if (o.cancel && o.cancel->load()) {
    r.error = "cancelled: the transfer was stopped";
  } else if (sink.stopped) {
    r.error = "stopped: the receiver ended the transfer";
  } else if (sink.too_long) {
    r.error = "too large: the answer exceeds " + std::to_string(o.max_bytes) + " bytes";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    r.error = std::string("timeout: ") + curl_easy_strerror(rc);
  } else {
    r.error = std::string("network: ") + curl_easy_strerror(rc);
  }
  // curl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char ch = url[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != scheme[i]) return false;
  }
  const char h = url[scheme.size()];
  return h != '/' && h != '?' && h != '#';
}

std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

Result get(const std::string& url, const Options& options) {
  return perform(url, nullptr, options);
}

Result post(const std::string& url, const std::string& body, const Options& options) {
  return perform(url, &body, options);
}

Result get_streamed(const std::string& url, const ChunkSink& sink, const Options& options) {
  return perform(url, nullptr, options, &sink);
}

}  // namespace corvane::core::http
