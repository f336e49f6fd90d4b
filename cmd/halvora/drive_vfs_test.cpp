// The engine beside the real unified filesystem: a write through the drive
// is uploaded when the filesystem says writes have settled, an evicted file
// opens again with every byte, a file in use is left alone, and new cloud
// contents of a synced file are what it opens with after a sync.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "cmd/halvora/unified_fs_files.h"
#include "tiering/test_fixture.h"
#include "vfs/unified_fs.h"

namespace halvora::tiering::testing {
namespace {

using namespace std::chrono_literals;

class WithDrive : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The filesystem stamps writes with the real time; the store agrees.
    now_ = static_cast<int64_t>(::time(nullptr)) + 60;
    vfs::UnifiedFS::Options o;
    o.writesSettledDelay = 300ms;
    o.inUseWindow = 200ms;
    // Lets a test step past the in-use window without waiting it out.
    o.now = [this] { return vfs::UnifiedFS::WallClock::now() + std::chrono::milliseconds(skewMs_.load()); };
    fs_ = vfs::NewUnifiedFS(store_, cfg_, bus_, [this]() -> std::shared_ptr<gdrive::Provider> { return cloud_; },
                            o);
    Options eo = EngineOptions();
    eo.uploadPeriod = eo.pressurePeriod = eo.startupProbeDelay = eo.evictPeriod = eo.changesPeriod = 1h;
    engine_ = NewDaemon(store_, std::make_shared<cmd::UnifiedFSFiles>(*fs_), cfg_, bus_,
                        [this]() -> std::shared_ptr<gdrive::Provider> { return cloud_; }, eo);
  }
  void TearDown() override {
    engine_.reset();
    fs_.reset();
    EngineTest::TearDown();
  }

  void WriteThroughDrive(const db::Node& n, const std::string& data) {
    auto fd = fs_->OpenBlob(base::Context::Background(), n, {.writable = true, .truncate = true});
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(*fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(fs_->RecordWriteClose(n.Inode, *fd));
    ::close(*fd);
  }
  std::string ReadThroughDrive(const db::Node& n) {
    auto fd = fs_->OpenBlob(base::Context::Background(), n, {});
    EXPECT_TRUE(fd) << fd.error().message();
    if (!fd) return "";
    std::string out;
    char buf[4096];
    for (ssize_t r; (r = ::read(*fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
    ::close(*fd);
    return out;
  }

  // Out of the in-use window of everything touched so far.
  void LeaveInUseWindow() { skewMs_ += 1000; }

  std::atomic<int64_t> skewMs_{0};
  std::unique_ptr<vfs::UnifiedFS> fs_;
};

TEST_F(WithDrive, SettledWriteUploadsAndEvictedFileOpensWhole) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  db::Node n;
  n.ParentID = db::RootInode;
  n.Path = "/novel.txt";
  n.Name = "novel.txt";
  n.Mode = 0644;
  n = *store_->CreateNode(n);

  auto sub = bus_->Subscribe();
  engine_->Start(base::Context::Background());
  WriteThroughDrive(n, data);
  auto synced = WaitFor(sub, "upload", [](const events::Event& e) { return e.Message.rfind("Synced", 0) == 0; });
  ASSERT_TRUE(synced);
  n = Get(n.Inode);
  EXPECT_EQ(n.State, db::StateSynced);

  ASSERT_TRUE(engine_->EvictNode(n.Inode));
  n = Get(n.Inode);
  EXPECT_EQ(n.State, db::StateCloudOnly);
  EXPECT_EQ(Blob(n), "<missing>");

  EXPECT_EQ(ReadThroughDrive(n), data);
  EXPECT_EQ(Get(n.Inode).State, db::StateSynced);

  // Just opened: in use, so it stays.
  fs_->noteAccess(n.Inode);
  auto s = engine_->EvictNode(n.Inode);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "file is currently open by an application");
  engine_->Stop();
}

TEST_F(WithDrive, NewCloudContentsOpenAfterASync) {
  auto make = [&](const std::string& name, const std::string& data) {
    db::Node n;
    n.ParentID = db::RootInode;
    n.Path = "/" + name;
    n.Name = name;
    n.Mode = 0644;
    n = *store_->CreateNode(n);
    WriteThroughDrive(n, data);
    return n;
  };
  auto report = make("report.txt", "first draft");
  auto draft = make("draft.txt", "draft one");
  LeaveInUseWindow();
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  report = Get(report.Inode);
  draft = Get(draft.Inode);
  ASSERT_EQ(report.State, db::StateSynced);
  ASSERT_EQ(draft.State, db::StateSynced);

  // Elsewhere, both files get new contents in the cloud; here, the draft
  // is edited again and the report is read.
  const std::string cloudReport = "final version, edited on another machine";
  std::vector<gdrive::RemoteFile> changes;
  for (const auto& [n, data] : {std::pair{report, cloudReport}, std::pair{draft, std::string("cloud draft")}}) {
    std::string src = dir_ + "/elsewhere-" + n.Name;
    ASSERT_TRUE(base::WriteFileAtomic(src, data, 0600));
    auto up = cloud_->SimulatedProvider::UploadFile(base::Context::Background(), src, n.Name,
                                                    gdrive::kSimulatedRootID, n.GDriveID, {});
    ASSERT_TRUE(up) << up.error().message();
    gdrive::RemoteFile f;
    f.ID = n.GDriveID;
    f.Name = n.Name;
    f.ParentID = gdrive::kSimulatedRootID;
    f.Size = static_cast<int64_t>(data.size());
    f.MD5Checksum = up->MD5Checksum;
    f.ModifiedAt = now_.load();
    changes.push_back(f);
  }
  cloud_->changes = changes;
  WriteThroughDrive(draft, "draft two, local");
  EXPECT_EQ(ReadThroughDrive(report), "first draft");
  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));

  // The report is in use: it keeps serving its copy and the change waits.
  auto r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(Get(report.Inode).State, db::StateSynced);
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-1");

  LeaveInUseWindow();
  r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-2");
  EXPECT_EQ(Get(report.Inode).State, db::StateCloudOnly);
  EXPECT_EQ(ReadThroughDrive(Get(report.Inode)), cloudReport);
  EXPECT_EQ(Get(report.Inode).State, db::StateSynced);

  // The local edit stays and is what the cloud ends up with.
  EXPECT_EQ(Get(draft.Inode).State, db::StateDirty);
  EXPECT_EQ(ReadThroughDrive(Get(draft.Inode)), "draft two, local");
  LeaveInUseWindow();
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  EXPECT_EQ(cloud_->CloudContents(draft.GDriveID), "draft two, local");
}

}  // namespace
}  // namespace halvora::tiering::testing
