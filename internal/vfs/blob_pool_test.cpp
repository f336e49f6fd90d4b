// The made-ahead blob files: a taken file is an ordinary named, private,
// empty file; a name that cannot be given makes nothing and changes nothing;
// and whatever a process held when it ended leaves no trace in the folder.
#include "vfs/blob_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace halvora::vfs {
namespace {

// Each test gets a fresh temporary folder for its pool, and the whole folder is removed
// afterwards.
class BlobPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("blob-pool-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Lists the folder's entries other than "." and "..", giving an empty list when the folder
  // cannot be opened.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

  // Polls every 10 ms for up to 6000 rounds (about a minute) and reports whether the pool reached
  // n ready files.
  static bool WaitReady(BlobPool& pool, size_t n) {
    for (int i = 0; i < 6000 && pool.Ready() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pool.Ready() >= n;
  }

  std::string dir_;
};

TEST_F(BlobPoolTest, TakenFilesAreNamedPrivateEmptyAndDistinct) {
  BlobPool pool(dir_, 8);
  // The first Take starts the thread and finds nothing ready, so it answers -1 with EAGAIN.
  EXPECT_EQ(pool.Take(dir_ + "/0"), -1) << "the first take only starts the pool";
  ASSERT_TRUE(WaitReady(pool, 8));

  std::set<ino_t> inodes;
  for (int i = 1; i <= 20; ++i) {
    const std::string path = dir_ + "/" + std::to_string(i);
    int fd = pool.Take(path);
    // A create gets -1 and makes its file itself; the test instead waits for a refill so that
    // every one of the 20 names comes from the pool.
    if (fd < 0) {  // used up faster than refilled: wait, as a create would not
      ASSERT_TRUE(WaitReady(pool, 1));
      fd = pool.Take(path);
    }
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    struct stat by_fd {}, by_name {};
    ASSERT_EQ(::fstat(fd, &by_fd), 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::lstat(path.c_str(), &by_name), 0) << path;
    EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
    EXPECT_TRUE(S_ISREG(by_name.st_mode));
    // The pool's mode is 0600 combined with the umask, so no group or other bits can be set.
    EXPECT_EQ(by_name.st_mode & 077, 0u) << "private to the user";
    // A link count of 1 means the unnamed file gained exactly one name, the one asked for.
    EXPECT_EQ(by_name.st_nlink, 1u);
    EXPECT_EQ(by_name.st_size, 3);
    EXPECT_EQ(*base::ReadFile(path), "abc");
    inodes.insert(by_name.st_ino);
  }
  EXPECT_EQ(inodes.size(), 20u);
  // With keep 8, a Take that finds 4 or fewer ready asks for a refill, and the thread refills to
  // 8.
  EXPECT_TRUE(WaitReady(pool, 4)) << "the pool is filled again whenever half is used";
}

TEST_F(BlobPoolTest, ANameThatCannotBeGivenMakesNothing) {
  BlobPool pool(dir_, 4);
  (void)pool.Take(dir_ + "/start");
  ASSERT_TRUE(WaitReady(pool, 4));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/taken", "kept", 0600));
  ASSERT_EQ(::symlink("/nowhere", (dir_ + "/link").c_str()), 0);

  struct Case {
    std::string path;
    int err;
  };
  // An existing file and a dangling symlink both give EEXIST without being changed, because linkat
  // does not follow the new name. A missing folder gives ENOENT, which also sends Take through
  // /proc, and that fails with ENOENT again.
  for (const Case& c : {Case{dir_ + "/taken", EEXIST}, Case{dir_ + "/link", EEXIST},
                        Case{dir_ + "/gone/x", ENOENT}}) {
    errno = 0;
    EXPECT_EQ(pool.Take(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_EQ(*base::ReadFile(dir_ + "/taken"), "kept");
  // After the Take the pool holds 3, which is above keep/2 = 2, so no refill is asked for. Each
  // refused file is pushed back, bringing the count back to 4.
  EXPECT_EQ(pool.Ready(), 4u) << "a file not given a name goes back";
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  // The pool's own files never appear here, only the two names the test made.
  EXPECT_EQ(names, (std::vector<std::string>{"link", "taken"}));
}

// A daemon killed with files made ahead leaves nothing behind: they never
// had a name.
TEST_F(BlobPoolTest, AKilledProcessLeavesOnlyTheFilesItNamed) {
  // The child writes one byte on the pipe once its pool is full, so the parent inspects it only
  // then.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BlobPool pool(dir_, 16);
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      fd = pool.Take(dir_ + "/named");
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 6000 && pool.Ready() < 15; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sends the ready count, or 0 if no file could be named, so the parent's checks fail in either
    // case.
    char held = fd >= 0 ? static_cast<char>(pool.Ready()) : 0;
    (void)::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  // What the child holds: the made-ahead files are open but have no name.
  int unnamed = 0;
  const std::string fds = "/proc/" + std::to_string(child) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (auto* e = ::readdir(d)) {
      char target[4096];
      ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // Counts the child's descriptors whose link target starts with the folder followed by "/#".
      if (n > 0 && std::string(target, n).starts_with(dir_ + "/#")) ++unnamed;
    }
    ::closedir(d);
  }
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_GE(held, 15) << "the child's pool was filled";
  EXPECT_GE(unnamed, held);
  // Only the name the child gave is left; the files it held unnamed left no entry.
  EXPECT_EQ(Names(), std::vector<std::string>{"named"});
}

}  // namespace
}  // namespace halvora::vfs
