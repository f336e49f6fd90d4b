// End-to-end tests of halvora-mount: a real NFS server over the in-memory
// test filesystem, a real FUSE mount at a temporary folder, and the everyday
// programs run against it. They need root and /dev/fuse and skip without.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "fusemount/fusemount.h"
#include "fusemount/testing/mount_helpers.h"

extern char** environ;

namespace halvora::nfsmount {
namespace {

using namespace std::chrono_literals;

const std::string kOptions =
    "localhost,vers=3,tcp,hard,intr,locallocks,noacl,rdirplus,nonegnamecache";

using fusemount::testing::ServingPid;
using fusemount::testing::WaitUntil;

// How long a step may take before the test calls it hung. Only a hang ends
// a wait: a busy machine may take seconds over what a quiet one takes in
// milliseconds.
constexpr auto kHang = 90s;

// The test server as a child process; it also ends when our end of its
// standard input closes, so a crashed test leaves nothing behind.
class MemServer {
 public:
  ~MemServer() { Stop(); }

  bool Start(int port = 0) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string port_arg = std::to_string(port);
    char* argv[] = {const_cast<char*>(HALVORA_MEMSERVER_BIN), port_arg.data(), nullptr};
    int rc = posix_spawn(&pid_, HALVORA_MEMSERVER_BIN, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = 0;
      return false;
    }
    std::string line;
    char c;
    pollfd pfd{out[0], POLLIN, 0};
    // A sanitizer's build on a busy machine may take seconds to listen; the
    // limit only ends a hang, and a server that died ends the read at once.
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 90000) > 0 &&
           ::read(out[0], &c, 1) == 1) {
      line.push_back(c);
    }
    stdout_ = out[0];
    return std::sscanf(line.c_str(), "port %d", &port_) == 1;
  }

  void Stop() { End(SIGTERM); }
  // For a server with a call held inside it, which a clean stop would wait on.
  void Kill() { End(SIGKILL); }

  // A command line on the server's input (see mem_server.cpp).
  bool Send(const std::string& line) {
    const std::string l = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Whether the server prints this line before the limit (which only ends
  // a hang) or its end.
  bool WaitForLine(const std::string& want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c;
    while (stdout_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd pfd{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::read(stdout_, &c, 1) != 1) return false;
      if (c != '\n') {
        line.push_back(c);
      } else if (line == want) {
        return true;
      } else {
        line.clear();
      }
    }
    return false;
  }

  int port() const { return port_; }
  // Stops or continues the server's process; a stopped server's kernel
  // still takes connections, and their calls wait for it.
  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

 private:
  void End(int sig) {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = gen();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef HALVORA_MEMSERVER_BIN
    GTEST_SKIP() << "the NFS server's test build (halvora_nfs3_memfs) is not available";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir_ = *base::MakeTempDir("halvora-mount-test");
    mp_ = dir_ + "/Halvora";
    ASSERT_TRUE(base::MakeDirs(mp_, 0755));
    ASSERT_TRUE(server_.Start()) << "test server did not start";
#endif
  }

  void TearDown() override {
    if (mp_.empty()) return;
    if (fusemount::IsMounted(mp_)) ::umount2(mp_.c_str(), MNT_DETACH);
    if (pid_t pid = ServingPid(mp_); pid > 0) ::kill(pid, SIGKILL);
    server_.Stop();
    (void)base::RemoveAll(dir_);
  }

  cmdrun::Output Mount(const std::string& extra = "", int port = 0) { return MountOn(mp_, extra, port); }

  // A second client of the same server, at its own mount point.
  cmdrun::Output MountOn(const std::string& at, const std::string& extra = "", int port = 0) {
    if (port == 0) port = server_.port();
    std::string opts = "port=" + std::to_string(port) + ",mountport=" + std::to_string(port) +
                       "," + kOptions + extra;
    return Run({HALVORA_MOUNT_BIN, "-o", opts, "Halvora:/Halvora", at}, kHang);
  }
  void UnmountOther(const std::string& at) {
    (void)::umount2(at.c_str(), MNT_DETACH);
    if (pid_t pid = ServingPid(at); pid > 0) ::kill(pid, SIGKILL);
  }

  cmdrun::Output Run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 20s,
                     const std::string& cwd = {}) {
    cmdrun::Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = timeout;
    cmd.dir = cwd;
    cmd.env = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir_, "LC_ALL=C"};
    auto out = runner_.Run(cmd);
    EXPECT_TRUE(out.has_value()) << cmd.argv[0] << ": " << (out ? "" : out.error().message());
    return out ? *out : cmdrun::Output{};
  }

  // Runs a program that must succeed, and returns its output.
  std::string Ok(std::vector<std::string> argv, const std::string& cwd = {}) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    auto out = Run(std::move(argv), 20s, cwd);
    EXPECT_TRUE(out.ok()) << shown << "-> " << out.Describe() << "\n" << out.out << out.err;
    return out.out;
  }

  std::string In(const std::string& rel) { return mp_ + "/" + rel; }

  cmdrun::SystemRunner runner_;
  MemServer server_;
  std::string dir_, mp_;
};

