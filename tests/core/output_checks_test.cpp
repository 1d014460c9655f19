// The output folder probe and the free-space rule for photo copies.
#include "core/output_checks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "core/error.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Walks the whole tree and sorts the result, as directory iteration has no fixed order and the
// caller compares with a fixed list.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFolder, CreatedAndProbedOrRefusedWithItsReason) {
  test::TempDir d;
  test::write_file(d / "file", "x");
  fs::create_directories(d / "ro");
  // Without the write bit the folder can be opened and listed, but nothing can be created in it.
  fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    fs::path folder;
    std::string reason;  // empty: usable
    bool needs_permission_bits = false;
  };
  const Case cases[] = {
      {d / "new" / "nested", ""},
      {d.path(), ""},
      {d / "file", "not a folder"},
      {d / "file" / "sub", std::make_error_code(std::errc::not_a_directory).message()},
      {d / "ro", std::make_error_code(std::errc::permission_denied).message(), true},
  };
  for (const auto& c : cases) {
    // Root can write here despite the mode, so the refusal expected below would not come.
    if (c.needs_permission_bits && ::geteuid() == 0) {
      std::cout << "[ SKIPPED  ] " << c.folder << ": root ignores permission bits\n";
      continue;
    }
    if (c.reason.empty()) {
      EXPECT_NO_THROW(check_output_folder(c.folder)) << c.folder;
      EXPECT_TRUE(fs::is_directory(c.folder));
      continue;
    }
    try {
      check_output_folder(c.folder);
      // ADD_FAILURE records the failure without leaving the test, so the remaining folders are
      // still tried.
      ADD_FAILURE() << c.folder << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("cannot use output folder {}: {}", c.folder.string(), c.reason));
    }
  }
  // The probe leaves nothing behind.
  fs::permissions(d / "ro", fs::perms::owner_all);
  // Only new/nested was added: the refused file/sub left no trace either.
  EXPECT_EQ(entries(d.path()),
            (std::vector<fs::path>{d / "file", d / "new", d / "new" / "nested", d / "ro"}));
}

TEST(OutputFolder, SpaceForCopies) {
  test::TempDir d;
  test::write_file(d / "a.jpg", std::string(1000, 'a'));
  test::write_file(d / "b.jpg", std::string(3000, 'b'));
  // 1000 + 3000 is 4000 and the result asks for 200 more on top; the missing file does not make
  // the call fail.
  EXPECT_EQ(copies_need_bytes({d / "a.jpg", d / "b.jpg", d / "missing.jpg"}), 4200u);
  struct Case {
    std::optional<std::uint64_t> free;
    std::uint64_t need;
    bool short_;
  };
  // Only a known amount strictly below the need is short, so 4199 is short of 4200 while 4200 is
  // enough; unknown free space does not count as short.
  const Case cases[] = {
      {4199, 4200, true}, {4200, 4200, false}, {std::nullopt, 4200, false}, {0, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(space_is_short(c.free, c.need), c.short_) << c.need;
}

}  // namespace
}  // namespace corvane::core
