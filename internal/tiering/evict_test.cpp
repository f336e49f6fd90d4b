// Eviction: which files lose their local copy in a stale, a pressure and a
// forced pass, where a pressure pass stops, and which files are never
// touched. An evicted file stays listed and comes back from the cloud.
#include "macos/platform_words.h"
#include "tiering/test_fixture.h"

namespace halvora::tiering::testing {
namespace {

class Evict : public EngineTest {
 protected:
  // A synced file as the store sees it, with a large recorded size and a
  // tiny blob, so cache figures in GiB cost nothing.
  db::Node SyncedStub(const std::string& path, int64_t size, int64_t atime) {
    db::Node n;
    n.ParentID = db::RootInode;
    n.Path = path;
    n.Name = path.substr(1);
    n.Size = size;
    n.Mode = 0644;
    n.State = std::string(db::StateSynced);
    n.GDriveID = "cloud-" + n.Name;
    n.MD5Hash = "00000000000000000000000000000000";
    n.Atime = atime;
    auto r = store_->CreateNode(n);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(base::WriteFileAtomic(r->LocalBlob, "b", 0600));
    return *r;
  }
  void SetCap(int64_t gib) {
    cfg_->Update([&](config::Config& c) { c.CacheCapGB = gib; });
  }
};

TEST_F(Evict, StaleFileLeavesForTheCloudAndComesBackByteForByte) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 31 % 251);
  auto old = SyncedFile("/old.bin", data);
  auto recent = SyncedFile("/recent.bin", "still read");
  ASSERT_TRUE(store_->UpdateAtime(old.Inode, now_ - 8 * 86400));
  ASSERT_TRUE(store_->UpdateAtime(recent.Inode, now_ - 86400));
  auto sub = bus_->Subscribe();

  auto r = engine_->RunEvictionPass(false);
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.bytes, static_cast<int64_t>(data.size()));

  auto got = Get(old.Inode);
  EXPECT_EQ(got.State, db::StateCloudOnly);
  EXPECT_EQ(Blob(got), "<missing>");
  EXPECT_EQ(Get(recent.Inode).State, db::StateSynced);
  auto listed = store_->ListChildren(db::RootInode);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u) << "the evicted file is still in the drive";

  auto ev = WaitFor(sub, "evict");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "Evicted old.bin to cloud (reclaimed " + macos::Words().diskSpace + ")");
  EXPECT_EQ(Activity("evict").size(), 1u);

  // What an open does: fetch it back into the blob.
  ASSERT_TRUE(cloud_->DownloadFile(base::Context::Background(), got.GDriveID, got.LocalBlob, {}));
  EXPECT_EQ(Blob(got), data);
}

// A cloud on the same disk keeps eviction from running by itself, but a
// pass the user asks for still frees what it removes: the cloud's copies
// were written when the files were uploaded, and taking the local copies
// away gives their blocks back to the disk.
TEST_F(Evict, AnEvictionOnTheCloudsDiskCountsTheLocalCopiesItRemoved) {
  Options o = EngineOptions();
  o.movesFreeNothing = [] { return std::string("the cloud shares this disk"); };
  MakeEngine(o);
  auto a = SyncedFile("/a.bin", std::string(4000, 'a'));
  auto b = SyncedFile("/b.bin", std::string(3000, 'b'));

  auto r = engine_->RunEvictionPass(true);
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(r.bytes, 7000);
  EXPECT_EQ(Get(a.Inode).State, db::StateCloudOnly);
  EXPECT_EQ(Get(b.Inode).State, db::StateCloudOnly);
  auto freed = store_->FreedByDay(7);
  ASSERT_TRUE(freed);
  ASSERT_EQ(freed->size(), 1u);
  EXPECT_EQ((*freed)[0].Bytes, 7000);
}

// The cache at 100 GiB against a cap of 50: the least recently read go
// until the cache is under 42.5 GiB.
TEST_F(Evict, PressureFromTheCapStopsUnder85Percent) {
  SetCap(50);
  std::vector<db::Node> files;
  for (int i = 0; i < 10; ++i) files.push_back(SyncedStub("/f" + std::to_string(i), 10 * kGiB, now_ - 100 + i));
  auto r = engine_->RunEvictionPass(false);
  EXPECT_EQ(r.files, 6);
  EXPECT_EQ(r.bytes, 60 * kGiB);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Get(files[i].Inode).State, i < 6 ? db::StateCloudOnly : db::StateSynced) << i;
  }
}

TEST_F(Evict, PressureFromTheDiskStopsWhenSpaceIsBack) {
  std::vector<db::Node> files;
  for (int i = 0; i < 10; ++i) files.push_back(SyncedStub("/f" + std::to_string(i), 1 << 20, now_ - 100 + i));
  // No cap; the volume gets its free space back after three evictions.
  diskFn_ = [this] {
    auto st = store_->Stats();
    macos::DiskUsageInfo d = disk_;
    d.FreePercent = st->CloudOnlyFiles >= 3 ? 12 : 5;
    return d;
  };
  auto r = engine_->RunEvictionPass(false);
  EXPECT_EQ(r.files, 3);
}

TEST_F(Evict, ForcedPassIgnoresTheStopPoint) {
  SetCap(50);
  for (int i = 0; i < 10; ++i) SyncedStub("/f" + std::to_string(i), 10 * kGiB, now_);
  auto r = engine_->RunEvictionPass(true);
  EXPECT_EQ(r.files, 10);
}

TEST_F(Evict, FilesThatMustStayLocal) {
  auto inUse = SyncedFile("/open.txt", "open");
  auto pinned = SyncedFile("/pinned.txt", "pinned");
  ASSERT_TRUE(store_->SetPinned(pinned.Inode, true));
  auto dirty = SyncedFile("/edited.txt", "a");
  auto cloudOnly = SyncedFile("/away.txt", "away");
  Rewrite(dirty, "b");
  auto dir = MakeDir("/folder");
  ASSERT_TRUE(engine_->EvictNode(cloudOnly.Inode));
  files_->SetInUse(inUse.Inode, true);

  struct Case {
    int64_t inode;
    const char* want;  // "" = success
  };
  const Case cases[] = {
      {inUse.Inode, "file is currently open by an application"},
      {pinned.Inode, "file is pinned to stay local"},
      {dirty.Inode, "file must be synced with verified MD5 before eviction"},
      {dir.Inode, "cannot evict directory"},
      {cloudOnly.Inode, ""},
      {9999, "node not found"},
  };
  auto sub = bus_->Subscribe();
  for (const auto& c : cases) {
    auto s = engine_->EvictNode(c.inode);
    if (*c.want == '\0') {
      EXPECT_TRUE(s) << c.inode;
    } else {
      ASSERT_FALSE(s) << c.inode;
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  for (const auto& e : Drain(sub)) ADD_FAILURE() << "unexpected event " << e.Type << " " << e.Message;
  EXPECT_EQ(Blob(inUse), "open");
  EXPECT_EQ(Blob(pinned), "pinned");

  // A forced pass goes past the file in use without a word.
  auto r = engine_->RunEvictionPass(true);
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(Get(inUse.Inode).State, db::StateSynced);
}

}  // namespace
}  // namespace halvora::tiering::testing
