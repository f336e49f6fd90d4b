// Overwriting a file through the mounted drive: an open with O_TRUNC must
// leave only the new bytes whatever state the file is in, and must not fetch
// a cloud-only file's old bytes just to throw them away.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vfs/mount_drive_fixture.h"
#include "vfs/nfs_fs_fixture.h"

namespace halvora::vfs {
namespace {

using testing::MountDrive;
using testing::Slurp;
using fusemount::testing::WaitUntil;
using namespace std::chrono_literals;

class MountOverwrite : public MountDrive {
 protected:
  void SetUp() override {
    MountDrive::SetUp();
    if (IsSkipped()) return;
    counting_ = std::make_shared<testing::CountingCloud>(live_->Get()->SimulatedCloudDir(), gdrive::kSimulatedQuota);
    cloud_ = counting_;
  }

  // A file whose bytes are only in the simulated cloud.
  db::Node CloudOnlyFile(const std::string& path, const std::string& data) {
    const std::string local = dir_ + "/upload.tmp";
    EXPECT_TRUE(base::WriteFileAtomic(local, data, 0600));
    auto up = cloud_->UploadFile(base::Context::Background(), local, "x", gdrive::kSimulatedRootID, "", {});
    EXPECT_TRUE(up) << up.error().message();
    ::unlink(local.c_str());
    db::Node n;
    n.ParentID = db::RootInode;
    n.Path = path;
    n.Name = path.substr(1);
    n.Size = static_cast<int64_t>(data.size());
    n.Mode = 0644;
    n.State = std::string(db::StateCloudOnly);
    n.GDriveID = up ? up->FileID : "";
    auto made = store_->CreateNode(n);
    EXPECT_TRUE(made) << made.error().message();
    if (made) ::unlink(made->LocalBlob.c_str());
    return made ? *made : db::Node{};
  }

  std::shared_ptr<testing::CountingCloud> counting_;

  // Opens with flags, writes data and closes; the errno of the first failure.
  int OpenWrite(const std::string& path, int flags, const std::string& data) {
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    ssize_t n = ::write(fd, data.data(), data.size());
    int err = n == static_cast<ssize_t>(data.size()) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }
};

TEST_F(MountOverwrite, TruncatingOpensLeaveOnlyTheNewBytesInEveryState) {
  const std::string old = "0123456789\n";
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  const std::string mp = mountPath_;

  // DIRTY: written through the drive and not yet uploaded.
  ASSERT_EQ(OpenWrite(mp + "/dirty.txt", O_CREAT | O_WRONLY, old), 0);
  // SYNCED: the same, then marked as uploaded.
  ASSERT_EQ(OpenWrite(mp + "/synced.txt", O_CREAT | O_WRONLY, old), 0);
  ASSERT_TRUE(WaitUntil([&] { return Node("/synced.txt").Size == 11; }, 90s));
  ASSERT_TRUE(store_->MarkSynced(Node("/synced.txt").Inode, "gd-synced", "md5", 0));
  // CLOUD_ONLY: bytes in the cloud only.
  CloudOnlyFile("/cloud.txt", old);

  struct Case {
    const char* name;
    int flags;
  };
  const Case cases[] = {
      {"/new.txt", O_CREAT | O_WRONLY | O_TRUNC},
      {"/dirty.txt", O_WRONLY | O_TRUNC},
      {"/synced.txt", O_RDWR | O_TRUNC},
      {"/cloud.txt", O_CREAT | O_WRONLY | O_TRUNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel sees the old size first, as a shell's `>` would.
    struct stat st {};
    if (std::string(c.name) != "/new.txt") {
      ASSERT_EQ(::stat((mp + c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 11);
    }
    ASSERT_EQ(OpenWrite(mp + c.name, c.flags, "ab\n"), 0);
    EXPECT_EQ(Slurp(mp + c.name), "ab\n");
    ASSERT_EQ(::stat((mp + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_TRUE(WaitUntil([&] { return Node(c.name).Size == 3; }, 90s));
    EXPECT_EQ(Blob(Node(c.name)), "ab\n");
    EXPECT_EQ(Node(c.name).State, "DIRTY");
  }
  EXPECT_EQ(counting_->downloads, 0) << "a truncating open fetched bytes it threw away";

  // A truncating open that writes nothing still empties the file.
  ASSERT_EQ(OpenWrite(mp + "/dirty.txt", O_WRONLY | O_TRUNC, ""), 0);
  EXPECT_EQ(Slurp(mp + "/dirty.txt"), "");
  ASSERT_TRUE(mgr_->Unmount());
}

}  // namespace
}  // namespace halvora::vfs
