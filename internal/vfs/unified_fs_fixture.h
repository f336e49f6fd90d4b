// A unified filesystem on a real store and the sandbox cloud in a fresh
// temporary folder, with one clock the test moves and a provider whose
// downloads, purges and quota the test can hold up, break or count. Shared by
// the unified filesystem's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testing/gate.h"
#include "config/config.h"
#include "db/store.h"
#include "db/testing/nodes.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs::testing {

using base::Context;
using base::Status;

using base::testing::Gate;

// The sandbox cloud with hooks.
class TestProvider : public gdrive::Provider {
 public:
  // Forwards every call to the sandbox cloud except where one of the hook members below is set;
  // tests set hooks before starting the work that calls the provider.
  explicit TestProvider(std::shared_ptr<gdrive::SimulatedProvider> sim) : sim_(std::move(sim)) {}

  // Counters tests read to check how many downloads and quota fetches happened; each DownloadFile
  // call counts, including ones the download hook answers and ones that fail.
  std::atomic<int> downloads{0};
  std::atomic<int> quotaCalls{0};
  // Answered by IsAuthenticated; clearing it makes the provider look signed out, and the quota
  // test then expects no further quota fetch.
  std::atomic<bool> signedIn{true};
  // Runs in place of the sandbox's download when set.
  std::function<Status(const Context&, const std::string& id, const std::string& dest,
                       const gdrive::ProgressFn&)>
      download;
  // Runs after a successful download (to damage it, say).
  std::function<void(const std::string& dest)> afterDownload;
  // When set, PurgeFile runs this in place of the sandbox purge, and it gets no context.
  std::function<Status(const std::string& id)> purge;
  // When set, StorageQuota answers with this; quotaCalls still counts every call either way.
  std::function<base::Result<gdrive::QuotaInfo>()> quota;

  gdrive::SimulatedProvider& sim() { return *sim_; }

  base::Result<std::string> CreateFolder(const Context& c, const std::string& n, const std::string& p) override {
    return sim_->CreateFolder(c, n, p);
  }
  Status DeleteFile(const Context& c, const std::string& id) override { return sim_->DeleteFile(c, id); }
  Status DownloadFile(const Context& c, const std::string& id, const std::string& dest,
                      const gdrive::ProgressFn& fn) override {
    ++downloads;
    // A set download hook replaces the sandbox entirely; afterDownload runs only on success, so a
    // test can damage a finished file to make the size or MD5 check fail.
    Status s = download ? download(c, id, dest, fn) : sim_->DownloadFile(c, id, dest, fn);
    if (s && afterDownload) afterDownload(dest);
    return s;
  }
  base::Result<std::string> DownloadRange(const Context& c, const std::string& id, int64_t o, int64_t l) override {
    return sim_->DownloadRange(c, id, o, l);
  }
  base::Result<std::string> EnsureRootFolder(const Context& c, const std::string& n) override {
    return sim_->EnsureRootFolder(c, n);
  }
  base::Result<std::string> GetStartPageToken(const Context& c) override { return sim_->GetStartPageToken(c); }
  bool IsAuthenticated() override { return signedIn; }
  base::Result<gdrive::ChangeBatch> ListChanges(const Context& c, const std::string& t) override {
    return sim_->ListChanges(c, t);
  }
  base::Result<std::vector<gdrive::RemoteFile>> ListFolderFiles(const Context& c, const std::string& f) override {
    return sim_->ListFolderFiles(c, f);
  }
  Status MoveRenameFile(const Context& c, const std::string& id, const std::string& p,
                        const std::string& n) override {
    return sim_->MoveRenameFile(c, id, p, n);
  }
  std::string Name() override { return "test"; }
  Status PurgeFile(const Context& c, const std::string& id) override {
    return purge ? purge(id) : sim_->PurgeFile(c, id);
  }
  Status RestoreFile(const Context& c, const std::string& id) override { return sim_->RestoreFile(c, id); }
  base::Result<std::string> ShareLink(const Context& c, const std::string& id, bool a) override {
    return sim_->ShareLink(c, id, a);
  }
  base::Result<gdrive::QuotaInfo> StorageQuota(const Context& c) override {
    ++quotaCalls;
    return quota ? quota() : sim_->StorageQuota(c);
  }
  base::Result<gdrive::UploadResult> UploadFile(const Context& c, const std::string& l, const std::string& n,
                                                const std::string& p, const std::string& e,
                                                const gdrive::ProgressFn& fn) override {
    return sim_->UploadFile(c, l, n, p, e, fn);
  }
  std::string UserEmail() override { return sim_->UserEmail(); }

 private:
  std::shared_ptr<gdrive::SimulatedProvider> sim_;
};

