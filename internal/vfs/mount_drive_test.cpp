// The mount manager mounting the drive for real: its NFS server over a
// store in a temporary folder, halvora-mount as the mount program, a FUSE
// mount at a temporary path, and the everyday programs run inside it. They
// need root and /dev/fuse and skip themselves without.
//
// DISABLED_CopyThroughput is the copy benchmark, run by hand through
// bench/drive_mount_copy.sh.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "fusemount/hidden_names.h"
#include "macos/platform_words.h"
#include "vfs/mount_drive_fixture.h"

namespace halvora::vfs {
namespace {

using namespace std::chrono_literals;

using testing::MountDrive;
using testing::Slurp;
using testing::kMountBin;
using fusemount::testing::ServingPid;
using fusemount::testing::WaitUntil;

// Only a hang ends a wait: a busy machine may take seconds over what a
// quiet one takes in milliseconds.
constexpr auto kHang = 90s;

TEST_F(MountDrive, EverydayProgramsReachTheStore) {
  // An archive to unpack into the drive, made on the plain disk.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/src/tree/deep", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/src/tree/one.txt", "one\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/src/tree/deep/two.txt", std::string(100000, 'z'), 0644));
  auto tar = Script("tar -cf ../archive.tar tree\n", dir_ + "/src");
  ASSERT_TRUE(tar.ok()) << tar.err;

  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  ASSERT_TRUE(OursMounted());
  EXPECT_EQ(fusemount::MountSource(ResolveMountPath(mountPath_)), "Halvora:/Halvora");

  auto out = Script(R"SH(
mkdir -p docs/sub
printf 'hello\n' > docs/a.txt
cp docs/a.txt docs/b.txt
cat docs/b.txt > /dev/null
mv docs/b.txt docs/sub/c.txt
printf 'more\n' >> docs/a.txt
touch docs/empty
printf '0123456789' > docs/t.txt
truncate -s 4 docs/t.txt
echo gone > docs/rm.txt
rm docs/rm.txt
mkdir docs/old && rmdir docs/old
ls -la docs > /dev/null
git init -q repo
cd repo
printf 'x\n' > f
git add f
git -c user.name=t -c user.email=t@example.com commit -q -m first
test "$(git log --format=%s)" = first
test -z "$(git status --porcelain)"
cd ..
tar -xf ../archive.tar
cmp tree/deep/two.txt ../src/tree/deep/two.txt
)SH",
                    mountPath_);
  ASSERT_TRUE(out.ok()) << out.Describe() << "\n" << out.out << out.err;

  // Sizes reach the store as the writes are recorded; give them a moment.
  EXPECT_TRUE(WaitUntil([&] { return Node("/docs/a.txt").Size == 11 && Node("/docs/t.txt").Size == 4; }, kHang));
  EXPECT_TRUE(Node("/docs").IsDir);
  EXPECT_TRUE(Node("/docs/sub").IsDir);

  struct Want {
    std::string path;
    std::string contents;
  };
  const std::vector<Want> files = {
      {"/docs/a.txt", "hello\nmore\n"},
      {"/docs/sub/c.txt", "hello\n"},
      {"/docs/empty", ""},
      {"/docs/t.txt", "0123"},
      {"/repo/f", "x\n"},
      {"/tree/one.txt", "one\n"},
      {"/tree/deep/two.txt", std::string(100000, 'z')},
  };
  for (const auto& w : files) {
    SCOPED_TRACE(w.path);
    auto n = Node(w.path);
    EXPECT_FALSE(n.IsDir);
    EXPECT_EQ(n.Size, static_cast<int64_t>(w.contents.size()));
    EXPECT_EQ(n.State, "DIRTY") << "a new or changed file waits for its upload";
    EXPECT_EQ(Blob(n), w.contents);
  }
  for (const char* gone : {"/docs/b.txt", "/docs/rm.txt", "/docs/old"}) EXPECT_TRUE(Gone(gone)) << gone;
  EXPECT_EQ(Blob(Node("/repo/.git/HEAD")).substr(0, 4), "ref:");
  EXPECT_TRUE(Node("/repo/.git/objects").IsDir);

