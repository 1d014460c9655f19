/*
 * Runs the HTTPS client against a loopback TLS server whose handler picks the answer from the
 * request. A result has ok set once an answer has arrived, with status and body beside it;
 * otherwise error starts with a word for the kind of failure. The server records the requests, so
 * the tests can also check what was sent.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include "support/https_server.h"

namespace corvane::core::http {
namespace {

using test::HttpsServer;

// The server's own certificate file has to be passed as the CA file, or the request fails as in
// RefusalsAndFailures.
Options trusting(const HttpsServer& s, double timeout_s = 5.0) {
  Options o;
  o.ca_file = s.ca_file();
  o.timeout_s = timeout_s;
  return o;
}

TEST(Http, AddressRules) {
  struct Case {
    const char* url;
    bool https;
  } cases[] = {{"https://example.org/x", true}, {"HTTPS://Example.org", true},
               {"http://example.org", false},   {"https://", false},
               {"https:///path", false},        {"ftp://example.org", false},
               {"example.org", false},          {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_https(c.url), c.https) << c.url;
  EXPECT_EQ(without_query("https://h/p?latitude=41.01&longitude=29"), "https://h/p");
}

TEST(Http, GetAndPostOverLoopbackTls) {
  HttpsServer s([](const HttpsServer::Request& r) {
    if (r.target == "/fail") return HttpsServer::Response{500, "{}"};
    return HttpsServer::Response{200, r.method == "POST" ? "got " + r.body : "[1,2]"};
  });
  auto r = get(s.url("/data?x=1"), trusting(s));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[1,2]");

  Options o = trusting(s);
  o.headers.push_back("Content-Type: application/json");
  r = post(s.url("/up"), "{\"ş\":1}", o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "got {\"ş\":1}");

  r = get(s.url("/fail"), trusting(s));
  // A 500 is still a delivered answer, so ok alone does not mean success; callers have to look at
  // status too.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500);
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/data?x=1");
  EXPECT_EQ(reqs[1].method, "POST");
}

TEST(Http, RefusalsAndFailures) {
  HttpsServer s([](const HttpsServer::Request& r) {
    if (r.target == "/slow") return HttpsServer::Response{200, "late", 1.5};
    return HttpsServer::Response{200, std::string(4096, 'x')};
  });
  // Plain HTTP is refused before any connection (the server sees nothing).
  auto r = get("http://127.0.0.1:1/x", trusting(s));
  EXPECT_FALSE(r.ok);
  // rfind with position 0 only tests the start of the text, so the detail after the prefix is free
  // to vary.
  EXPECT_EQ(r.error.rfind("refused:", 0), 0u) << r.error;

  // Without the test certificate the peer is not trusted.
  r = get(s.url("/x"), Options{});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("network:", 0), 0u) << r.error;

  // The time-out ends the wait for a slow server.
  r = get(s.url("/slow"), trusting(s, 0.3));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("timeout:", 0), 0u) << r.error;

  // An answer beyond the size limit fails.
  Options small = trusting(s);
  small.max_bytes = 100;
  // The 4096-byte body overruns the 100 bytes allowed.
  r = get(s.url("/big"), small);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("too large:", 0), 0u) << r.error;

  // Nobody listening.
  r = get("https://127.0.0.1:1/x", trusting(s, 2.0));
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace corvane::core::http