TEST_F(MountTest, MountsLikeTheNfsMountCommandAndDetaches) {
  auto out = Mount();
  // Returning at all (before the runner's time-out) proves the serving
  // process let go of our output pipes.
  ASSERT_TRUE(out.ok()) << out.Describe() << ": " << out.err;
  EXPECT_TRUE(out.err.empty()) << out.err;

  auto entry = fusemount::FindMount(mp_);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->source, "Halvora:/Halvora");
  EXPECT_TRUE(fusemount::IsOurs(*entry));
  pid_t pid = ServingPid(mp_);
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0));  // outside the caller's session and group

  ASSERT_TRUE(fusemount::Unmount(mp_, /*force=*/false, runner_).has_value());
  EXPECT_FALSE(fusemount::IsMounted(mp_));
  EXPECT_TRUE(WaitUntil([&] { return ServingPid(mp_) == 0; }, kHang)) << "still serving";
}

TEST_F(MountTest, CopiesALargeFileBothWaysAndItLivesOnTheServer) {
  ASSERT_TRUE(Mount().ok());
  const std::string data = RandomBytes(20 << 20, 7);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/src.bin", data, 0644));
  Ok({"cp", dir_ + "/src.bin", In("big.bin")});
  Ok({"cp", In("big.bin"), dir_ + "/back.bin"});
  auto sums = Ok({"md5sum", dir_ + "/src.bin", In("big.bin"), dir_ + "/back.bin"});
  std::istringstream lines(sums);
  std::string a, b, c, name;
  lines >> a >> name >> b >> name >> c;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);

  // The file must live on the server, not in the kernel's caches.
  ASSERT_TRUE(fusemount::Unmount(mp_, false, runner_).has_value());
  ASSERT_TRUE(WaitUntil([&] { return ServingPid(mp_) == 0; }, kHang));
  ASSERT_TRUE(Mount().ok());
  EXPECT_EQ(*base::ReadFile(In("big.bin")), data);
}

