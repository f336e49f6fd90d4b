// What the engine's tests share: a store on a temporary folder with a clock
// the test sets, the sandbox cloud with a few knobs for scripting the cloud
// side, a stand-in for the filesystem's locks and in-use test, and a disk
// whose fullness the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "db/store.h"
#include "db/testing/nodes.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "gdrive/testing/fake_google.h"
#include "tiering/daemon.h"

namespace halvora::tiering::testing {

// The sandbox cloud's root folder, where the drive's top level lives.
inline constexpr const char* kRoot = gdrive::kSimulatedRootID;

inline std::string MD5Of(const std::string& data) { return gdrive::testing::MD5Hex(data); }

// The sandbox cloud, with hooks around uploads, scripted listings and
// change feeds, and a record of the calls the engine made.
class FakeCloud : public gdrive::SimulatedProvider {
 public:
  using SimulatedProvider::SimulatedProvider;

  // Run before the sandbox stores the file, and after it did; the latter
  // may turn the upload into a failure.
  std::function<void()> beforeUpload;
  std::function<base::Status()> afterUpload;
  // When set, replaces the MD5 the cloud reports ("" = none reported).
  std::optional<std::string> reportedMD5;
  // Whether uploads hand back the MD5 of the bytes they read, as the sandbox
  // does; when not, the engine reads the file itself, as for Google.
  bool sendsMD5 = true;
  // Cloud ids whose delete always fails.
  std::set<std::string> failDelete;
  // What a delete or a move of a cloud id answers instead of succeeding.
  std::map<std::string, base::Error> deleteAnswers, moveAnswers;
  bool failListChanges = false;
  std::set<std::string> failListFolder;
  bool authenticated = true;

  std::map<std::string, std::vector<gdrive::RemoteFile>> folders;
  std::vector<gdrive::RemoteFile> changes;
  std::string nextToken = "token-2";
  std::string startToken = "token-1";

  std::mutex mu;
  std::vector<std::string> calls;  // in order: "upload", "start_token", "list_folder", ...
  std::vector<std::tuple<std::string, std::string, std::string>> moves;  // id, parent, name
  std::vector<std::pair<std::string, std::string>> uploadParents;        // name, parent
  std::vector<std::string> createdFolders;                               // name@parent
  std::set<std::string> failCreateFolder;                                // names
  std::atomic<int> uploads{0};
  std::atomic<int> deletes{0};
  std::atomic<int> ensureRootCalls{0};

  void Note(const std::string& c) {
    std::lock_guard l(mu);
    calls.push_back(c);
  }

  bool IsAuthenticated() override { return authenticated; }
  bool SendsMD5() override { return sendsMD5; }

  base::Result<std::string> EnsureRootFolder(const base::Context& ctx, const std::string& name) override {
    ++ensureRootCalls;
    return SimulatedProvider::EnsureRootFolder(ctx, name);
  }
  base::Result<std::string> CreateFolder(const base::Context& ctx, const std::string& name,
                                         const std::string& parent) override {
    if (failCreateFolder.count(name)) return base::Fail("folder refused");
    auto id = SimulatedProvider::CreateFolder(ctx, name, parent);
    std::lock_guard l(mu);
    createdFolders.push_back(name + "@" + parent);
    return id;
  }
  base::Result<gdrive::UploadResult> UploadFile(const base::Context& ctx, const std::string& local,
                                                const std::string& name, const std::string& parent,
                                                const std::string& existing,
                                                const gdrive::ProgressFn& progress) override {
    Note("upload");
    {
      std::lock_guard l(mu);
      uploadParents.emplace_back(name, parent);
    }
    if (beforeUpload) beforeUpload();
    auto r = SimulatedProvider::UploadFile(ctx, local, name, parent, existing, progress);
    ++uploads;
    if (!r) return r;
    if (afterUpload) {
      if (auto s = afterUpload(); !s) return base::Fail(s.error());
    }
    if (reportedMD5) r->MD5Checksum = *reportedMD5;
    if (!sendsMD5) r->SentMD5.clear();
    return r;
  }
  base::Status DeleteFile(const base::Context& ctx, const std::string& id) override {
    ++deletes;
    if (failDelete.count(id)) return base::Fail("delete refused");
    if (auto it = deleteAnswers.find(id); it != deleteAnswers.end()) return base::Fail(it->second);
    return SimulatedProvider::DeleteFile(ctx, id);
  }
  // The size of every DeleteFiles call, and every id they sent, in order.
  std::vector<size_t> deleteBatches;
  std::vector<std::string> batchDeleted;
  std::vector<base::Status> DeleteFiles(const base::Context& ctx, const std::vector<std::string>& ids) override {
    {
      std::lock_guard l(mu);
      deleteBatches.push_back(ids.size());
      batchDeleted.insert(batchDeleted.end(), ids.begin(), ids.end());
    }
    return SimulatedProvider::DeleteFiles(ctx, ids);
  }
  base::Status MoveRenameFile(const base::Context&, const std::string& id, const std::string& parent,
                              const std::string& name) override {
    std::lock_guard l(mu);
    moves.emplace_back(id, parent, name);
    if (auto it = moveAnswers.find(id); it != moveAnswers.end()) return base::Fail(it->second);
    return {};
  }
  base::Result<std::string> GetStartPageToken(const base::Context&) override {
    Note("start_token");
    return startToken;
  }
  base::Result<gdrive::ChangeBatch> ListChanges(const base::Context&, const std::string& token) override {
    Note("changes:" + token);
    if (failListChanges) return base::Fail("feed down");
    return gdrive::ChangeBatch{changes, nextToken};
  }
  base::Result<std::vector<gdrive::RemoteFile>> ListFolderFiles(const base::Context&,
                                                               const std::string& id) override {
    Note("list:" + id);
    if (failListFolder.count(id)) return base::Fail("listing failed");
    auto it = folders.find(id);
    if (it == folders.end()) return std::vector<gdrive::RemoteFile>{};
    return it->second;
  }

