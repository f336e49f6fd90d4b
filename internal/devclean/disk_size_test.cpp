// Tree sizes must agree with du counting allocated bytes, a hard-linked file
// once and no link's target.
#include "devclean/disk_size.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "walk/testing/tree.h"

namespace halvora::devclean {
namespace {

class DirSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    tmp_ = tree_.root();
    root_ = tree_.Dir("tree");
    // Files of awkward sizes, a sparse file, hard links, links to a folder
    // outside (which must not be counted) and a fifo.
    tree_.Dir("tree/sub/deeper");
    tree_.Sized("outside/big", 1 << 20, 'o');
    tree_.File("tree/empty", "");
    tree_.File("tree/one", "1");
    tree_.Sized("tree/sub/page-and-one", 4097, 'p');
    tree_.Sized("tree/sub/deeper/mib", 1 << 20, 'm');
    int fd = ::open((root_ + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "s", 1, 5 << 20), 1);
    ::ftruncate(fd, 10 << 20);
    ::close(fd);
    ASSERT_EQ(::link((root_ + "/sub/deeper/mib").c_str(), (root_ + "/hardlink").c_str()), 0);
    std::string long_target = tmp_ + "/outside/" + std::string(100, '.') ;
    ASSERT_EQ(::symlink((tmp_ + "/outside").c_str(), (root_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(long_target.c_str(), (root_ + "/sub/longlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  }
  walk::testing::TempTree tree_{"devclean-size-"};
  std::string tmp_, root_;
};

TEST_F(DirSizeTest, MatchesDuCountingAHardLinkedFileOnceAndNoTarget) {
  cmdrun::SystemRunner runner;
  auto r = runner.Run({.argv = {"du", "-s", "-B1", "-P", root_}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->err;
  int64_t du = std::stoll(r->out);
  EXPECT_EQ(DirSize(base::Context::Background(), root_), du);
  EXPECT_LT(du, int64_t{2} << 20);  // the mebibyte under two names counted once
  EXPECT_GE(du, int64_t{1} << 20);
}

TEST_F(DirSizeTest, EndedContextStopsTheWalk) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(DirSize(base::Context::Background().WithStop(stop.get_token()), root_), 0);
  auto past = base::Context::Background().WithTimeout(std::chrono::seconds(-1));
  EXPECT_EQ(DirSize(past, root_), 0);
  EXPECT_EQ(DirSize(base::Context::Background(), root_ + "/missing"), 0);
}

}  // namespace
}  // namespace halvora::devclean
