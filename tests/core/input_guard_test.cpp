/*
 * Checks that files named in a live InputGuard cannot be replaced by the atomic write and copy
 * functions, whichever path leads to them, and that the protection ends with the guard's scope.
 */
#include "core/input_guard.h"

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

TEST(InputGuard, ReplacingAJobInputIsRefusedUnderAnySpelling) {
  test::TempDir d;
  test::write_file(d / "in" / "base.obs", "input");
  // The link gives the same file a second path, which plain text comparison would miss.
  fs::create_directory_symlink(d / "in", d / "alias");
  {
    InputGuard guard({d / "in" / "base.obs"});
    EXPECT_TRUE(is_job_input(d / "in" / ".." / "in" / "base.obs"));
    EXPECT_TRUE(is_job_input(d / "alias" / "base.obs"));
    EXPECT_FALSE(is_job_input(d / "in" / "other.obs"));
    EXPECT_THROW(write_file_atomic(d / "alias" / "base.obs", "new", Existing::Replace), Error);
    EXPECT_THROW(copy_file_atomic(d / "in" / "base.obs", d / "in" / "base.obs", Existing::Replace),
                 Error);
    EXPECT_EQ(test::read_file(d / "in" / "base.obs"), "input");
    // Other files are written as usual, and nested guards release only their own entries.
    write_file_atomic(d / "in" / "other.obs", "x", Existing::Replace);
    { InputGuard inner({d / "in" / "base.obs", d / "in" / "other.obs"}); }
    // base.obs was in both guards, so the end of the inner one must not lift the outer one's hold;
    // other.obs was only in the inner.
    EXPECT_TRUE(is_job_input(d / "in" / "base.obs"));
    EXPECT_FALSE(is_job_input(d / "in" / "other.obs"));
  }
  EXPECT_FALSE(is_job_input(d / "in" / "base.obs"));
  write_file_atomic(d / "in" / "base.obs", "replaced", Existing::Replace);
  EXPECT_EQ(test::read_file(d / "in" / "base.obs"), "replaced");
}

}  // namespace
}  // namespace corvane::core