  std::string CloudContents(const std::string& id) {
    auto r = base::ReadFile(baseDir() + "/" + id);
    return r ? *r : "<missing>";
  }
  bool InTrash(const std::string& id) {
    return base::ReadFile(baseDir() + "/.trash/" + id).has_value();
  }
};

// The filesystem's side: locks, an in-use set and the writes-settled hook.
class FakeFiles : public DriveFiles {
 public:
  void LockInode(int64_t inode) override { locks.Lock(inode); }
  void UnlockInode(int64_t inode) override { locks.Unlock(inode); }
  int ActiveHandleCount(int64_t inode) override {
    std::lock_guard l(mu);
    return inUse.count(inode) ? 1 : 0;
  }
  std::chrono::steady_clock::time_point LastDriveUse() override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastUse.load()));
  }
  // A program's call through the drive, now.
  void Use() { lastUse = std::chrono::steady_clock::now().time_since_epoch().count(); }
  void SetOnWriteClose(std::function<void()> fn) override {
    std::lock_guard l(mu);
    onWriteClose = std::move(fn);
  }
  base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node) override {
    ++hydrations;
    if (!hydrate) return DriveFiles::EnsureHydrated(ctx, node);
    return hydrate(node);
  }
  void SetInUse(int64_t inode, bool used) {
    std::lock_guard l(mu);
    if (used) {
      inUse.insert(inode);
    } else {
      inUse.erase(inode);
    }
  }
  void WritesSettled() {
    std::function<void()> fn;
    {
      std::lock_guard l(mu);
      fn = onWriteClose;
    }
    if (fn) fn();
  }

  // What hydration does; the drive's own download stands behind it in the daemon.
  std::function<base::Status(const db::Node&)> hydrate;
  std::atomic<int> hydrations{0};
  std::atomic<std::chrono::steady_clock::rep> lastUse{0};
  LocalInodeLocks locks;
  std::mutex mu;
  std::set<int64_t> inUse;
  std::function<void()> onWriteClose;
};

class EngineTest : public ::testing::Test {
 protected:
  static constexpr int64_t kGiB = int64_t{1} << 30;