TEST_F(MountTest, EditsFilesAndFolders) {
  ASSERT_TRUE(Mount().ok());
  // Appending, truncating and overwriting in the middle.
  {
    std::ofstream f(In("notes.txt"));
    f << "one\n";
  }
  {
    std::ofstream f(In("notes.txt"), std::ios::app);
    f << "two\n";
  }
  EXPECT_EQ(*base::ReadFile(In("notes.txt")), "one\ntwo\n");
  ASSERT_EQ(::truncate(In("notes.txt").c_str(), 3), 0);
  EXPECT_EQ(*base::ReadFile(In("notes.txt")), "one");
  ASSERT_EQ(::truncate(In("notes.txt").c_str(), 6), 0);
  EXPECT_EQ(*base::ReadFile(In("notes.txt")), std::string("one\0\0\0", 6));
  {
    int fd = ::open(In("notes.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "X", 1, 1), 1);
    ::close(fd);
  }
  EXPECT_EQ(*base::ReadFile(In("notes.txt")), std::string("oXe\0\0\0", 6));

  // Folders, touch, mv of a file and of a folder, ls, rm -r.
  Ok({"mkdir", "-p", In("a/b/c")});
  Ok({"touch", In("a/b/c/t1"), In("a/b/t2")});
  Ok({"cat", In("notes.txt")});
  Ok({"mv", In("notes.txt"), In("a/b/c/notes.txt")});
  Ok({"mv", In("a/b"), In("a/moved")});
  EXPECT_EQ(base::ReadFile(In("a/moved/c/notes.txt"))->size(), 6u);
  auto listing = Ok({"ls", "-la", In("a/moved")});
  EXPECT_NE(listing.find("t2"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" c\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" .\n"), std::string::npos) << listing;
  Ok({"rm", "-r", In("a")});
  EXPECT_NE(::access(In("a").c_str(), F_OK), 0);

  // Times and modes set by touch and chmod come back from the server.
  Ok({"touch", "-m", "-d", "2020-02-03 04:05:06 UTC", In("stamped")});
  Ok({"chmod", "600", In("stamped")});
  struct stat st {};
  ASSERT_EQ(::stat(In("stamped").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1580702706);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A folder too big for one listing reply from the kernel's point of view.
  Ok({"mkdir", In("many")});
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(base::WriteFileAtomic(In("many/file-with-a-longish-name-" + std::to_string(i)), "", 0644));
  }
  auto names = Ok({"ls", "-1a", In("many")});
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 302);
  Ok({"rm", "-r", In("many")});
}

TEST_F(MountTest, GitRepositoryWithCommits) {
  ASSERT_TRUE(Mount().ok());
  Ok({"mkdir", In("repo")});
  Ok({"git", "init", "-q", "."}, In("repo"));
  Ok({"git", "config", "user.email", "t@example.com"}, In("repo"));
  Ok({"git", "config", "user.name", "T"}, In("repo"));
  ASSERT_TRUE(base::WriteFileAtomic(In("repo/readme"), "hello\n", 0644));
  Ok({"git", "add", "readme"}, In("repo"));
  Ok({"git", "commit", "-q", "-m", "first"}, In("repo"));
  {
    std::ofstream f(In("repo/readme"), std::ios::app);
    f << "again\n";
  }
  Ok({"git", "commit", "-q", "-am", "second"}, In("repo"));
  EXPECT_EQ(Ok({"git", "log", "--format=%s"}, In("repo")), "second\nfirst\n");
  EXPECT_EQ(Ok({"git", "status", "--porcelain"}, In("repo")), "");
  Ok({"git", "fsck", "--strict"}, In("repo"));
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The kernel keeps a folder's listing for as long as the names it brought
// are cached. A change made through the mount shows in the next listing at
// once; one made behind the mount's back (here through a second mount of
// the same server) within a few seconds, never later.
TEST_F(MountTest, CachedListingsFollowEveryChange) {
  ASSERT_TRUE(Mount().ok());
  ASSERT_EQ(::mkdir(In("d").c_str(), 0755), 0);
  for (const char* n : {"a", "b"}) ASSERT_TRUE(base::WriteFileAtomic(In(std::string("d/") + n), n, 0644));
  using Names = std::vector<std::string>;
  struct Step {
    const char* what;
    std::function<int()> change;
    Names want;
  };
  const std::vector<Step> steps = {
      {"create", [&] { return ::close(::open(In("d/c").c_str(), O_CREAT | O_WRONLY, 0644)); }, {"a", "b", "c"}},
      {"unlink", [&] { return ::unlink(In("d/a").c_str()); }, {"b", "c"}},
      {"rename within", [&] { return ::rename(In("d/b").c_str(), In("d/bb").c_str()); }, {"bb", "c"}},
      {"rename out", [&] { return ::rename(In("d/c").c_str(), In("c-out").c_str()); }, {"bb"}},
      {"rename in", [&] { return ::rename(In("c-out").c_str(), In("d/c-in").c_str()); }, {"bb", "c-in"}},
      {"mkdir", [&] { return ::mkdir(In("d/sub").c_str(), 0755); }, {"bb", "c-in", "sub"}},
      {"rmdir", [&] { return ::rmdir(In("d/sub").c_str()); }, {"bb", "c-in"}},
      {"rename over", [&] { return ::rename(In("d/bb").c_str(), In("d/c-in").c_str()); }, {"c-in"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    (void)Listing(In("d"));  // listed, so the kernel holds the listing
    (void)Listing(In("d"));
    ASSERT_EQ(step.change(), 0) << std::strerror(errno);
    EXPECT_EQ(Listing(In("d")), step.want);
  }

  const std::string other = dir_ + "/Other";
  ASSERT_TRUE(base::MakeDirs(other, 0755));
  auto second = MountOn(other);
  ASSERT_TRUE(second.ok()) << second.err;
  const Names before = Listing(In("d"));
  ASSERT_TRUE(base::WriteFileAtomic(other + "/d/behind", "x", 0644));
  const auto start = std::chrono::steady_clock::now();
  Names now;
  // The listing is kept for the cache time only: it shows the other
  // client's name once that is over (how soon is the bench's to measure).
  while ((now = Listing(In("d"))) == before && std::chrono::steady_clock::now() - start < kHang)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now, (Names{"behind", "c-in"}));
  UnmountOther(other);
}

// A program that closes a folder as soon as it has read it (ls, find, git
// status, all at once) sends the folder's release the moment its listing is
// answered. The release must not free the listing under the thread that
// answered, which corrupted the program's memory and took the drive down
// under `git add` one run in a few hundred.
TEST_F(MountTest, FoldersClosedAsSoonAsTheyAreListedLeaveTheProgramWhole) {
  ASSERT_TRUE(Mount().ok());
  const pid_t serving = ServingPid(mp_);
  ASSERT_GT(serving, 0);
  ASSERT_EQ(::mkdir(In("d").c_str(), 0755), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0}, listings{0};
  // Each new name makes the kernel's copy of the listing stale, so every
  // listing reaches the program.
  std::thread maker([&] {
    for (int i = 0; !stop; ++i) {
      int fd = ::open(In("d/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) break;
      ::close(fd);
      made = i + 1;
    }
  });
  std::vector<std::thread> listers;
  for (int t = 0; t < 6; ++t) {
    listers.emplace_back([&] {
      while (!stop) {
        DIR* d = ::opendir(In("d").c_str());
        if (d == nullptr) break;
        while (::readdir(d) != nullptr) {
        }
        ::closedir(d);
        ++listings;
      }
    });
  }
  // At least three seconds and enough listings to have met the race often,
  // however slow the build (a sanitizer's) or the machine.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s ||
         (listings < 60 && std::chrono::steady_clock::now() - start < 60s))
    std::this_thread::sleep_for(50ms);
  stop = true;
  maker.join();
  for (auto& t : listers) t.join();
  EXPECT_GE(listings.load(), 60) << "made " << made.load();
  EXPECT_EQ(ServingPid(mp_), serving) << "the mount program is still the one serving the drive";
  EXPECT_EQ(Listing(In("d")).size(), static_cast<size_t>(made.load()));
}

// A folder made through a mount answers lookups of names it has not made
// itself for a second without asking the server; names another client made
// there meanwhile must still never be overwritten, and must show within
// that second.
TEST_F(MountTest, NamesAnotherClientMakesInAFolderWeJustMadeAreNeverLost) {
  ASSERT_TRUE(Mount().ok());
  const std::string other = dir_ + "/Other";
  ASSERT_TRUE(base::MakeDirs(other, 0755));
  auto second = MountOn(other);
  ASSERT_TRUE(second.ok()) << second.err;
  const auto made = std::chrono::steady_clock::now();
  ASSERT_EQ(::mkdir(In("fresh").c_str(), 0755), 0);
  for (const char* n : {"excl", "plain", "dir", "seen"}) {
    ASSERT_TRUE(base::WriteFileAtomic(other + "/fresh/" + n, n, 0644));
  }
  if (std::chrono::steady_clock::now() - made > 500ms) {
    UnmountOther(other);
    GTEST_SKIP() << "the machine is too busy to make the names inside the cache time";
  }

  errno = 0;
  EXPECT_EQ(::open(In("fresh/excl").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  int fd = ::open(In("fresh/plain").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(::mkdir(In("fresh/dir").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  for (const char* n : {"excl", "plain", "dir"}) {
    EXPECT_EQ(base::ReadFile(other + "/fresh/" + n).value_or("?"), n) << n;
  }
  struct stat st {};
  while (::stat(In("fresh/seen").c_str(), &st) != 0 && std::chrono::steady_clock::now() - made < kHang) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(st.st_size, 4);
  UnmountOther(other);
}

TEST_F(MountTest, TarExtractsATree) {
  ASSERT_TRUE(Mount().ok());
  Ok({"mkdir", "-p", dir_ + "/tree/sub/deeper"});
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/tree/sub/deeper/f", RandomBytes(300000, 3), 0640));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/tree/top", "top\n", 0600));
  Ok({"tar", "-C", dir_, "-cf", dir_ + "/tree.tar", "tree"});
  Ok({"mkdir", In("unpacked")});
  Ok({"tar", "-C", In("unpacked"), "-xf", dir_ + "/tree.tar"});
  Ok({"diff", "-r", dir_ + "/tree", In("unpacked/tree")});
  struct stat st {};
  ASSERT_EQ(::stat(In("unpacked/tree/sub/deeper/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(MountTest, ErrorsMeanWhatTheyMeanOnADisk) {
  ASSERT_TRUE(Mount().ok());
  ASSERT_EQ(::mkdir(In("full").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(In("full/f"), "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(In("file"), "x", 0644));
  struct Case {
    const char* what;
    std::function<int()> op;
    int want;
  };
  const std::vector<Case> cases = {
      {"open missing", [&] { return ::open(In("nope").c_str(), O_RDONLY); }, ENOENT},
      {"mkdir existing", [&] { return ::mkdir(In("full").c_str(), 0755); }, EEXIST},
      {"rmdir non-empty", [&] { return ::rmdir(In("full").c_str()); }, ENOTEMPTY},
      {"rmdir a file", [&] { return ::rmdir(In("file").c_str()); }, ENOTDIR},
      {"unlink a folder", [&] { return ::unlink(In("full").c_str()); }, EISDIR},
      {"exclusive create", [&] { return ::open(In("file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); },
       EEXIST},
      {"file as folder", [&] { return ::open(In("file/x").c_str(), O_RDONLY); }, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    int rc = c.op();
    EXPECT_EQ(rc, -1);
    // unlink(2) of a folder is EISDIR on Linux; some servers say EPERM.
    if (c.want == EISDIR) {
      EXPECT_TRUE(errno == EISDIR || errno == EPERM) << std::strerror(errno);
    } else {
      EXPECT_EQ(errno, c.want) << std::strerror(errno);
    }
  }
}

TEST_F(MountTest, ForcedUnmountWithAFileHeldOpenEndsTheProgram) {
  ASSERT_TRUE(Mount().ok());
  int fd = ::open(In("held").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  pid_t pid = ServingPid(mp_);
  ASSERT_GT(pid, 0);

  auto polite = fusemount::Unmount(mp_, /*force=*/false, runner_);
  EXPECT_FALSE(polite.has_value()) << "a busy mount should refuse a polite unmount";
  EXPECT_TRUE(fusemount::IsMounted(mp_));

  auto forced = fusemount::Unmount(mp_, /*force=*/true, runner_);
  EXPECT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_FALSE(fusemount::IsMounted(mp_));
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return ServingPid(mp_) == 0; }, kHang)) << "still serving";
}

// A terminating signal ends the program as an unmount does: the thread
// reading requests is woken wherever it waits, and the drive is detached.
TEST_F(MountTest, ATerminateSignalDetachesTheDriveAndEndsTheProgram) {
  ASSERT_TRUE(Mount().ok());
  ASSERT_TRUE(base::WriteFileAtomic(In("f"), "x", 0644));
  pid_t pid = ServingPid(mp_);
  ASSERT_GT(pid, 0);
  // Long enough for the reader to give up its short try and sleep in read().
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return ServingPid(mp_) == 0; }, kHang)) << "still serving";
  EXPECT_FALSE(fusemount::IsMounted(mp_));
}

// A call waiting for the server never holds up one that needs no server:
// the thread running the first stops reading requests before it waits.
TEST_F(MountTest, ACallWaitingForTheServerHoldsUpNoOther) {
  ASSERT_TRUE(Mount().ok());
  int fd = ::open(In("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // In a folder this mount made a moment ago, a name it has not made is
  // missing without asking the server.
  ASSERT_EQ(::mkdir(In("d").c_str(), 0755), 0);
  // That answer holds for a second from the server's reply; a busy machine
  // may take longer than that to get to the question, which then rightly
  // waits for the stopped server like any other.
  const auto made = std::chrono::steady_clock::now();
  server_.Stop();
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    (void)::pwrite(fd, "abc", 3, 0);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  std::atomic<int> asked{-1};
  std::atomic<bool> asked_late{false};
  std::thread asking([&] {
    asked_late = std::chrono::steady_clock::now() - made > 500ms;
    struct stat st {};
    asked = ::stat(In("d/missing").c_str(), &st) == 0 ? 0 : errno;
  });
  const bool answered = WaitUntil([&] { return asked.load() != -1 || asked_late.load(); }, kHang);
  if (asked_late.load() && asked.load() == -1) {
    UnmountOther(mp_);
    asking.join();
    waiting.join();
    ::close(fd);
    GTEST_SKIP() << "the machine is too busy to ask inside the cache time";
  }
  EXPECT_TRUE(answered) << "held up behind the waiting write";
  EXPECT_EQ(asked.load(), ENOENT) << std::strerror(asked.load());
  EXPECT_FALSE(returned.load()) << "the write should still wait for the server";
  // Ends whatever still waits.
  UnmountOther(mp_);
  asking.join();
  waiting.join();
  ::close(fd);
}

// Past the grace period the server is given up: a call still waiting fails
// with "timed out" (not a disk's EIO), the drive is detached and the
// program ends. The call is held inside the server before the server goes,
// so however late the test's thread runs, it is waiting when the grace
// begins (a call made after the detach would land in the plain folder).
TEST_F(MountTest, ServerGoneDetachesTheDriveAndEndsTheProgram) {
  ASSERT_TRUE(Mount(",servergrace=1").ok());
  ASSERT_TRUE(base::WriteFileAtomic(In("f"), "x", 0644));
  ASSERT_TRUE(server_.Send("hold-create made-while-away"));
  ASSERT_TRUE(server_.WaitForLine("holding creates of made-while-away", kHang));
  int err = 0;
  std::thread waiting([&] {
    int fd = ::open(In("made-while-away").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  });
  const bool held = server_.WaitForLine("create held", kHang);
  server_.Kill();
  if (!held) {
    waiting.join();
    FAIL() << "the create never reached the server";
  }
  EXPECT_TRUE(WaitUntil([&] { return !fusemount::IsMounted(mp_); }, kHang)) << "still mounted";
  EXPECT_TRUE(WaitUntil([&] { return ServingPid(mp_) == 0; }, kHang)) << "still serving";
  waiting.join();
  EXPECT_EQ(err, ETIMEDOUT) << std::strerror(err);
}

// A server that comes back on another port is followed there through the
// port file, its old port held by something that never answers: a program
// writing meanwhile waits and carries on, and the same mount program
// serves the drive. (This test server forgets its files when it stops; a
// file held open across a restart is the daemon's test.)
TEST_F(MountTest, ServerBackOnAnotherPortIsFollowedThroughThePortFile) {
  const std::string port_file = dir_ + "/nfs-port";
  ASSERT_TRUE(base::WriteFileAtomic(port_file, std::to_string(server_.port()) + "\n", 0644));
  ASSERT_TRUE(Mount(",portfile=" + port_file).ok());
  pid_t pid = ServingPid(mp_);
  server_.Stop();
  std::string written;
  std::thread late_writer([&] {
    int fd = ::open(In("during").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (int i = 0; i < 20; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) written += line;
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(500ms);
  // The old port is taken by something that never answers.
  int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
  int one = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool squatted = ::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                        ::listen(squatter, 4) == 0;
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(base::WriteFileAtomic(port_file, std::to_string(server_.port()) + "\n", 0644));
  late_writer.join();
  ::close(squatter);
  EXPECT_TRUE(squatted);
  EXPECT_EQ(base::ReadFile(In("during")).value_or("(missing)"), written);
  EXPECT_EQ(written.size(), 150u);
  EXPECT_EQ(ServingPid(mp_), pid);
}

// A call waiting for the server gives way to a signal, as on an "intr" NFS
// mount: the program is not stuck until the server returns.
TEST_F(MountTest, ACallWaitingForTheServerIsInterruptible) {
  ASSERT_TRUE(Mount().ok());
  server_.Stop();
  struct sigaction sa {};
  sa.sa_handler = [](int) {};  // no SA_RESTART: the call returns EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<int> err{-1};
  std::thread waiting([&] {
    int fd = ::open(In("made-while-away").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(err.load(), -1) << "the call should wait for the server";
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (err.load() == -1 && std::chrono::steady_clock::now() < until) {
    ::pthread_kill(waiting.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(100ms);
  }
  if (err.load() == -1) {
    ASSERT_TRUE(server_.Start());  // let the thread finish before failing
  }
  waiting.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err.load(), EINTR) << std::strerror(err.load());
}

TEST_F(MountTest, ServerRestartWithinTheGracePeriodIsRiddenOut) {
  // A grace far past the restart below, however late a busy machine makes it.
  ASSERT_TRUE(Mount(",servergrace=90").ok());
  pid_t pid = ServingPid(mp_);
  const int port = server_.port();
  server_.Stop();
  // Requests made while the server is away wait for it, as on a hard mount.
  std::thread late_writer([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(base::WriteFileAtomic(In("during"), "written while away", 0644));
  });
  std::this_thread::sleep_for(800ms);
  bool started = false;
  for (int i = 0; i < 20 && !started; ++i) {  // the port may linger a moment
    started = server_.Start(port);
    if (!started) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(started);
  late_writer.join();
  EXPECT_EQ(*base::ReadFile(In("during")), "written while away");
  ASSERT_TRUE(base::WriteFileAtomic(In("after"), "back", 0644));
  EXPECT_EQ(*base::ReadFile(In("after")), "back");
  EXPECT_EQ(ServingPid(mp_), pid);
  EXPECT_TRUE(fusemount::IsMounted(mp_));
}

// A busy machine may keep the server from answering the mount for many
// seconds. The caller waits 25 s for the mount program, so the program waits
// nearly as long for the server rather than fail a mount that was on its
// way: here the server is stopped for 11 s before it answers.
TEST_F(MountTest, AServerSlowToAnswerTheMountIsWaitedFor) {
  ASSERT_TRUE(server_.Signal(SIGSTOP));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> continued{false};
  std::thread cont([&] {
    std::this_thread::sleep_for(11s);
    continued = true;
    server_.Signal(SIGCONT);
  });
  auto out = Mount();
  const bool returned_while_stopped = !continued.load();
  cont.join();
  EXPECT_FALSE(returned_while_stopped)
      << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
      << " ms while the server was silent: " << out.err;
  ASSERT_TRUE(out.ok()) << out.Describe() << "\n" << out.err;
  ASSERT_TRUE(base::WriteFileAtomic(In("late.txt"), "late", 0644));
  auto back = base::ReadFile(In("late.txt"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "late");
}

TEST_F(MountTest, FailuresAreReportedOnStandardError) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed_port = ntohs(addr.sin_port);
  ::close(s);

  struct Case {
    const char* what;
    std::function<cmdrun::Output()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no server", [&] { return Mount("", closed_port); }, "cannot reach the drive server"},
      {"missing folder",
       [&] {
         return Run({HALVORA_MOUNT_BIN, "-o", "port=" + std::to_string(server_.port()),
                     "Halvora:/Halvora", dir_ + "/missing"});
       },
       "mount path"},
      {"bad call", [&] { return Run({HALVORA_MOUNT_BIN, "Halvora:/Halvora"}); }, "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = c.run();
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(out.timed_out);
    EXPECT_NE(out.err.find(c.want), std::string::npos) << out.err;
  }
  EXPECT_FALSE(fusemount::IsMounted(mp_));
  EXPECT_EQ(ServingPid(mp_), 0);
}

}  // namespace
}  // namespace halvora::nfsmount
