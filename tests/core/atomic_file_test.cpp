/*
 * Runs the atomic file writer against real temporary folders and reads the results back. Content
 * reaches write_file_atomic as bytes, as a stream callback, or as a head followed by the tail of
 * an open file, and copy_file_atomic takes a whole source file. Failure cases provoke an exception
 * and then count folder entries, so a leftover temporary shows up as a wrong count. The last test
 * covers the later clean-up, where both name and age decide what remove_stale_temporaries deletes.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <locale>

#include <signal.h>
#include <sys/resource.h>

#include "core/error.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Counts names starting with a dot too, which is how a forgotten temporary would be noticed. It
// does not descend into subfolders.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, WritesBytesAndStreams) {
  test::TempDir tmp;
  std::string big(300000, '\0');
  // 31 is odd, so each run of 256 bytes holds every byte value once, including NUL, CR and LF.
  // Text-mode translation or a stop at NUL would change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  EXPECT_EQ(write_file_atomic(tmp / "a.bin", big), tmp / "a.bin");
  EXPECT_EQ(test::read_file(tmp / "a.bin"), big);

  // A default string_view has a null data pointer and length 0; the file must still be created.
  write_file_atomic(tmp / "empty.txt", std::string_view{});
  EXPECT_TRUE(fs::exists(tmp / "empty.txt"));
  EXPECT_EQ(fs::file_size(tmp / "empty.txt"), 0u);

  write_file_atomic(tmp / "b.txt", [](std::ostream& out) {
    out << "x=" << std::fixed << std::setprecision(3) << 1234.5 << "\r\n";
    for (int i = 0; i < 20000; ++i) out << i << ';';
  });
  const std::string b = test::read_file(tmp / "b.txt");
  EXPECT_EQ(b.substr(0, 12), "x=1234.500\r\n");
  EXPECT_EQ(b.substr(b.size() - 6), "19999;");
  // Only the finished files, no temporary names left.
  EXPECT_EQ(entries(tmp.path()), 3u);
}

TEST(AtomicFile, NumbersIgnoreTheGlobalLocale) {
  // A locale with a comma decimal and digit grouping, as a user's desktop may set.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale owns the facet and deletes it with its last reference, so there is no delete here.
  // The global locale is process-wide and must be put back for later tests.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  test::TempDir tmp;
  // Default formatting keeps six significant digits, hence 1.23457e+06; a stream that took the
  // global locale would write 1,23457e+06.
  write_file_atomic(tmp / "n.txt", [](std::ostream& out) { out << 1234567.25; });
  std::locale::global(previous);
  EXPECT_EQ(test::read_file(tmp / "n.txt"), "1.23457e+06");
}

TEST(AtomicFile, NeverReplacesAnExistingFileUnlessAsked) {
  test::TempDir tmp;
  test::write_file(tmp / "Rapor.html", "original");
  try {
    write_file_atomic(tmp / "Rapor.html", "new");
    FAIL() << "an existing file was replaced";
  } catch (const corvane::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Rapor.html"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test::read_file(tmp / "Rapor.html"), "original");
  // Replacing must be requested explicitly; the call above shows that the default refuses. The
  // single entry counted below covers both the refused and the successful write.
  write_file_atomic(tmp / "Rapor.html", "new", Existing::Replace);
  EXPECT_EQ(test::read_file(tmp / "Rapor.html"), "new");
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(AtomicFile, FailedWriteLeavesNoFile) {
  test::TempDir tmp;
  // A callback that fails half-way: its exception comes through unchanged.
  EXPECT_THROW(write_file_atomic(tmp / "half.rnx",
                                 [](std::ostream& out) {
                                   out << std::string(200000, 'x');
                                   throw corvane::Cancelled();
                                 }),
               corvane::Cancelled);
  EXPECT_EQ(entries(tmp.path()), 0u);
  // A missing destination folder, and no file name at all.
  EXPECT_THROW(write_file_atomic(tmp / "no" / "such" / "a.txt", "x"), corvane::Error);
  // Appending an empty path leaves a trailing separator, so the destination has an empty filename.
  EXPECT_THROW(write_file_atomic(tmp.path() / "", "x"), corvane::Error);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(AtomicFile, WriteFailureIsAnErrorAndLeavesNoFile) {
  // A file size limit makes write() fail part-way, as a full disk does.
  test::TempDir tmp;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which by default kills the process. With the signal
  // ignored, write() returns an error that the writer can report.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops. An unprivileged process may raise it again up to the hard limit,
  // which the restore below relies on.
  small.rlim_cur = 100000;
  test::TempDir sources;
  // Written before the limit is lowered, because its 300000 bytes would not fit under 100000.
  test::write_file(sources / "tail.bin", std::string(300000, 't'));
  std::error_code ec;
  const auto tail = platform::ReadOnlyFile::open(sources / "tail.bin", ec);
  ASSERT_TRUE(tail.valid());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Messages are kept and checked after the limit is restored, since the limit covers any file
  // this process writes, including a test report.
  std::string message, tail_message;
  try {
    write_file_atomic(tmp / "big.bin", std::string(300000, 'b'));
  } catch (const corvane::Error& e) {
    message = e.what();
  }
  // The same when the failure comes during the copy of a file's tail.
  try {
    // The 4-byte head fits, but 299990 tail bytes follow it, so the limit of 100000 is reached
    // inside the tail.
    write_file_atomic(tmp / "tail.bin", "head", tail, 10, Existing::Refuse, Durability::Deferred);
  } catch (const corvane::Error& e) {
    tail_message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous_handler);
  // If nothing was thrown the message is still empty and this search fails too.
  EXPECT_NE(message.find("cannot write"), std::string::npos) << message;
  EXPECT_NE(message.find("big.bin"), std::string::npos) << message;
  EXPECT_NE(tail_message.find("cannot write"), std::string::npos) << tail_message;
  EXPECT_EQ(entries(tmp.path()), 0u);
  // A source that cannot be read.
  EXPECT_THROW(copy_file_atomic(tmp / "missing.jpg", tmp / "copy.jpg"), corvane::Error);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(AtomicFile, CopiesAFile) {
  test::TempDir tmp;
  std::string bytes(150001, 'q');
  bytes[0] = '\xFF';
  test::write_file(tmp / "src.jpg", bytes);
  copy_file_atomic(tmp / "src.jpg", tmp / "dst.jpg");
  EXPECT_EQ(test::read_file(tmp / "dst.jpg"), bytes);
  EXPECT_THROW(copy_file_atomic(tmp / "src.jpg", tmp / "dst.jpg"), corvane::Error);
  EXPECT_EQ(test::read_file(tmp / "src.jpg"), bytes);
}

TEST(AtomicFile, HeadThenTheTailOfAnOpenFile) {
  test::TempDir tmp;
  std::string src(3'000'017, '\0');
  // The first term repeats every 256 bytes and i >> 12 shifts the pattern by one every 4096 bytes,
  // so a tail read from a block too early or too late does not match.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 131 + (i >> 12));
  test::write_file(tmp / "src.bin", src);
  std::error_code ec;
  const auto in = platform::ReadOnlyFile::open(tmp / "src.bin", ec);
  ASSERT_TRUE(in.valid()) << ec.message();
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t offset;
    Durability durability;
  };
  // The offsets cover a middle start, the whole file with no head, and an empty tail where offset
  // equals size. One open handle serves the three, so each call must start at its own offset
  // wherever the previous copy ended.
  const Case cases[] = {
      {"a.bin", "new head", 1000, Durability::Synced},
      {"b.bin", "", 0, Durability::Deferred},
      {"c.bin", std::string(70000, 'h'), src.size(), Durability::Deferred},
  };
  for (const auto& c : cases) {
    write_file_atomic(tmp / c.name, c.head, in, c.offset, Existing::Refuse, c.durability);
    // A plain comparison keeps a mismatch from printing megabytes.
    EXPECT_TRUE(test::read_file(tmp / c.name) == c.head + src.substr(c.offset)) << c.name;
  }
  // An offset past the end, and an existing name: errors, nothing left behind.
  EXPECT_THROW(write_file_atomic(tmp / "d.bin", "x", in, src.size() + 1), corvane::Error);
  EXPECT_THROW(write_file_atomic(tmp / "a.bin", "x", in, 0), corvane::Error);
  EXPECT_EQ(entries(tmp.path()), 4u);
  EXPECT_TRUE(test::read_file(tmp / "src.bin") == src);
  // Not a regular file.
  const auto folder = platform::ReadOnlyFile::open(tmp.path(), ec);
  // Opening a folder may already fail; if it gives a valid handle, the writer itself must refuse
  // it.
  if (folder.valid()) {
    EXPECT_THROW(write_file_atomic(tmp / "e.bin", "x", folder, 0), corvane::Error);
  }
  EXPECT_EQ(entries(tmp.path()), 4u);
}

TEST(AtomicFile, NextJobRemovesOnlyItsOwnStaleTemporaries) {
  test::TempDir tmp;
  // The name the writer really uses, caught while the write is under way.
  std::string live;
  write_file_atomic(tmp / "photo.jpg", [&](std::ostream& out) {
    // During the callback the temporary is the only entry in the folder, so the loop ends with its
    // name.
    for (const auto& e : fs::directory_iterator(tmp.path())) live = e.path().filename().string();
    out << "x";
  });
  EXPECT_TRUE(is_temporary_name(live)) << live;
  fs::remove(tmp / "photo.jpg");

  // Taken from the file clock so that it compares directly with last_write_time.
  const auto job_start = fs::file_time_type::clock::now();
  const auto old = job_start - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // A removed name has a leading dot, a non-empty file name, the tag, 14 lowercase hex digits and
  // a final .part, and is older than the job. Each kept row breaks one of these; the sixth, for
  // example, has 13 digits.
  const Case cases[] = {
      {live, true, true},  // left by a killed job
      {".Rapor.html.corvane-00ff00ff00ff00.part", true, true},
      {".photo.jpg.corvane-00ff00ff00ff00.part", false, false},  // a running job's own
      {".photo.jpg.1a2b3c4d5e6f70.part", true, false},           // another program's
      {".photo.jpg.corvane-00FF00FF00FF00.part", true, false},
      {".photo.jpg.corvane-00ff00ff00ff0.part", true, false},
      {"photo.jpg.corvane-00ff00ff00ff00.part", true, false},
      {".photo.jpg.corvane-00ff00ff00ff00.part.bak", true, false},
      {"..corvane-00ff00ff00ff00.part", true, false},  // a dot but no name before the tag
  };
  for (const auto& c : cases) {
    test::write_file(tmp / c.name, "user data");
    // Set after writing, because the write itself stamps the current time.
    fs::last_write_time(tmp / c.name, c.old ? old : job_start + std::chrono::seconds(5));
  }
  // A folder under our name is not a file we made.
  fs::create_directory(tmp / ".x.corvane-00000000000000.part");
  // Made old as well, so that only its being a folder can save it.
  fs::last_write_time(tmp / ".x.corvane-00000000000000.part", old);

  EXPECT_EQ(remove_stale_temporaries(tmp.path(), job_start), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(tmp / ".x.corvane-00000000000000.part"));
  EXPECT_EQ(remove_stale_temporaries(tmp / "absent", job_start), 0u);
}

}  // namespace
}  // namespace corvane::core
