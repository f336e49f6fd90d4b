// A disk that fills up under the drive: the machine's writes are made to
// fail through the platform, and the writer must hear ENOSPC while every
// byte the drive had already taken stays where it was and the store keeps
// agreeing with the blob.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vfs/nfs_fs_fixture.h"

namespace halvora::vfs {
namespace {

using testing::DriveTest;

class FullDiskTest : public DriveTest {
 protected:
  int64_t BlobSize(const std::string& path) {
    struct stat st {};
    if (::stat(BlobOf(path).c_str(), &st) != 0) return -1;
    return st.st_size;
  }
  // Writes data at offset through an open of the existing file, then closes.
  base::Status WriteAt(const std::string& path, int64_t offset, std::string_view data, base::Status* closed) {
    auto f = nfs_->OpenFile(path, O_RDWR, 0);
    if (!f) return base::Fail(f.error());
    (void)(*f)->Seek(offset, SEEK_SET);
    auto n = (*f)->Write(std::span<const char>(data.data(), data.size()));
    *closed = (*f)->Close();
    if (!n) return base::Fail(n.error());
    return {};
  }
};

TEST_F(FullDiskTest, WriterHearsNoSpaceAndNothingAlreadyWrittenIsLost) {
  ASSERT_TRUE(Put("/report.txt", "0123456789"));

  // The disk takes four more bytes, then is full: a short write, then ENOSPC.
  machine_->FailWritesAfter(4);
  base::Status closed;
  auto w = WriteAt("/report.txt", 10, std::string(100, 'A'), &closed);
  ASSERT_FALSE(w) << "a full disk must not be reported as a written file";
  EXPECT_EQ(w.error().err_no(), ENOSPC);
  EXPECT_EQ(w.error().kind(), base::ErrorKind::kNoSpace) << "NFS answers it as NFS3ERR_NOSPC";
  EXPECT_NE(w.error().message().find("/report.txt"), std::string::npos) << w.error().message();
  EXPECT_NE(w.error().message().find("No space left on device"), std::string::npos) << w.error().message();
  EXPECT_GE(machine_->FailedWrites(), 1);

  // What was there is intact; the bytes the disk did take are recorded as
  // taken, so the store's size is the blob's and an upload sends both.
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(ReadBlob("/report.txt"), "0123456789AAAA");
  EXPECT_EQ(Node("/report.txt").Size, BlobSize("/report.txt"));
  EXPECT_EQ(Node("/report.txt").State, db::StateDirty);

  // A new file on the full disk: refused, and no size is claimed for it.
  machine_->FailWritesAfter(0);
  auto put = Put("/new.txt", "hello");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().err_no(), ENOSPC);
  EXPECT_EQ(Node("/new.txt").Size, BlobSize("/new.txt"));

  // Room again: the same writes go through and read back whole.
  machine_->HealWrites();
  ASSERT_TRUE(WriteAt("/report.txt", 14, std::string(6, 'B'), &closed));
  EXPECT_TRUE(closed);
  auto back = Get("/report.txt");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "0123456789AAAABBBBBB");
  EXPECT_EQ(Node("/report.txt").Size, 20);
  ASSERT_TRUE(Put("/new.txt", "hello"));
  EXPECT_EQ(*Get("/new.txt"), "hello");
}

}  // namespace
}  // namespace halvora::vfs
