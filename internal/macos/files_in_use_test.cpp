// What running programs use, read from /proc on the real machine: children
// started with a working folder, a program copied into a folder, and a file
// held open are each found by the folder they use, and nothing is found for
// a folder beside them whose name only begins the same. This process counts
// for the files it holds open, not for the folders it walks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "macos/open_files.h"
#include "macos/processes.h"

extern char** environ;

namespace halvora::macos {
namespace {

// A child that runs program (sleeping) in cwd, its standard input open on
// input when given; ended and reaped when the test ends.
class Child {
 public:
  Child(const std::string& program, const std::string& cwd, const std::string& input = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    std::vector<std::string> args = {program, "300"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns once the child runs the program, so its working
    // folder, descriptors and program are all in /proc by then.
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class FilesInUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("macos-in-use-");
    ASSERT_TRUE(d);
    root_ = *d;
    for (const char* sub : {"works", "works2", "venv/bin", "holds", "idle"})
      std::filesystem::create_directories(root_ + "/" + sub);
    std::filesystem::copy_file("/bin/sleep", root_ + "/venv/bin/python3");
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/holds/data.db", "rows", 0644));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(FilesInUseTest, EachWayOfUsingAFolderIsFoundAndNamed) {
  Child cwd("/bin/sleep", root_ + "/works/");
  Child exe(root_ + "/venv/bin/python3", "/");
  Child open("/bin/sleep", "/", root_ + "/holds/data.db");
  ASSERT_GT(cwd.pid(), 0);
  ASSERT_GT(exe.pid(), 0);
  ASSERT_GT(open.pid(), 0);

  const FilesInUse use = ReadFilesInUse();
  struct {
    std::string folder;
    pid_t pid;  // 0: no user
    const char* name;
  } cases[] = {
      {root_ + "/works", cwd.pid(), "sleep"},
      {root_ + "/venv", exe.pid(), "python3"},  // its program, and the program mapped
      {root_ + "/venv/bin/python3", exe.pid(), "python3"},
      {root_ + "/holds", open.pid(), "sleep"},
      {root_ + "/works2", 0, ""},  // a name that only begins like a used one
      {root_ + "/idle", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const ProcessUse* p = use.UserOf(c.folder);
    if (c.pid == 0) {
      EXPECT_EQ(p, nullptr) << p->pid;
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pid, c.pid);
    EXPECT_EQ(p->name, c.name);
  }
}

// The files held are known by device and inode, also when the name they
// were opened by is gone and another name still stands.
TEST_F(FilesInUseTest, HeldFilesAreKnownByInodeAfterTheirNameGoes) {
  const std::string first = root_ + "/holds/data.db", second = root_ + "/idle/data.db";
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  const auto id = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  EXPECT_FALSE(ReadFilesInUse().held.contains(id));

  Child open("/bin/sleep", "/", first);
  ASSERT_GT(open.pid(), 0);
  ASSERT_EQ(::unlink(first.c_str()), 0);
  const FilesInUse use = ReadFilesInUse();
  EXPECT_TRUE(use.held.contains(id));
  // The name it was opened by is gone: the folder that held it is free.
  EXPECT_EQ(use.UserOf(root_ + "/holds"), nullptr);
}

// This process's own open folders are no use of anyone else's.
TEST_F(FilesInUseTest, ThisProcessIsLeftOut) {
  int fd = ::open((root_ + "/idle").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadFilesInUse().UserOf(root_ + "/idle"), nullptr);
  ::close(fd);
}

// A log this process writes (its standard error sent to a file) is in use
// like one another program writes, by every reader, and stays held once its
// name is removed; a folder it has open for a walk beside it is no use.
TEST_F(FilesInUseTest, ThisProcessUsesTheFilesItHoldsButNotTheFoldersItWalks) {
  const std::string log = root_ + "/holds/daemon.log";
  ASSERT_TRUE(base::WriteFileAtomic(log, "started\n", 0644));
  const int file = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int walked = ::open((root_ + "/idle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(walked, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  const auto id = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));

  const FilesInUse use = ReadFilesInUse();
  const ProcessUse* p = use.UserOf(root_ + "/holds");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_EQ(use.UserOf(root_ + "/idle"), nullptr);
  EXPECT_TRUE(use.held.contains(id));
  EXPECT_EQ(EntriesInUse(root_), std::set<std::string>{"holds"});
  EXPECT_EQ(FilesInUseUnder(root_), std::set<std::string>{log});

  ASSERT_EQ(::unlink(log.c_str()), 0);
  EXPECT_TRUE(ReadFilesInUse().held.contains(id));
  ::close(walked);
  ::close(file);
}

}  // namespace
}  // namespace halvora::macos
