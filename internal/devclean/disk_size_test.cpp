// Tree sizes must agree with du counting allocated bytes, every hard link
// and no link's target.
#include "devclean/disk_size.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stop_token>

#include "base/files.h"
#include "cmdrun/runner.h"

namespace halvora::devclean {
namespace {

class DirSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::MakeTempDir("devclean-size-");
    ASSERT_TRUE(t.has_value());
    tmp_ = *t;
    root_ = tmp_ + "/tree";
    // Files of awkward sizes, a sparse file, hard links, links to a folder
    // outside (which must not be counted) and a fifo.
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/sub").c_str(), 0755);
    ::mkdir((root_ + "/sub/deeper").c_str(), 0755);
    ::mkdir((tmp_ + "/outside").c_str(), 0755);
    std::ofstream(tmp_ + "/outside/big") << std::string(1 << 20, 'o');
    std::ofstream(root_ + "/empty");
    std::ofstream(root_ + "/one") << "1";
    std::ofstream(root_ + "/sub/page-and-one") << std::string(4097, 'p');
    std::ofstream(root_ + "/sub/deeper/mib") << std::string(1 << 20, 'm');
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
  void TearDown() override { (void)base::RemoveAll(tmp_); }
  std::string tmp_, root_;
};

TEST_F(DirSizeTest, MatchesDuCountingEveryLinkAndNoTarget) {
  cmdrun::SystemRunner runner;
  auto r = runner.Run({.argv = {"du", "-s", "-B1", "-l", "-P", root_}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->err;
  int64_t du = std::stoll(r->out);
  EXPECT_EQ(DirSize(base::Context::Background(), root_), du);
  EXPECT_GE(du, int64_t{2} << 20);  // the hard link counted twice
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
