// A drive for the adapter's tests: a real store in a fresh cache directory,
// the simulated cloud (counting downloads, able to fail them and to report a
// chosen quota), the unified filesystem with short timers, and the adapter
// over them with fake process lookups.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/testing/gate.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "macos/testing/fake_platform.h"
#include "nfs3/testing/test_data.h"
#include "vfs/nfs_file.h"
#include "vfs/nfs_fs.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs::testing {

// Wraps the simulated provider so tests can count download attempts, hold them at a gate or make
// them fail, and override the reported quota.
class CountingCloud : public gdrive::SimulatedProvider {
 public:
  using SimulatedProvider::SimulatedProvider;

  // The count rises before the hold and fail checks, so refused and failed fetches are counted
  // too. A held call returns the gate's failure (for example a cancelled context) without
  // downloading. Because fail is read only after the gate, setting it while downloads are held
  // makes them fail once released.
  base::Status DownloadFile(const base::Context& ctx, const std::string& id, const std::string& dest,
                            const gdrive::ProgressFn& progress) override {
    ++downloads;
    if (held_) {
      ++waiting;
      auto opened = gate_.Wait(ctx);
      --waiting;
      if (!opened) return opened;
    }
    if (fail) return base::Fail("the cloud is unreachable");
    return SimulatedProvider::DownloadFile(ctx, id, dest, progress);
  }
  // The lock covers only the read of the override; the simulated provider is called after it is
  // released.
  base::Result<gdrive::QuotaInfo> StorageQuota(const base::Context& ctx) override {
    {
      std::lock_guard lock(quotaMu_);
      if (quota_) return *quota_;
    }
    return SimulatedProvider::StorageQuota(ctx);
  }
  // A drive made earlier in a test may still be refreshing its quota.
  void SetQuota(std::optional<gdrive::QuotaInfo> q) {
    std::lock_guard lock(quotaMu_);
    quota_ = q;
  }

  // Once held, downloads wait inside the cloud until Release, which is for
  // good.
  void Hold() { held_ = true; }
  void Release() { gate_.Open(); }

  // Tests compare this with exact numbers, such as one download for four concurrent readers.
  std::atomic<int> downloads{0};
  std::atomic<int> waiting{0};  // downloads held now
  std::atomic<bool> fail{false};

 private:
  std::atomic<bool> held_{false};
  base::testing::Gate gate_;
  // Guards quota_, which SetQuota writes and StorageQuota reads, possibly from a drive's refresh
  // thread.
  std::mutex quotaMu_;
  // Empty means the simulated provider's own quota is reported.
  std::optional<gdrive::QuotaInfo> quota_;
};

using nfs3::testing::Md5;
using nfs3::testing::RandomBytes;

