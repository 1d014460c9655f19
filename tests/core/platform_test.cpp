/*
 * Checks the platform layer against what the operating system itself reports: memory against
 * /proc/meminfo, the processor count against the scheduler's affinity mask, free space against the
 * standard library. It also runs a probe module loaded from beside the test program and from a
 * folder, and steps through exclusive file creation and renaming. Environment changes go through a
 * guard object, so each block's variables return to their former state when it ends. Files are
 * made in temporary folders, while the module test also needs the probe built next to the
 * executable.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <sched.h>

#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable, while an empty string sets it to empty; the tests below
  // need both states.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old text is copied because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional records that the variable did not exist, so it is removed again instead of
    // being left as an empty string.
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Platform, TotalMemoryMatchesMeminfo) {
  std::ifstream f("/proc/meminfo");
  std::string key, unit;
  unsigned long long kb = 0;
  ASSERT_TRUE(f >> key >> kb >> unit);
  ASSERT_EQ(key, "MemTotal:");
  const auto total = total_memory_bytes();
  ASSERT_TRUE(total.has_value());
  // The kernel's "kB" in this file means 1024 bytes, so the match can be exact.
  EXPECT_EQ(*total, kb * 1024ULL);
}

TEST(Platform, CpuCountFollowsAffinity) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(cpu_count(), CPU_COUNT(&set));
  EXPECT_GE(cpu_count(), 1);
}

TEST(Platform, FreeSpaceOfMissingPathUsesItsAncestor) {
  test::TempDir tmp;
  const auto here = free_space_bytes(tmp.path());
  // None of the three levels exists, so the query has to climb more than one parent to reach the
  // temporary folder.
  const auto below = free_space_bytes(tmp / "not" / "yet" / "there");
  ASSERT_TRUE(here.has_value());
  ASSERT_TRUE(below.has_value());
  EXPECT_GT(*here, 0u);
  // Same volume; other processes may write in between, so allow some movement.
  const auto diff = *here > *below ? *here - *below : *below - *here;
  EXPECT_LT(diff, 1ULL << 30);
  EXPECT_EQ(fs::space(tmp.path()).available > 0, *here > 0);
}

TEST(Platform, ExecutablePathIsThisTest) {
  const fs::path exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(exe));
  EXPECT_EQ(exe.filename(), "test_core");
}

// The probe module is built beside the test programs; a copy elsewhere is found through the
// module folder; a missing module or entry is an answer with its reason, not a crash.
TEST(Platform, ModulesRunBesideTheExecutableOrInTheirFolder) {
  char a0[] = "test", a1[] = "probe", a2[] = "x";
  char* argv[] = {a0, a1, a2, nullptr};
  std::string why;
  // The probe's answer moves with the argument count: 3 gives 43 here, and 2 gives 42 for the copy
  // below.
  EXPECT_EQ(run_module("corvane_probe_module", "corvane_probe_main", 3, argv, "", why), 43);

  test::TempDir dir;
  fs::create_directories(dir / "lib");
  const fs::path built = executable_path().parent_path() / "corvane_probe_module.so";
  ASSERT_TRUE(fs::exists(built));
  fs::copy_file(built, dir / "lib" / "corvane_probe_copy.so");
  EXPECT_EQ(run_module("corvane_probe_copy", "corvane_probe_main", 2, argv, dir / "lib", why), 42);

  EXPECT_FALSE(run_module("corvane_no_such_module", "corvane_probe_main", 2, argv, "", why));
  EXPECT_NE(why.find("not found"), std::string::npos) << why;
  EXPECT_FALSE(run_module("corvane_probe_module", "no_such_entry", 2, argv, "", why));
  EXPECT_NE(why.find("no_such_entry"), std::string::npos) << why;
  test::write_file(dir / "lib" / "corvane_broken.so", "not a shared object");
  EXPECT_FALSE(run_module("corvane_broken", "corvane_probe_main", 2, argv, dir / "lib", why));
  EXPECT_NE(why.find("corvane_broken.so"), std::string::npos) << why;
}

TEST(Platform, UserConfigBaseFollowsXdg) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg-config-test");
    EXPECT_EQ(user_config_base(), fs::path("/tmp/xdg-config-test"));
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so the result falls back to .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/home/pilot");
    EXPECT_EQ(user_config_base(), fs::path("/home/pilot/.config"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/pilot");
    EXPECT_EQ(user_config_base(), fs::path("/home/pilot/.config"));
  }
}

TEST(Platform, NewFileIsExclusiveAndRenameDoesNotReplace) {
  test::TempDir tmp;
  std::error_code ec;
  {
    NewFile f = NewFile::create(tmp / "a", ec);
    ASSERT_TRUE(f.valid()) << ec.message();
    ASSERT_TRUE(f.write("hello", 5, ec));
    ASSERT_TRUE(f.sync(ec));
    ASSERT_TRUE(f.close(ec));
  }
  NewFile again = NewFile::create(tmp / "a", ec);
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(ec, std::errc::file_exists);
  test::write_file(tmp / "b", "other");
  EXPECT_EQ(rename_no_replace(tmp / "a", tmp / "b"), std::errc::file_exists);
  EXPECT_EQ(test::read_file(tmp / "b"), "other");
  // A false error code means success: the target "c" is free, so the rename goes through.
  EXPECT_FALSE(rename_no_replace(tmp / "a", tmp / "c"));
  EXPECT_EQ(test::read_file(tmp / "c"), "hello");
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_TRUE(sync_directory(tmp.path()));
  EXPECT_TRUE(flush_file_system(tmp.path()));
  EXPECT_TRUE(flush_file_system(tmp / "c"));
  EXPECT_FALSE(flush_file_system(tmp / "missing"));
}

}  // namespace
}  // namespace corvane::core::platform
