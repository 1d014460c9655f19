// The updater against a loopback HTTPS server: the check's answers and failures, the download's
// limits and clean-up, digest verification, and the pure rules (versions, addresses, names).
#include "update/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/error.h"
#include "support/https_server.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;

// Makes the client trust the loopback server's own CA file. The checks and downloads below all
// pass these options, even where a refusal is expected, so an untrusted certificate is not what
// makes them fail.
core::http::Options trusting(const HttpsServer& s) {
  core::http::Options o;
  o.ca_file = s.ca_file();
  return o;
}

// 15 bytes long: the download test announces that size and expects it in the last progress call,
// so a change here must also change those numbers and kPayloadSha.
constexpr const char* kPayload = "installer bytes";
constexpr const char* kPayloadSha =
    "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c";
// Well formed, with 64 hex digits, so verify has to turn it down for not matching rather than for
// its shape.
constexpr const char* kWrongSha =
    "3a0d1b2e8e3f1aa2bd8a3db6b0d4ec2fb4be4d0bd6b4d0cc0bb5bb1b3c8a3d8e";

// Parts compare as numbers, not text: 1.10 beats 1.9 because 10 > 9. A missing part counts as zero
// (1.0 equals 1), a dash separates like a dot, and a version without digits is not newer than 0.
// The last case is too large for 64 bits and must still come out newer than 1.
TEST(Updater, VersionComparison) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10", "1.9", true}, {"1.0", "1", false},    {"0.9", "1.0.2", false},
      {"1.2", "1.2", false}, {"1.3", "1.2", true},   {"26-2", "26.1", true},
      {"abc", "0", false},   {"1.2.1", "1.2", true}, {"99999999999999999999999", "1", true}};
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest;
}

TEST(Updater, AddressesAndFileNames) {
  // The slash ending the base and the one starting the path become one; the next case has neither
  // and gets one added.
  EXPECT_EQ(resolve_url("https://u.example/", "/dl/Corvane_1.3.exe"),
            "https://u.example/dl/Corvane_1.3.exe");
  EXPECT_EQ(resolve_url("https://u.example", "dl/x.exe"), "https://u.example/dl/x.exe");
  // An absolute address replaces the base altogether, host included.
  EXPECT_EQ(resolve_url("https://u.example", "https://cdn.example/x.exe"),
            "https://cdn.example/x.exe");
  // The name comes from the last path segment without its query, keeping neither leading dots nor
  // characters such as spaces, colons and backslashes. Percent escapes are not decoded: %2e%2e
  // loses only its percent signs and becomes 2e2e, not "..". When nothing is left, the fallback
  // name is used.
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {{"https://h/dl/Corvane_Setup-1.3.exe?sig=1", "Corvane_Setup-1.3.exe"},
               {"https://h/dl/", FALLBACK_INSTALLER},
               {"https://h", FALLBACK_INSTALLER},
               {"https://h/..", FALLBACK_INSTALLER},
               {"https://h/a/%2e%2e", "2e2e"},
               {"https://h/x/..\\..\\evil name:1.exe", "evilname1.exe"},
               {"https://h/.bashrc", "bashrc"},
               {"https://h/ş€.deb", "deb"}};
  for (const auto& c : cases) EXPECT_EQ(file_name_for(c.url), c.name) << c.url;
  // Linux build: anything but a Windows installer.
  EXPECT_FALSE(installer_matches_platform("Corvane_Setup.EXE"));
  EXPECT_TRUE(installer_matches_platform("corvane_1.3_amd64.deb"));
  EXPECT_FALSE(silent_install_supported());
}

TEST(Updater, CheckAnswers) {
  std::string body;
  int status = 200;
  // The handler holds status and body by reference, so each assignment below sets the next answer.
  // Both are declared before the server so that they outlive it.
  HttpsServer s([&](const HttpsServer::Request&) { return HttpsServer::Response{status, body}; });
  const std::string base = s.url("/");

  body = R"({"update_available": true, "latest": "1.3", "current": "1.2", "url": "/dl/c.deb",
             "notes": "fixes", "reason": "ok", "sha256": "AB", "size": 1234})";
  UpdateInfo info = check_for_update(base, "1.2", trusting(s));
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "1.3");
  EXPECT_EQ(info.size, 1234u);
  EXPECT_FALSE(info.failed());
  EXPECT_TRUE(offers_newer(info, "1.2"));
  const auto reqs = s.requests();
  // Read before the later checks add requests of their own to the list.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, CHECK_PATH);
  // Compared as text, so key order and the lack of spaces count too.
  EXPECT_EQ(reqs[0].body, R"({"platform":"linux","product":"corvane","version":"1.2"})");

  // Up to date: same version.
  body = R"({"update_available": true, "latest": "1.2", "current": "1.2", "url": "/x"})";
  // The answer still says update_available, so offers_newer cannot rely on that flag alone.
  EXPECT_FALSE(offers_newer(check_for_update(base, "1.2", trusting(s)), "1.2"));
  // Downgrade offered: the server claims an older running version; the truth wins.
  body = R"({"update_available": true, "latest": "1.1", "current": "1.0", "url": "/x"})";
  info = check_for_update(base, "1.2", trusting(s));
  // By the answer's own figures 1.1 follows 1.0, but against the running 1.2 it is a step back.
  EXPECT_TRUE(is_newer(info.latest, info.current));
  EXPECT_FALSE(offers_newer(info, "1.2"));
  // Not JSON: an empty answer, nothing available.
  body = "<html>";
  info = check_for_update(base, "1.2", trusting(s));
  EXPECT_FALSE(info.available);
  EXPECT_FALSE(info.failed());

  // Client errors carry the server's code and message; other statuses are "server".
  status = 429;
  body = R"({"error": "rate", "message": "slow down"})";
  info = check_for_update(base, "1.2", trusting(s));
  EXPECT_EQ(info.reason, "rate");
  EXPECT_EQ(info.message, "slow down");
  // The error body names no version; this one comes from the caller's argument.
  EXPECT_EQ(info.current, "1.2");
  status = 404;
  body = "nope";
  info = check_for_update(base, "1.2", trusting(s));
  // A client error whose body is not JSON gets a general code, and the raw text becomes the
  // message.
  EXPECT_EQ(info.reason, "invalid");
  EXPECT_EQ(info.message, "nope");
  status = 503;
  info = check_for_update(base, "1.2", trusting(s));
  EXPECT_EQ(info.reason, REASON_SERVER);
  // The body is still "nope" here, but for a server error the message is built from the status
  // instead.
  EXPECT_EQ(info.message, "HTTP 503");
}