class DriveTest : public ::testing::Test {
 protected:
  // The store opens at the config's database path and blobs folder, and the cloud keeps its files
  // under the config's simulated folder. A 30 ms settle delay keeps tests that wait for the
  // writes-settled callback short. A failed ASSERT returns from SetUp early.
  void SetUp() override {
    auto d = base::MakeTempDir("hv-nfsfs-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    config::Config cfg = config::DefaultConfig();
    cfg.CacheDir = dir_;
    cfg.BlockSpotlight = true;
    cfg.BlockQuickLook = true;
    live_ = std::make_shared<config::Live>(cfg);
    ASSERT_TRUE(cfg.EnsureDirs());
    auto s = db::Open(cfg.DBPath(), cfg.BlobsDir());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<db::Store>(std::move(*s));
    cloud_ = std::make_shared<CountingCloud>(cfg.SimulatedCloudDir(), gdrive::kSimulatedQuota);
    bus_ = std::make_shared<events::Bus>();
    UnifiedFS::Options uo;
    uo.writesSettledDelay = std::chrono::milliseconds(30);
    // The factory captures this, so it returns whatever cloud_ holds when it is called.
    ufs_ = std::make_shared<UnifiedFS>(store_, live_, bus_, [this] { return cloud_; }, uo);
    nfs_ = NewAdapter();
  }

  // Releases the fixture's references top-down, then removes the cache folder and ignores any
  // error.
  void TearDown() override {
    nfs_.reset();
    ufs_.reset();
    store_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Another adapter over the same drive, as after a restart of the server.
  std::shared_ptr<nfsFS> NewAdapter() {
    // The three lookups read fixture fields each time they run, so a test can change holders_,
    // helper_exe_ or the disk fields between calls.
    nfsFS::Options o;
    macos::Platform p = machine_->Members();
    // Ignores the path and the stop token: every path is reported as held by holders_, and each
    // call is counted.
    p.processes_using_path = [this](const std::string&, std::stop_token) {
      ++lookups_;
      return holders_;
    };
    p.process_path = [this](pid_t pid) {
      return pid == kHelperPid ? helper_exe_ : std::string("/usr/bin/editor");
    };
    p.disk_usage = [this](const std::string&) {
      // A default DiskUsageInfo stands for a disk whose usage could not be read.
      if (!disk_ok_) return macos::DiskUsageInfo{};
      return macos::DiskUsageInfo{.TotalBytes = disk_total_, .FreeBytes = disk_free_};
    };
    o.platform = macos::FilledPlatform(std::move(p));
    o.selfPid = 1;
    return newNFSFS(ufs_, [this] { return std::string("/Volumes/Halvora"); }, o);
  }

  // A missing node is recorded as a non-fatal failure, and an empty Node is returned so the test
  // can carry on.
  db::Node Node(const std::string& path) {
    auto n = store_->GetNodeByPath(path);
    EXPECT_TRUE(n) << path << ": " << (n ? "" : n.error().message());
    return n ? *n : db::Node{};
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  std::string BlobOf(const std::string& path) { return Node(path).LocalBlob; }
  std::string ReadBlob(const std::string& path) {
    auto r = base::ReadFile(BlobOf(path));
    // The marker text makes a missing blob fail any comparison with real contents.
    return r ? *r : std::string("<missing>");
  }

  // Writes through the adapter as the server does: open, write, close.
  base::Status Put(const std::string& path, std::string_view data) {
    auto f = nfs_->Create(path);
    if (!f) return base::Fail(f.error());
    if (auto n = (*f)->Write(std::span<const char>(data.data(), data.size())); !n) return base::Fail(n.error());
    return (*f)->Close();
  }
  // Reads in 1 MiB chunks until a read comes back short. A 300000-byte file takes one read. A file
  // of exactly 1 MiB needs a second read that returns 0.
  base::Result<std::string> Get(const std::string& path) {
    auto f = nfs_->Open(path);
    if (!f) return base::Fail(f.error());
    std::string out(1 << 20, '\0');
    std::string all;
    for (;;) {
      auto n = (*f)->Read(std::span<char>(out.data(), out.size()));
      if (!n) return base::Fail(n.error());
      all.append(out.data(), *n);
      if (*n < out.size()) break;
    }
    if (auto c = (*f)->Close(); !c) return base::Fail(c.error());
    return all;
  }
  void Mkdir(const std::string& path) { ASSERT_TRUE(nfs_->MkdirAll(path, 0755)) << path; }

  // A file whose contents live only in the cloud.
  db::Node CloudOnlyFile(const std::string& path, const std::string& data) {
    // The bytes reach the cloud through a temporary file that is removed afterwards. The parent
    // comes from cleaning path + "/..", so "/photo.raw" gives "/". If no parent is found, the root
    // is used.
    std::string local = dir_ + "/upload.tmp";
    EXPECT_TRUE(base::WriteFileAtomic(local, data, 0600));
    auto up = cloud_->UploadFile(base::Context::Background(), local, "x", gdrive::kSimulatedRootID, "", {});
    EXPECT_TRUE(up) << up.error().message();
    ::unlink(local.c_str());
    auto parent = store_->GetNodeByPath(base::CleanPath(path + "/.."));
    EXPECT_TRUE(parent);
    db::Node n;
    n.ParentID = parent ? parent->Inode : db::RootInode;
    n.Path = path;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Size = static_cast<int64_t>(data.size());
    n.Mode = 0644;
    n.State = std::string(db::StateCloudOnly);
    n.GDriveID = up ? up->FileID : "";
    n.MD5Hash = Md5(data);
    auto made = store_->CreateNode(n);
    EXPECT_TRUE(made) << made.error().message();
    // Removes the blob that CreateNode made, so the cloud holds the only copy.
    if (made) ::unlink(made->LocalBlob.c_str());
    return made ? *made : db::Node{};
  }

  // The only pid whose executable is reported as helper_exe_. Every other pid maps to an editor.
  static constexpr int kHelperPid = 4242;
  // The machine under the adapter: its writes can be made to fail.
  std::shared_ptr<macos::testing::FakePlatform> machine_ = macos::testing::FakePlatform::Make();
  std::string dir_;
  std::shared_ptr<config::Live> live_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<CountingCloud> cloud_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<UnifiedFS> ufs_;
  std::shared_ptr<nfsFS> nfs_;
  std::vector<int> holders_;
  std::string helper_exe_ = "/System/Library/Frameworks/CoreServices.framework/mdworker_shared";
  // Atomic because the adapter may run the lookup on its own threads.
  std::atomic<int> lookups_{0};
  bool disk_ok_ = true;
  // Added to the cloud's quota by FSStat. For example, 500e9 plus a 15e9 cloud limit gives 515e9.
  uint64_t disk_total_ = 500'000'000'000;
  uint64_t disk_free_ = 100'000'000'000;
};

}  // namespace halvora::vfs::testing