  ASSERT_TRUE(mgr_->Unmount());
  EXPECT_FALSE(OursMounted());
}

TEST_F(MountDrive, UnmountForcesPastProgramsInsideAndMountsAgain) {
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  (void)MountEvents();

  // One open file here, and another process sitting in the drive.
  int fd = ::open((mountPath_ + "/held.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(mountPath_.c_str()) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }

  auto r = mgr_->Unmount();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(OursMounted());
  EXPECT_FALSE(mgr_->Status().Mounted);
  auto events = MountEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "Unified drive unmounted");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fd);

  ASSERT_TRUE(Mounts());
  EXPECT_TRUE(mgr_->Status().Mounted);
  EXPECT_EQ(Slurp(mountPath_ + "/held.txt"), "x");
  ASSERT_TRUE(mgr_->Unmount());
}

TEST_F(MountDrive, ARebuiltManagerReconnectsTheLiveDrive) {
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  ASSERT_TRUE(base::WriteFileAtomic(mountPath_ + "/kept.txt", "still here\n", 0644));
  EXPECT_EQ(runner_->runs.load(), 1);
  (void)MountEvents();

  // As after a daemon restart: the drive stays mounted, its server goes and
  // a new one comes up on the same port.
  mgr_.reset();
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  EXPECT_EQ(runner_->runs.load(), 1) << "no second mount program";
  auto events = MountEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "Reconnected the drive at " + mountPath_);
  EXPECT_TRUE(mgr_->Status().Mounted);

  EXPECT_EQ(Slurp(mountPath_ + "/kept.txt"), "still here\n");
  ASSERT_TRUE(base::WriteFileAtomic(mountPath_ + "/after.txt", "new\n", 0644));
  EXPECT_TRUE(WaitUntil([&] { return Node("/after.txt").Size == 4; }, kHang));
  ASSERT_TRUE(mgr_->Unmount());
}

TEST_F(MountDrive, AWedgedDriveFromAnEarlierDaemonIsReplaced) {
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  const pid_t old = ServingPid(ResolveMountPath(mountPath_));
  ASSERT_GT(old, 0);
  // The earlier daemon's mount program stops answering altogether.
  ASSERT_EQ(::kill(old, SIGSTOP), 0);
  mgr_.reset();

  MountManager::Options o;
  o.runner = runner_;
  o.preferredPort = port_;
  o.livenessLimit = 300ms;
  mgr_ = std::make_unique<MountManager>(ufs_, bus_, mountPath_, o);
  const auto start = std::chrono::steady_clock::now();
  auto r = mgr_->Mount();
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(old, SIGKILL);
  ASSERT_TRUE(r) << r.error().message();
  // The stopped program never answers: a mount that waited on it would
  // not return at all.
  EXPECT_LT(took, kHang) << "nothing may wait on the wedged drive";
  EXPECT_EQ(runner_->runs.load(), 2);
  auto events = MountEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Message, "Mounted unified drive at " + mountPath_);
  const pid_t now = ServingPid(ResolveMountPath(mountPath_));
  EXPECT_GT(now, 0);
  EXPECT_NE(now, old);
  ASSERT_TRUE(base::WriteFileAtomic(mountPath_ + "/fresh.txt", "ok", 0644));
  EXPECT_EQ(Slurp(mountPath_ + "/fresh.txt"), "ok");
  ASSERT_TRUE(mgr_->Unmount());
}