TEST(Updater, CheckRefusalsSendNothing) {
  HttpsServer s([](const HttpsServer::Request&) { return HttpsServer::Response{200, "{}"}; });
  EXPECT_EQ(check_for_update("", "1.2", trusting(s)).reason, REASON_NOT_CONFIGURED);
  EXPECT_EQ(check_for_update("  ", "1.2", trusting(s)).reason, REASON_NOT_CONFIGURED);
  std::string plain = s.url("/");
  plain.replace(0, 5, "http");
  EXPECT_EQ(check_for_update(plain, "1.2", trusting(s)).reason, REASON_REFUSED);
  EXPECT_TRUE(s.requests().empty());

  // Server down: a port nobody listens on.
  std::string down;
  {
    // The inner scope ends this server before the check runs, while its address stays in down.
    HttpsServer gone([](const HttpsServer::Request&) { return HttpsServer::Response{}; });
    down = gone.url("/");
  }
  const UpdateInfo info = check_for_update(down, "1.2", trusting(s));
  EXPECT_EQ(info.reason, REASON_NETWORK);
  EXPECT_FALSE(info.available);
}

TEST(Updater, DownloadVerifyAndLimits) {
  // Larger than both the 1000 bytes announced and the 100000 at which the callback cancels below.
  const std::string big(300000, 'z');
  HttpsServer s([&](const HttpsServer::Request& r) {
    if (r.target == "/big") return HttpsServer::Response{200, big};
    if (r.target == "/gone") return HttpsServer::Response{404, "missing"};
    return HttpsServer::Response{200, kPayload};
  });
  const fs::path dir = download_dir();
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder would show its own mode
  // and owner.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(download_dir(), dir);  // one fresh folder per download

  const fs::path dest = dir / "c.deb";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  EXPECT_EQ(download(
                s.url("/c.deb"), dest,
                [&](std::uint64_t d, std::uint64_t t) {
                  seen.emplace_back(d, t);
                  return true;
                },
                15, DOWNLOAD_TIMEOUT_S, trusting(s)),
            dest);
  ASSERT_FALSE(seen.empty());
  // The last progress call reports the full count, 15 of 15.
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{15, 15}));
  const std::string sha = sha256_of(dest);
  EXPECT_EQ(sha, kPayloadSha);
  // Surrounding white space in the expected digest is ignored, and so is letter case, as the
  // upper-case copy shows.
  EXPECT_TRUE(verify(dest, "  " + sha + "\n"));
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify(dest, upper));
  // An empty digest fails; it does not mean that verification is skipped.
  EXPECT_FALSE(verify(dest, ""));
  EXPECT_FALSE(verify(dest, kWrongSha));

  // Oversized (more than announced), cancelled and refused downloads leave no file at all.
  const auto leftovers = [&](const fs::path& d) {
    fs::path partial = d;
    // Appends to the file name itself, where /= would add a path component: the partial file sits
    // beside the target.
    partial += PARTIAL_SUFFIX;
    return fs::exists(d) || fs::exists(partial);
  };
  const fs::path big_dest = dir / "big.deb";
  EXPECT_THROW(download(s.url("/big"), big_dest, nullptr, 1000, 5, trusting(s)), corvane::Error);
  EXPECT_FALSE(leftovers(big_dest));
  // The callback returns false once 100000 bytes have arrived, and the cancelled download ends in
  // an exception, not a normal return.
  EXPECT_THROW(
      download(
          s.url("/big"), big_dest, [](auto d, auto) { return d < 100000; }, 0, 5, trusting(s)),
      corvane::Error);
  EXPECT_FALSE(leftovers(big_dest));
  // The 404 answer has a body, "missing", which must not end up saved as the installer.
  EXPECT_THROW(download(s.url("/gone"), big_dest, nullptr, 0, 5, trusting(s)), corvane::Error);
  EXPECT_FALSE(leftovers(big_dest));
  std::string plain = s.url("/big");
  plain.replace(0, 5, "http");
  EXPECT_THROW(download(plain, big_dest, nullptr, 0, 5, trusting(s)), corvane::Error);
  EXPECT_FALSE(leftovers(big_dest));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::update