  void SetUp() override {
    auto d = base::MakeTempDir("hv-tiering-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    config::Config c = config::DefaultConfig();
    c.CacheDir = dir_;
    c.DebounceSeconds = 5;
    c.StaleDays = 7;
    c.CacheCapGB = 0;
    c.MinFreeDiskPercent = 10;
    cfg_ = std::make_shared<config::Live>(c);
    ASSERT_TRUE(c.EnsureDirs());
    bus_ = std::make_shared<events::Bus>();
    cloud_ = std::make_shared<FakeCloud>(c.SimulatedCloudDir(), gdrive::kSimulatedQuota);
    files_ = std::make_shared<FakeFiles>();
    OpenStore();
    disk_.FreePercent = 50;
    disk_.TotalBytes = 100 * kGiB;
    disk_.FreeBytes = 50 * kGiB;
    MakeEngine();
  }
  void TearDown() override {
    engine_.reset();
    store_.reset();
    (void)base::RemoveAll(dir_);
  }

  void OpenStore() {
    store_.reset();
    db::Options o;
    o.now = [this] { return now_.load(); };
    auto s = db::Open(cfg_->Get()->DBPath(), cfg_->Get()->BlobsDir(), o);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<db::Store>(std::move(*s));
  }

  Options EngineOptions() {
    Options o;
    o.diskUsage = [this](const std::string&) {
      std::lock_guard l(diskMu_);
      if (diskFn_) return diskFn_();
      return disk_;
    };
    o.cloudOpBackoffBaseSecs = 10;
    o.cloudOpBackoffMaxSecs = 40;
    o.cloudOpRetrySoonSecs = 2;
    o.cloudOpReportAfter = 4;
    return o;
  }

  void MakeEngine(Options o) {
    engine_.reset();
    engine_ = NewDaemon(store_, files_, cfg_, bus_, [this]() -> std::shared_ptr<gdrive::Provider> {
      return connected_ ? cloud_ : nullptr;
    }, std::move(o));
  }
  void MakeEngine() { MakeEngine(EngineOptions()); }

  void SetDisk(double freePercent) {
    std::lock_guard l(diskMu_);
    disk_.FreePercent = freePercent;
  }

  // A file written through the drive: a DIRTY node and its blob.
  db::Node WriteFile(const std::string& path, const std::string& data, int64_t parent = db::RootInode) {
    return db::testing::CreateLocalFile(*store_, parent, path, data);
  }
  db::Node MakeDir(const std::string& path, int64_t parent = db::RootInode) {
    return db::testing::CreateNode(*store_, parent, path, true);
  }
  // A write through the drive to an existing file, in the order the
  // filesystem does it: the blob first, then the record.
  void Rewrite(const db::Node& n, const std::string& data) {
    ASSERT_TRUE(base::WriteFileAtomic(n.LocalBlob, data, 0600));
    ASSERT_TRUE(store_->UpdateAfterWrite(n.Inode, static_cast<int64_t>(data.size()), now_.load()));
  }
  db::Node Get(int64_t inode) {
    auto r = store_->GetNodeByInode(inode);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : db::Node{};
  }
  bool Exists(int64_t inode) { return store_->GetNodeByInode(inode).has_value(); }
  std::string Blob(const db::Node& n) {
    auto r = base::ReadFile(n.LocalBlob);
    return r ? *r : "<missing>";
  }
  // Uploaded and synced, with the pass's own checks.
  db::Node SyncedFile(const std::string& path, const std::string& data) {
    auto n = WriteFile(path, data);
    auto r = engine_->RunUploadPass(base::Context::Background(), true);
    EXPECT_TRUE(r.ok()) << r.error->message();
    auto got = Get(n.Inode);
    EXPECT_EQ(got.State, db::StateSynced);
    return got;
  }
  std::vector<db::ActivityEntry> Activity(const std::string& type) {
    std::vector<db::ActivityEntry> out;
    auto r = store_->ListRecentActivity(500);
    EXPECT_TRUE(r);
    if (!r) return out;
    for (auto& a : *r) {
      if (a.EventType == type) out.push_back(a);
    }
    return out;
  }
  // Everything published since the subscription, without waiting.
  std::vector<events::Event> Drain(const events::Subscription& sub) {
    std::vector<events::Event> out;
    while (auto e = sub->TryReceive()) out.push_back(*e);
    return out;
  }
  // Whether pred comes to hold, asked again as long as ends a hang: for a
  // step the engine takes on a thread of its own after the one waited for.
  bool Eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  // The next event of a type, waiting as long as ends a hang.
  std::optional<events::Event> WaitFor(const events::Subscription& sub, const std::string& type,
                                       const std::function<bool(const events::Event&)>& match = {}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto e = sub->ReceiveFor(until - std::chrono::steady_clock::now());
      if (e && e->Type == type && (!match || match(*e))) return e;
    }
    return std::nullopt;
  }

  std::string dir_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::shared_ptr<config::Live> cfg_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<FakeCloud> cloud_;
  std::shared_ptr<FakeFiles> files_;
  std::shared_ptr<db::Store> store_;
  std::atomic<bool> connected_{true};
  std::mutex diskMu_;
  macos::DiskUsageInfo disk_;
  std::function<macos::DiskUsageInfo()> diskFn_;
  std::unique_ptr<Daemon> engine_;
};

}  // namespace halvora::tiering::testing
