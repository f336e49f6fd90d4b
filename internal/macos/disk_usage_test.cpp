// Disk figures: the arithmetic on block counts, the real statvfs figures
// against df on the same volume, and the all-zero answer for a bad path.
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "macos/disk_usage.h"

namespace halvora::macos {
namespace {

TEST(DiskUsageTest, FiguresFromBlockCounts) {
  struct Case {
    uint64_t blocks, available, block_size;
    DiskUsageInfo want;
  } cases[] = {
      {1000, 250, 4096, {4'096'000, 1'024'000, 3'072'000, 25.0}},
      {0, 0, 4096, {0, 0, 0, 0}},
      // Some file systems report more available than total; used never wraps.
      {100, 120, 512, {51'200, 61'440, 0, 120.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiskUsageFromCounts(c.blocks, c.available, c.block_size), c.want)
        << c.blocks << "/" << c.available << "/" << c.block_size;
  }
}

TEST(DiskUsageTest, JsonKeysInOrder) {
  EXPECT_EQ(ToJSON(DiskUsageFromCounts(1000, 250, 4096)).dump(),
            R"({"total_bytes":4096000,"free_bytes":1024000,"used_bytes":3072000,"free_percent":25.0})");
}

TEST(DiskUsageTest, AgreesWithDf) {
  auto dir = base::MakeTempDir("hv-disk");
  ASSERT_TRUE(dir);
  cmdrun::SystemRunner r;
  auto df = r.Run({.argv = {"df", "-B1", "--output=size,avail", *dir}});
  DiskUsageInfo got = GetDiskUsage(*dir);
  ASSERT_TRUE(df && df->ok()) << (df ? df->err : df.error().message());
  std::istringstream in(df->out);
  std::string h1, h2;
  uint64_t size = 0, avail = 0;
  in >> h1 >> h2 >> size >> avail;
  ASSERT_GT(size, 0u) << df->out;
  EXPECT_EQ(got.TotalBytes, size);
  // Other programs write to the volume between the two readings.
  constexpr uint64_t kDrift = 64ull << 20;
  EXPECT_LE(got.FreeBytes > avail ? got.FreeBytes - avail : avail - got.FreeBytes, kDrift);
  EXPECT_NEAR(got.FreePercent, 100.0 * static_cast<double>(avail) / static_cast<double>(size), 0.1);
  (void)base::RemoveAll(*dir);
}

TEST(DiskUsageTest, MissingPathIsAllZeros) {
  EXPECT_EQ(GetDiskUsage("/hv-no-such-volume/at/all"), DiskUsageInfo{});
  EXPECT_EQ(GetDiskUsage(""), DiskUsageInfo{});
}

}  // namespace
}  // namespace halvora::macos
