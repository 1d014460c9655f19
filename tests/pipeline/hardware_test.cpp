// Hardware description and the pool sizes derived from it.
#include <gtest/gtest.h>

#include <thread>

#include "core/platform.h"
#include "photos/gpu.h"
#include "pipeline/hardware.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

// The memory and sysctl sources report nothing and the device is the CPU fallback, so a test
// switches on just the source it needs.
ProbeSources fake(std::string system, std::optional<int> cpus) {
  ProbeSources s;
  s.system = std::move(system);
  s.machine = "x86_64";
  s.logical_cpus = cpus;
  s.sysctl = [](const std::string&) { return std::nullopt; };
  s.windows_total_memory = [] { return std::optional<unsigned long long>(); };
  s.meminfo_path = "/nonexistent/meminfo";
  s.device_label = [] { return std::string(photos::CPU_FALLBACK_LABEL); };
  return s;
}

TEST(Hardware, PoolSizesFromCpuCount) {
  struct Case {
    int cpus, io, compute;
  };
  // The expected I/O sizes fit cpus + 2 held within 4 and 16: 1 gives 3, raised to 4; 6 gives 8;
  // 20 gives 22, cut to 16. Compute workers equal the CPU count.
  for (const auto& c :
       {Case{1, 4, 1}, Case{2, 4, 2}, Case{6, 8, 6}, Case{14, 16, 14}, Case{20, 16, 20}}) {
    HardwareInfo hw;
    hw.cpu_count = c.cpus;
    EXPECT_EQ(hw.io_workers(), c.io) << c.cpus;
    EXPECT_EQ(hw.compute_workers(), c.compute) << c.cpus;
  }
}

TEST(Hardware, BatchByDevice) {
  HardwareInfo hw;
  for (auto [dev, batch] :
       {std::pair{"cuda", 32}, {"mps", 8}, {"cpu", 16}, {photos::CPU_FALLBACK_LABEL, 16}}) {
    hw.device = dev;
    EXPECT_EQ(hw.gpu_batch(), batch) << dev;
  }
}

TEST(Hardware, UnknownCpuCountAndMissingMeminfo) {
  for (const char* sys : {"Linux", "Windows"}) {
    auto hw = probe(fake(sys, std::nullopt));
    // With no CPU count 4 is assumed, and half of that as physical cores. A memory of 0.0 means
    // unknown.
    EXPECT_EQ(hw.cpu_count, 4) << sys;
    EXPECT_EQ(hw.physical_cores, 2) << sys;
    EXPECT_EQ(hw.total_mem_gb, 0.0) << sys;
    EXPECT_FALSE(hw.is_apple_silicon);
  }
}

TEST(Hardware, MeminfoAndWindowsAndMacSources) {
  test::TempDir dir;
  // MemTotal is not the first line, so it has to be found by name; 25165824 kB / 1024 / 1024 = 24.
  test::write_file(dir / "meminfo", "MemFree:  100 kB\nMemTotal:  25165824 kB\n");
  auto linux_src = fake("Linux", 8);
  linux_src.meminfo_path = dir / "meminfo";
  auto lin = probe(linux_src);
  EXPECT_DOUBLE_EQ(lin.total_mem_gb, 24.0);
  EXPECT_EQ(lin.physical_cores, 4);

  auto win_src = fake("Windows", 8);
  win_src.windows_total_memory = [] { return std::optional<unsigned long long>(16ULL << 30); };
  EXPECT_DOUBLE_EQ(probe(win_src).total_mem_gb, 16.0);

  auto mac_src = fake("Darwin", 10);
  mac_src.machine = "arm64";
  // The return type is spelled out because the branches return int, long long and nullopt, which
  // cannot be deduced to one type.
  mac_src.sysctl = [](const std::string& key) -> std::optional<long long> {
    if (key == "hw.physicalcpu") return 8;
    if (key == "hw.memsize") return 32LL << 30;
    return std::nullopt;
  };
  auto mac = probe(mac_src);
  EXPECT_TRUE(mac.is_apple_silicon);
  EXPECT_TRUE(mac.is_mac());
  EXPECT_EQ(mac.physical_cores, 8);
  EXPECT_DOUBLE_EQ(mac.total_mem_gb, 32.0);

  // A failed sysctl falls back to the logical count and unknown memory.
  auto mac_fail = probe(fake("Darwin", 10));
  // Here the logical count is taken whole, 10, where the Linux probe above halves 8 to 4.
  EXPECT_EQ(mac_fail.physical_cores, 10);
  EXPECT_EQ(mac_fail.total_mem_gb, 0.0);
}

TEST(Hardware, ThisMachineAndConcurrentFirstProbes) {
  HardwareInfo a, b;
  // Both threads may make the first call to detect at once, and both have to see the same
  // description.
  std::thread t1([&] { a = detect(); });
  std::thread t2([&] { b = detect(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.cpu_count, b.cpu_count);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.system, "Linux");
  EXPECT_GT(a.total_mem_gb, 0.0);
  EXPECT_GE(a.cpu_count, 1);
  // No tensor library in this build: the CPU fallback.
  EXPECT_FALSE(photos::gpu_device().has_value());
  EXPECT_FALSE(photos::has_gpu());
  EXPECT_EQ(a.device, photos::CPU_FALLBACK_LABEL);
  EXPECT_EQ(io_workers(), a.io_workers());
}

TEST(Platform, RunCommandCapturesOutputAndFailures) {
  auto ok = core::platform::run_command({"echo", "42"}, 2.0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "42\n");
  EXPECT_FALSE(core::platform::run_command({"false"}, 2.0));
  EXPECT_FALSE(core::platform::run_command({"no-such-command-corvane"}, 2.0));
  // The command would run for 5 s but the limit is 0.2 s; a timeout gives no value, like a
  // non-zero exit or a program that does not exist.
  EXPECT_FALSE(core::platform::run_command({"sleep", "5"}, 0.2));
  // sysctl of an unknown key (or a missing sysctl) gives nothing.
  EXPECT_FALSE(sysctl_int("corvane.no.such.key"));
}

}  // namespace
}  // namespace corvane::pipeline
