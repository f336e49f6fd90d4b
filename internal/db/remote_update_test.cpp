// A newer cloud version taken into a node: it lands on files that hold no
// local changes and on nothing else, whatever state the caller saw.
#include "db/test_fixture.h"

namespace halvora::db {
namespace {

TEST_F(StoreTest, RemoteVersionSparesLocalChanges) {
  struct Case {
    const char* name;
    std::string_view state;  // "" = a folder
    bool applied;
  };
  const Case cases[] = {
      {"synced", StateSynced, true},
      {"cloud-only", StateCloudOnly, true},
      {"dirty", StateDirty, false},
      {"folder", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = c.state.empty() ? MakeDir(RootInode, std::string("/") + c.name)
                             : MakeFile(RootInode, std::string("/") + c.name, 5);
    ASSERT_TRUE(store_->MarkSynced(n.Inode, "id-" + std::string(c.name), "old-md5", 0));
    if (c.state == StateDirty) {
      ASSERT_TRUE(store_->UpdateAfterWrite(n.Inode, 5, 100));
    }
    if (c.state == StateCloudOnly) {
      ASSERT_TRUE(store_->MarkCloudOnly(n.Inode));
    }
    Node was = *store_->GetNodeByInode(n.Inode);

    auto r = store_->ApplyRemoteVersion(n.Inode, 42, "new-md5", 1'650'000'000);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.applied);
    Node now = *store_->GetNodeByInode(n.Inode);
    if (!c.applied) {
      EXPECT_EQ(now, was);
      continue;
    }
    Node want = was;
    want.Size = 42;
    want.MD5Hash = "new-md5";
    want.Mtime = 1'650'000'000;
    want.State = std::string(StateCloudOnly);
    EXPECT_EQ(now, want) << "only size, MD5, mtime and state change";
  }
  auto missing = store_->ApplyRemoteVersion(9999, 1, "x", 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace halvora::db
