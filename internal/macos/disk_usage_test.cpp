// Disk figures: the arithmetic on block counts, the real statvfs figures
// against df on the same volume, and the all-zero answer for a bad path.
#include <gtest/gtest.h>

#include <algorithm>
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
  auto read_df = [&](uint64_t& size, uint64_t& avail) {
    auto df = r.Run({.argv = {"df", "-B1", "--output=size,avail", *dir}});
    if (!df || !df->ok()) return false;
    std::istringstream in(df->out);
    std::string h1, h2;
    in >> h1 >> h2 >> size >> avail;
    return size > 0;
  };
  // Other programs write to the volume between the readings (the rest of
  // the suite runs beside this): ours is taken between two of df's, and
  // must fall between them, give or take a little.
  constexpr uint64_t kDrift = 64ull << 20;
  uint64_t size = 0, before = 0, after = 0, after_size = 0;
  DiskUsageInfo got;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE(read_df(size, before));
    got = GetDiskUsage(*dir);
    ASSERT_TRUE(read_df(after_size, after));
    uint64_t lo = std::min(before, after), hi = std::max(before, after);
    if (got.FreeBytes + kDrift >= lo && got.FreeBytes <= hi + kDrift) break;
  }
  EXPECT_EQ(got.TotalBytes, size);
  uint64_t lo = std::min(before, after), hi = std::max(before, after);
  EXPECT_GE(got.FreeBytes + kDrift, lo);
  EXPECT_LE(got.FreeBytes, hi + kDrift);
  EXPECT_NEAR(got.FreePercent, 100.0 * static_cast<double>(got.FreeBytes) / static_cast<double>(size), 0.1);
  (void)base::RemoveAll(*dir);
}

TEST(DiskUsageTest, MissingPathIsAllZeros) {
  EXPECT_EQ(GetDiskUsage("/hv-no-such-volume/at/all"), DiskUsageInfo{});
  EXPECT_EQ(GetDiskUsage(""), DiskUsageInfo{});
}

}  // namespace
}  // namespace halvora::macos
