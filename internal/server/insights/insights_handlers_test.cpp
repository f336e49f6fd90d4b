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
#include "gdrive/same_disk.h"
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

// The status and the insights wired to the store as the daemon wires them,
// with the active cloud a simulated one whose folder the test chooses.
class FreedFigures : public InsightsRoutes {
 protected:
  Server::Deps MakeDeps() override {
    Server::Deps d = InsightsRoutes::MakeDeps();
    d.status.stats = [st = store_]() -> nlohmann::ordered_json {
      auto s = st->Stats();
      if (!s) return nullptr;
      return db::ToJSON(*s);
    };
    d.status.devFreedBytes = [st = store_] { return st->GetCounter("dev_cleanup_freed_bytes"); };
    d.status.movesFreeNothing = [this] {
      std::string cloudDir;
      {
        std::lock_guard lock(mu_);
        cloudDir = cloudDir_;
      }
      return gdrive::WhyMovesFreeNothing("simulated", cloudDir, {cfg_.CacheDir, home_});
    };
    return d;
  }
  void CloudIn(const std::string& dir) {
    std::lock_guard lock(mu_);
    cloudDir_ = dir;
  }

  std::string cloudDir_;
};

// A file moved to a cloud on this disk leaves the disk as full as before:
// the figures shown as freed count only the clean-ups then, while the
// cloud-only bytes stay told as such.
TEST_F(FreedFigures, CloudOnlyBytesAreFreedOnlyOffThisDisk) {
  constexpr int64_t kMoved = 40'000'000, kCleaned = 1234;
  db::Node n;
  n.ParentID = db::RootInode;
  n.Name = "big.bin";
  n.Path = "/big.bin";
  n.Mode = 0644;
  n.Size = kMoved;
  auto made = store_->CreateNode(n);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(store_->MarkSynced(made->Inode, "sim-1", "m", 1));
  ASSERT_TRUE(store_->MarkCloudOnly(made->Inode));
  ASSERT_TRUE(store_->AddCounter("dev_cleanup_freed_bytes", kCleaned));
  const std::string sameDisk = cfg_.SimulatedCloudDir();
  ASSERT_TRUE(base::MakeDirs(sameDisk, 0700));
  Start();
  // The snapshot loop's first reading, taken before any cloud is chosen,
  // must not land over a case's own.
  ASSERT_TRUE(Eventually([&] {
    auto s = store_->DiskSnapshots(1);
    return s && !s->empty();
  }));

  struct Case {
    const char* what;
    std::string cloudDir;
    bool movesOff;
    int64_t saved;
  } cases[] = {
      {"the simulated cloud inside the cache folder", sameDisk, true, 0},
      {"a cloud on another disk", "/proc", false, kMoved},  // /proc: a folder on another device
  };
  for (const Case& c : cases) {
    CloudIn(c.cloudDir);
    Answer st = Call("GET", "/api/status");
    ASSERT_EQ(st.status, 200) << st.body;
    EXPECT_EQ(st.json["auto_moves_off"] != "", c.movesOff) << c.what;
    EXPECT_EQ(st.json["stats"]["cloud_only_bytes"].get<int64_t>(), kMoved) << c.what;
    EXPECT_EQ(st.json["stats"]["saved_disk_bytes"].get<int64_t>(), c.saved) << c.what;
    EXPECT_EQ(st.json["dev_freed_bytes"].get<int64_t>(), kCleaned) << c.what;

    Answer rec = Call("GET", "/api/recommendations");
    ASSERT_EQ(rec.status, 200) << rec.body;
    EXPECT_EQ(rec.json["freed_total"].get<int64_t>(), c.saved + kCleaned) << c.what;

    Answer ins = Call("GET", "/api/insights");
    ASSERT_EQ(ins.status, 200) << ins.body;
    ASSERT_EQ(ins.json["snapshots"].size(), 1u) << c.what;
    EXPECT_EQ(ins.json["snapshots"][0]["freed_total"].get<int64_t>(), c.saved + kCleaned) << c.what;
  }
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