TEST_F(MountDrive, SomeoneElsesVolumeAtThePathIsLeftAlone) {
  ASSERT_TRUE(base::MakeDirs(mountPath_, 0755));
  ASSERT_EQ(::mount("tmpfs", mountPath_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  ASSERT_TRUE(base::WriteFileAtomic(mountPath_ + "/theirs.txt", "theirs", 0644));

  mgr_ = Make();
  auto r = mgr_->Mount();
  ASSERT_FALSE(r);
  const std::string want =
      mountPath_ + " is still in use by another volume; eject it " + macos::Words().inFileManager + " and try again";
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(mgr_->Status().LastError, want);
  EXPECT_EQ(runner_->runs.load(), 0);
  EXPECT_TRUE(mgr_->Unmount());

  auto e = fusemount::FindMount(mountPath_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fs_type, "tmpfs");
  EXPECT_EQ(Slurp(mountPath_ + "/theirs.txt"), "theirs");
  ASSERT_EQ(::umount2(mountPath_.c_str(), 0), 0);
}

TEST_F(MountDrive, StatusWhileTheMountProgramRuns) {
  // The mount program waits at a gate the test opens.
  const std::string wrapper = dir_ + "/slow-mount";
  const std::string started = dir_ + "/started";
  const std::string gate = dir_ + "/gate";
  ASSERT_TRUE(base::WriteFileAtomic(wrapper,
                                    "#!/bin/sh\n: > '" + started + "'\nwhile [ ! -e '" + gate +
                                        "' ]; do sleep 0.02; done\nexec '" + kMountBin + "' \"$@\"\n",
                                    0755));
  cmdrun::SetToolPath(kMountTool, wrapper);

  mgr_ = Make();
  auto first = std::async(std::launch::async, [&] { return mgr_->Mount(); });
  ASSERT_TRUE(WaitUntil([&] { return ::access(started.c_str(), F_OK) == 0; }, kHang));
  auto st = mgr_->Status();
  EXPECT_TRUE(st.Mounting);
  EXPECT_FALSE(st.Mounted);
  auto again = mgr_->Mount();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mount already in progress");

  ASSERT_TRUE(base::WriteFileAtomic(gate, "", 0644));
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().message();
  st = mgr_->Status();
  EXPECT_TRUE(st.Mounted);
  EXPECT_FALSE(st.Mounting);
  ASSERT_TRUE(mgr_->Unmount());
}

// The names that files removed while open hide under are the mount
// program's own. A program can make none of them, anywhere on the drive,
// while the mount program still hides an open file under one. At the next
// mount only the mount program's own leftovers go: names of that space
// stored before it was kept are the user's files, listed and kept.
TEST_F(MountDrive, HiddenNamesAreTheMountProgramsOwn) {
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  const std::string& m = mountPath_;
  ASSERT_EQ(::mkdir((m + "/keep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m + "/dir").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(m + "/plain.txt", "plain", 0644));
  auto listed = [](const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    return names;
  };
  auto err = [](int rc) { return rc == 0 ? 0 : errno; };

  struct Call {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const std::vector<Call> calls = {
      {"open O_CREAT",
       [&](const std::string& p) {
         int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
         return fd < 0 ? errno : ::close(fd);
       }},
      {"open O_CREAT|O_EXCL",
       [&](const std::string& p) {
         int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
         return fd < 0 ? errno : ::close(fd);
       }},
      {"mknod a file", [&](const std::string& p) { return err(::mknod(p.c_str(), S_IFREG | 0644, 0)); }},
      {"mkfifo", [&](const std::string& p) { return err(::mkfifo(p.c_str(), 0644)); }},
      {"mkdir", [&](const std::string& p) { return err(::mkdir(p.c_str(), 0755)); }},
      {"symlink", [&](const std::string& p) { return err(::symlink("plain.txt", p.c_str())); }},
      {"link", [&](const std::string& p) { return err(::link((m + "/plain.txt").c_str(), p.c_str())); }},
      {"rename a file to it", [&](const std::string& p) { return err(::rename((m + "/plain.txt").c_str(), p.c_str())); }},
      {"rename a folder to it", [&](const std::string& p) { return err(::rename((m + "/dir").c_str(), p.c_str())); }},
  };
  for (const char* name : {"/.halvora-silly-00000000000abcde", "/keep/.halvora-silly-00000000000abcdf",
                           "/.halvora-silly-x"}) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.what) + " " + name);
      EXPECT_EQ(call.make(m + name), EINVAL);
      EXPECT_TRUE(Gone(name));
    }
  }
  EXPECT_EQ(Slurp(m + "/plain.txt"), "plain");
  EXPECT_TRUE(Node("/dir").IsDir);

  // A file removed while open still hides under its own name, unlisted,
  // until its last close.
  int fd = ::open((m + "/open.txt").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "held", 4), 4);
  const int64_t inode = Node("/open.txt").Inode;
  const std::string hidden = "/" + fusemount::HiddenName(static_cast<uint64_t>(inode), fusemount::HiddenFor::kRemoved);
  ASSERT_EQ(::unlink((m + "/open.txt").c_str()), 0);
  EXPECT_EQ(Node(hidden).Inode, inode);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf), "held");
  EXPECT_THAT(listed(m), ::testing::Not(::testing::Contains(hidden.substr(1))));
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return Gone(hidden); }, kHang));

  // Stored before the names were kept: two files of the user's under names
  // of that space, and one the mount program hid whose last close it never
  // saw (it ended first).
  ASSERT_TRUE(base::WriteFileAtomic(m + "/mine", "mine", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(m + "/keep/mine", "also mine", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(m + "/left", "left open", 0644));
  ASSERT_TRUE(mgr_->Unmount());
  const std::string mine = "/.halvora-silly-00000000000abcde";
  const std::string alsoMine = "/keep/.halvora-silly-00000000000abcdf";
  const std::string left = "/" + fusemount::HiddenName(static_cast<uint64_t>(Node("/left").Inode));
  ASSERT_TRUE(store_->RenameNode("/mine", mine, db::RootInode, mine.substr(1)));
  ASSERT_TRUE(store_->RenameNode("/keep/mine", alsoMine, Node("/keep").Inode, alsoMine.substr(6)));
  ASSERT_TRUE(store_->RenameNode("/left", left, db::RootInode, left.substr(1)));

  ASSERT_TRUE(Mounts());
  EXPECT_TRUE(WaitUntil([&] { return Gone(left); }, kHang));
  EXPECT_EQ(Slurp(m + mine), "mine");
  EXPECT_EQ(Slurp(m + alsoMine), "also mine");
  EXPECT_THAT(listed(m), ::testing::Contains(mine.substr(1)));
  EXPECT_THAT(listed(m + "/keep"), ::testing::Contains(alsoMine.substr(6)));
  // Moved out of the kept space under a name of the user's choice.
  EXPECT_EQ(::rename((m + mine).c_str(), (m + "/mine").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(Slurp(m + "/mine"), "mine");
  ASSERT_TRUE(mgr_->Unmount());
}

// By hand: bench/drive_mount_copy.sh. Copies a file in and out of the drive
// with cp and prints MB/s beside the same copy on the plain disk.
TEST_F(MountDrive, DISABLED_CopyThroughput) {
  const char* env = std::getenv("HV_BENCH_MIB");
  const int mib = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 256;
  const std::string src = dir_ + "/src.bin";
  {
    std::ofstream f(src, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < mib; ++i) {
      for (size_t j = 0; j + 8 <= chunk.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&chunk[j], &x, 8);
      }
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  mgr_ = Make();
  ASSERT_TRUE(Mounts());

  auto timed = [&](const char* label, const std::string& from, const std::string& to) {
    ::sync();
    cmdrun::Command c;
    c.argv = {"cp", from, to};
    const auto start = std::chrono::steady_clock::now();
    auto out = cmdrun::SystemRunner().Run(c);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(out && out->ok()) << label;
    std::printf("%-22s %8.1f MB/s  (%d MiB in %.2f s)\n", label, mib * 1.048576 / secs, mib, secs);
  };
  auto dropCaches = [] {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
  };
  timed("disk -> disk", src, dir_ + "/disk.bin");
  dropCaches();
  timed("disk -> drive (new)", src, mountPath_ + "/big.bin");
  timed("disk -> drive (over)", src, mountPath_ + "/big.bin");
  dropCaches();
  timed("drive -> disk", mountPath_ + "/big.bin", dir_ + "/back.bin");
  timed("disk -> disk (again)", dir_ + "/disk.bin", dir_ + "/disk2.bin");
  cmdrun::Command cmp;
  cmp.argv = {"cmp", src, dir_ + "/back.bin"};
  auto same = cmdrun::SystemRunner().Run(cmp);
  EXPECT_TRUE(same && same->ok()) << "the copy out differs from the original";
  ASSERT_TRUE(mgr_->Unmount());
}

}  // namespace
}  // namespace halvora::vfs
