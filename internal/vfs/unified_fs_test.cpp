// The unified filesystem's in-memory state: the in-use record, the
// writes-settled hook, the per-inode locks and the quota cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "vfs/unified_fs_fixture.h"

namespace halvora::vfs::testing {
namespace {

using namespace std::chrono_literals;

class UnifiedFSStateTest : public UnifiedFSTest {};

TEST_F(UnifiedFSStateTest, FileCountsAsInUseForTenSecondsAfterAnOpenOrAWrite) {
  fs_->noteAccess(7);
  fs_->noteWrite(8);
  EXPECT_EQ(fs_->ActiveHandleCount(7), 1);
  EXPECT_EQ(fs_->ActiveHandleCount(8), 1);
  EXPECT_EQ(fs_->ActiveHandleCount(9), 0);
  Advance(9s);
  EXPECT_EQ(fs_->ActiveHandleCount(7), 1);
  fs_->noteAccess(8);  // used again: the window starts over
  Advance(2s);
  EXPECT_EQ(fs_->ActiveHandleCount(7), 0);
  EXPECT_EQ(fs_->ActiveHandleCount(8), 1);
  Advance(9s);
  EXPECT_EQ(fs_->ActiveHandleCount(8), 0);
}

TEST_F(UnifiedFSStateTest, PruningTheRecordKeepsFilesStillInUse) {
  UnifiedFS::Options o = Options();
  o.recentPruneAbove = 4;
  Build(o);
  for (int64_t i = 1; i <= 4; ++i) fs_->noteAccess(i);
  Advance(5s);
  fs_->noteAccess(5);  // five entries: prune, but nothing is old enough yet
  for (int64_t i = 1; i <= 5; ++i) EXPECT_EQ(fs_->ActiveHandleCount(i), 1) << i;
  Advance(6s);
  fs_->noteAccess(6);
  EXPECT_EQ(fs_->ActiveHandleCount(5), 1);
  EXPECT_EQ(fs_->ActiveHandleCount(6), 1);
  EXPECT_EQ(fs_->ActiveHandleCount(1), 0);
}

TEST_F(UnifiedFSStateTest, WritesSettledHookFiresOnceAfterABurst) {
  constexpr auto kDelay = 200ms;
  UnifiedFS::Options o = Options();
  o.writesSettledDelay = kDelay;
  Build(o);
  std::atomic<int> calls{0};
  std::atomic<std::chrono::steady_clock::time_point> firedAt{};
  fs_->SetOnWriteClose([&] {
    firedAt = std::chrono::steady_clock::now();
    ++calls;
  });
  // Writes to several files, each well inside the delay of the one before,
  // for longer than one delay in all.
  auto first = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last = first;
  std::chrono::steady_clock::duration widestGap{};
  for (int i = 0; i < 30; ++i) {
    auto t = std::chrono::steady_clock::now();
    widestGap = std::max(widestGap, t - last);
    last = t;  // taken before the write, so the deadline cannot precede it
    fs_->noteWrite(100 + i % 3);
    std::this_thread::sleep_for(10ms);
  }
  if (widestGap >= kDelay * 3 / 4) GTEST_SKIP() << "machine too busy to keep writes inside the delay";
  ASSERT_GT(last - first, kDelay);
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_GE(firedAt.load() - last, kDelay);
  std::this_thread::sleep_for(kDelay + 50ms);
  EXPECT_EQ(calls.load(), 1);

  // Reads do not start it; the next write does.
  fs_->noteAccess(100);
  std::this_thread::sleep_for(kDelay + 50ms);
  EXPECT_EQ(calls.load(), 1);
  fs_->noteWrite(100);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
}

TEST_F(UnifiedFSStateTest, InodeLocksSerialiseOneInodeOnly) {
  fs_->UnlockInode(42);  // never made: nothing happens
  fs_->LockInode(1);
  std::atomic<bool> otherInode{false}, sameInode{false};
  std::jthread a([&] {
    fs_->LockInode(2);
    otherInode = true;
    fs_->UnlockInode(2);
  });
  std::jthread b([&] {
    UnifiedFS::InodeLock held(*fs_, 1);
    sameInode = true;
  });
  ASSERT_TRUE(Eventually([&] { return otherInode.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sameInode.load());
  fs_->UnlockInode(1);
  ASSERT_TRUE(Eventually([&] { return sameInode.load(); }));
}

TEST_F(UnifiedFSStateTest, QuotaCacheAnswersAtOnceAndRefreshesAtMostOncePerInterval) {
  std::atomic<int64_t> limit{15'000'000'000};
  std::atomic<bool> failing{false};
  provider_->quota = [&]() -> base::Result<gdrive::QuotaInfo> {
    if (failing) return base::Fail("quota unavailable");
    gdrive::QuotaInfo q;
    q.LimitBytes = limit;
    q.FreeBytes = limit / 3;
    return q;
  };

  EXPECT_FALSE(fs_->CachedQuota());  // none yet; the first fetch starts
  ASSERT_TRUE(Eventually([&] { return fs_->CachedQuota().has_value(); }));
  EXPECT_EQ(fs_->CachedQuota()->LimitBytes, 15'000'000'000);
  EXPECT_EQ(provider_->quotaCalls.load(), 1);

  limit = 20'000'000'000;
  Advance(30s);
  EXPECT_EQ(fs_->CachedQuota()->LimitBytes, 15'000'000'000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(provider_->quotaCalls.load(), 1);

  Advance(31s);  // 61 s after the first refresh started
  EXPECT_EQ(fs_->CachedQuota()->LimitBytes, 15'000'000'000);  // never waits
  ASSERT_TRUE(Eventually([&] { return fs_->CachedQuota()->LimitBytes == 20'000'000'000; }));
  EXPECT_EQ(provider_->quotaCalls.load(), 2);

  // A failed fetch keeps the old value.
  failing = true;
  Advance(61s);
  (void)fs_->CachedQuota();
  ASSERT_TRUE(Eventually([&] { return provider_->quotaCalls.load() == 3; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fs_->CachedQuota()->LimitBytes, 20'000'000'000);

  // Signed out: nothing is asked.
  provider_->signedIn = false;
  Advance(61s);
  (void)fs_->CachedQuota();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(provider_->quotaCalls.load(), 3);
}

}  // namespace
}  // namespace halvora::vfs::testing