// Waits up to two seconds for pred; tests use it for work on other threads.
// Waits for work on other threads; the limit only ends a hang, so a busy
// machine never fails a test that is merely slow.
inline bool Eventually(const std::function<bool()>& pred) {
  // Polls pred every millisecond for up to 120 seconds; false only when that limit passes first.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Permission bits (07777) of the path itself, not a symlink's target; 0 when lstat fails, so a
// missing file reads as mode 0.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class UnifiedFSTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary cache folder, a store on the test's clock, a subscription
  // made before anything publishes so Drain sees every event, and a sandbox cloud inside the cache
  // folder.
  void SetUp() override {
    auto d = base::MakeTempDir("hv-vfs-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    config::Config c = config::DefaultConfig();
    c.CacheDir = dir_;
    ASSERT_TRUE(c.EnsureDirs());
    cfg_ = std::make_shared<config::Live>(c);
    db::Options o;
    // The store reads now_ as plain Unix seconds while Options turns the same count into a time
    // point, so both clocks move together when Advance runs.
    o.now = [this] { return now_.load(); };
    auto s = db::Open(c.DBPath(), c.BlobsDir(), o);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<db::Store>(std::move(*s));
    bus_ = std::make_shared<events::Bus>();
    events_ = bus_->Subscribe();
    provider_ = std::make_shared<TestProvider>(
        std::make_shared<gdrive::SimulatedProvider>(c.SimulatedCloudDir(), gdrive::kSimulatedQuota));
    Build(Options());
  }
  // The filesystem goes first because its destructor waits for background work that may still use
  // the store; the store closes before its folder is removed.
  void TearDown() override {
    fs_.reset();
    store_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Short real-time periods; the wall clock is the test's.
  UnifiedFS::Options Options() {
    UnifiedFS::Options o;
    o.now = [this] { return UnifiedFS::WallClock::time_point(std::chrono::seconds(now_.load())); };
    // Shortened from the 11-second default so writes-settled tests finish quickly; the wall-clock
    // periods (in-use window, quota interval) keep their defaults and follow now_.
    o.writesSettledDelay = std::chrono::milliseconds(60);
    return o;
  }
  void Build(UnifiedFS::Options o) {
    // The old instance is destroyed before the new one is made, so two never run against the same
    // store at once.
    fs_.reset();
    fs_ = NewUnifiedFS(store_, cfg_, bus_, [this]() -> std::shared_ptr<gdrive::Provider> {
      // Read on every Provider() call, so clearing withProvider_ makes the filesystem see no
      // provider without a rebuild.
      return withProvider_ ? provider_ : nullptr;
    }, std::move(o));
  }
  void Advance(std::chrono::seconds d) { now_ += d.count(); }

  // A file of the drive whose contents live only in the cloud.
  db::Node CloudOnlyFile(const std::string& path, const std::string& contents, int64_t parent = db::RootInode) {
    // Contents reach the sandbox cloud through a scratch file in the test folder; the node gets
    // the upload's id and MD5 but no blob.
    std::string src = dir_ + "/upload-src";
    EXPECT_TRUE(base::WriteFileAtomic(src, contents, 0600));
    auto up = provider_->sim().UploadFile(Context::Background(), src, "x", "", "", {});
    EXPECT_TRUE(up) << up.error().message();
    db::Node n;
    n.ParentID = parent;
    n.Path = path;
    // find_last_of gives npos for a path without a slash, and npos + 1 wraps to 0, so the whole
    // path becomes the name; "/a/b.txt" gives "b.txt".
    n.Name = path.substr(path.find_last_of('/') + 1);
    n.Size = static_cast<int64_t>(contents.size());
    n.Mode = 0644;
    n.State = std::string(db::StateCloudOnly);
    n.GDriveID = up ? up->FileID : "";
    n.MD5Hash = up ? up->MD5Checksum : "";
    auto r = store_->CreateNode(n);
    EXPECT_TRUE(r) << r.error().message();
    // After a failed create the failure is already recorded, and an empty node comes back.
    return r ? *r : db::Node{};
  }

  // A file written through the drive: its blob holds the contents.
  db::Node LocalFile(const std::string& path, const std::string& contents, int64_t parent = db::RootInode) {
    return db::testing::CreateLocalFile(*store_, parent, path, contents);
  }

  // The same, then uploaded and marked synced, as the tiering engine would.
  db::Node SyncedFile(const std::string& path, const std::string& contents) {
    db::Node n = LocalFile(path, contents);
    // Uploads the blob straight to the sandbox and marks it synced at the test's current second,
    // doing by hand what tiering would.
    auto up = provider_->sim().UploadFile(Context::Background(), n.LocalBlob, n.Name, "", "", {});
    EXPECT_TRUE(up) << up.error().message();
    EXPECT_TRUE(store_->MarkSynced(n.Inode, up->FileID, up->MD5Checksum, now_.load()));
    return *store_->GetNodeByInode(n.Inode);
  }

  db::Node Folder(const std::string& path, int64_t parent = db::RootInode) {
    db::Node n;
    n.ParentID = parent;
    n.Path = path;
    n.Name = path.substr(path.find_last_of('/') + 1);
    n.IsDir = true;
    n.Mode = 0755;
    auto r = store_->CreateNode(n);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : db::Node{};
  }

  // Takes every event queued so far without waiting; each call empties the queue, so a later call
  // sees only newer events.
  std::vector<events::Event> Drain() {
    std::vector<events::Event> out;
    while (auto e = events_->TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  // At most 100 pending cloud operations; a store error fails the test and yields an empty list.
  std::vector<db::CloudOp> Ops() {
    auto ops = store_->ListPendingCloudOps(100);
    EXPECT_TRUE(ops);
    return ops ? *ops : std::vector<db::CloudOp>{};
  }

  std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    // The error message in angle brackets in place of contents, so a failed contents comparison
    // shows why the read failed.
    return r ? *r : "<" + r.error().message() + ">";
  }

  std::string dir_;
  // The test's wall clock in Unix seconds, shared by the store and the filesystem; only Advance
  // moves it.
  std::atomic<int64_t> now_{1'760'000'000};
  std::shared_ptr<config::Live> cfg_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<events::Bus> bus_;
  events::Subscription events_;
  std::shared_ptr<TestProvider> provider_;
  std::atomic<bool> withProvider_{true};
  std::unique_ptr<UnifiedFS> fs_;
};

}  // namespace halvora::vfs::testing
