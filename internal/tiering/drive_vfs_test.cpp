// The engine beside the real unified filesystem: a write through the drive
// is uploaded when the filesystem says writes have settled, an evicted file
// opens again with every byte, and a file in use is left alone.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "tiering/test_fixture.h"
#include "tiering/unified_fs_files.h"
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
    fs_ = vfs::NewUnifiedFS(store_, cfg_, bus_, [this]() -> std::shared_ptr<gdrive::Provider> { return cloud_; },
                            o);
    Options eo = EngineOptions();
    eo.uploadPeriod = eo.pressurePeriod = eo.startupProbeDelay = eo.evictPeriod = eo.changesPeriod = 1h;
    engine_ = NewDaemon(store_, std::make_shared<UnifiedFSFiles>(*fs_), cfg_, bus_,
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

}  // namespace
}  // namespace halvora::tiering::testing
