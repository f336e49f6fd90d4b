// /api/insights and /api/recommendations on a running server over a fake
// machine: a scratch home for every scan, a fake clock, a disk reading the
// test sets, and a developer scan the test holds open so "a scan is
// running" is a fact rather than a race.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

#include "devclean/testing/fake_roots.h"
#include "devtools/docker.h"
#include "dupes/dupes.h"
#include "server/testing/event_log.h"
#include "server/testing/handler_fixture.h"

namespace halvora::server {
namespace {

constexpr int64_t kGiB = 1LL << 30;

class InsightsRoutes : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_TRUE(roots_.ok());
    dupes::home = [h = roots_.home()] { return h; };
    devtools::home = [h = roots_.home()] { return h; };
    savedDocker_ = devtools::dockerOnDaemonPath;
    devtools::dockerOnDaemonPath = [this] {
      ++dockerLooks_;
      return std::string();
    };
    cmdrun::SetToolPath("/usr/bin/mdls", roots_.tree().Path("no-mdls"));
    cmdrun::SetToolPath("/usr/bin/mdfind", roots_.tree().Path("no-mdfind"));
    xcodeMark_ = roots_.tree().Path("xcode-asked");
    cmdrun::SetToolPath("/usr/bin/xcode-select",
                        roots_.tree().File("xcode-select", "#!/bin/sh\n: > '" + xcodeMark_ + "'\nexit 1\n", 0755));
    opts_.unixNow = [this] { return clock_.load(); };
    opts_.devRoots = [this] {
      std::unique_lock lock(mu_);
      ++devScans_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
      return std::vector<std::string>{};
    };
  }
  void TearDown() override {
    Release();
    HandlerTest::TearDown();
    dupes::home = [] { return std::string(); };
    devtools::home = [] { return std::string(); };
    devtools::dockerOnDaemonPath = savedDocker_;
    cmdrun::ResetToolPaths();
  }
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    bus_ = d.bus;
    d.cacheDiskUsage = [this] {
      std::lock_guard lock(mu_);
      return disk_;
    };
    d.cloudQuota = [this]() -> std::optional<gdrive::QuotaInfo> {
      std::lock_guard lock(mu_);
      return quota_;
    };
    return d;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int DevScans() {
    std::lock_guard lock(mu_);
    return devScans_;
  }
  template <class Pred>
  static bool Eventually(Pred p) {
    for (int i = 0; i < 12000; ++i) {  // two minutes: only ends a hang
      if (p()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  devclean::testing::FakeRoots roots_;
  std::function<std::string()> savedDocker_;
  std::atomic<int> dockerLooks_{0};
  std::string xcodeMark_;
  std::atomic<int64_t> clock_{1'800'000'000};
  std::shared_ptr<events::Bus> bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int devScans_ = 0;
  macos::DiskUsageInfo disk_{.TotalBytes = 500 * kGiB, .FreeBytes = 100 * kGiB};
  std::optional<gdrive::QuotaInfo> quota_;
};

TEST_F(InsightsRoutes, FirstRequestStartsEveryScanAndWaitsForNone) {
  Start();
  testing::EventLog log(bus_);
  Answer a = Call("GET", "/api/recommendations");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["items"].is_array());
  EXPECT_TRUE(a.json["items"].empty());
  EXPECT_EQ(a.json["scanning"], false);
  EXPECT_EQ(a.json["free_bytes"].get<uint64_t>(), 100 * kGiB);
  EXPECT_EQ(a.json["total_bytes"].get<uint64_t>(), 500 * kGiB);
  EXPECT_EQ(a.json["cloud_total_bytes"], 0);
  EXPECT_EQ(a.json["cloud_free_bytes"], 0);
  EXPECT_TRUE(a.json["forecast"].is_object());

  // The developer scan is held open, so the next request finds it running
  // and starts no second one.
  ASSERT_TRUE(Eventually([&] { return DevScans() == 1; }));
  Answer b = Call("GET", "/api/recommendations");
  EXPECT_EQ(b.json["scanning"], true);

  EXPECT_TRUE(log.WaitForType("app_scan"));
  EXPECT_TRUE(log.WaitForType("dupe_scan"));
  EXPECT_TRUE(Eventually([&] { return dockerLooks_.load() > 0; }));
  EXPECT_TRUE(Eventually([&] { return ::access(xcodeMark_.c_str(), F_OK) == 0; }));
  EXPECT_EQ(DevScans(), 1);
}

TEST_F(InsightsRoutes, CloudQuotaAndFreedTotal) {
  {
    std::lock_guard lock(mu_);
    quota_ = gdrive::QuotaInfo{.LimitBytes = 15 * kGiB, .UsedBytes = 5 * kGiB, .FreeBytes = 10 * kGiB};
  }
  ASSERT_TRUE(store_->AddCounter("dev_cleanup_freed_bytes", 1234));
  Start();
  Answer a = Call("GET", "/api/recommendations");
  EXPECT_EQ(a.json["cloud_total_bytes"].get<int64_t>(), 15 * kGiB);
  EXPECT_EQ(a.json["cloud_free_bytes"].get<int64_t>(), 10 * kGiB);
  EXPECT_EQ(a.json["freed_total"].get<int64_t>(), 1234);
}

TEST_F(InsightsRoutes, InsightsRecordTodayAndFailWithTheStore) {
  ASSERT_TRUE(store_->LogActivity("devclean", "/x", "cleaned", 5000));
  Start();
  Answer a = Call("GET", "/api/insights");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["snapshots"].size(), 1u);
  EXPECT_EQ(a.json["snapshots"][0]["free_bytes"].get<int64_t>(), 100 * kGiB);
  EXPECT_EQ(a.json["snapshots"][0]["total_bytes"].get<int64_t>(), 500 * kGiB);
  ASSERT_EQ(a.json["freed_by_day"].size(), 1u);
  EXPECT_EQ(a.json["freed_by_day"][0]["bytes"], 5000);
  EXPECT_EQ(a.json["forecast"]["status"], "learning");
  EXPECT_EQ(a.json["forecast"]["days_of_data"], 1);
  EXPECT_EQ(a.json["forecast"]["free_bytes"].get<int64_t>(), 100 * kGiB);

  // A failed disk reading writes nothing over the day's row.
  {
    std::lock_guard lock(mu_);
    disk_ = {};
  }
  a = Call("GET", "/api/insights");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["snapshots"][0]["free_bytes"].get<int64_t>(), 100 * kGiB);

  ASSERT_TRUE(store_->Close());
  a = Call("GET", "/api/insights");
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(a.body.empty());
  // The recommendations never fail; without readings there is no forecast.
  Answer r = Call("GET", "/api/recommendations");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.json["forecast"].is_null());
  EXPECT_TRUE(r.json["items"].is_array());
}

}  // namespace
}  // namespace halvora::server
