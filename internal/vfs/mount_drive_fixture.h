// The drive mounted for real through the mount manager: its NFS server over
// a store in a temporary folder, halvora-mount as the mount program and a
// FUSE mount at a temporary path. Tests that use it need root and /dev/fuse
// and skip themselves without; their target defines HALVORA_MOUNT_BIN.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fusemount/testing/mount_helpers.h"
#include "vfs/mount_manager_fixture.h"

namespace halvora::vfs::testing {

using namespace std::chrono_literals;

#ifdef HALVORA_MOUNT_BIN
constexpr const char* kMountBin = HALVORA_MOUNT_BIN;
#else
constexpr const char* kMountBin = "";
#endif

// Runs commands for real, counting the runs of the mount program.
class CountingRunner : public cmdrun::Runner {
 public:
  base::Result<cmdrun::Output> Run(const cmdrun::Command& cmd, std::stop_token stop) override {
    if (!cmd.argv.empty() && cmd.argv[0] == cmdrun::ToolPath(kMountTool)) ++runs;
    return real_.Run(cmd, stop);
  }
  base::Status Start(const cmdrun::Command& cmd) override { return real_.Start(cmd); }
  std::atomic<int> runs{0};

 private:
  cmdrun::SystemRunner real_;
};

using fusemount::testing::ServingPid;
using fusemount::testing::WaitUntil;

inline std::string Slurp(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : std::string("<unreadable: ") + path + ">";
}

class MountDrive : public MountDriveTest {
 protected:
  void SetUp() override {
    if (*kMountBin == 0) GTEST_SKIP() << "halvora-mount is not part of this build";
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "mounting the drive needs root and /dev/fuse; skipped";
    }
    MountDriveTest::SetUp();
    cmdrun::SetToolPath(kMountTool, kMountBin);
    runner_ = std::make_shared<CountingRunner>();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    mgr_.reset();
    // Whatever a failed test left behind must not outlive it.
    (void)ForceUnmount(mountPath_);
    (void)KillOrphanNFSServers(mountPath_);
    cmdrun::ResetToolPaths();
    MountDriveTest::TearDown();
  }

  std::unique_ptr<MountManager> Make() {
    MountManager::Options o;
    o.runner = runner_;
    o.preferredPort = port_;
    return std::make_unique<MountManager>(ufs_, bus_, mountPath_, o);
  }
  // mgr_'s mount, with its reason when it fails.
  ::testing::AssertionResult Mounts() {
    auto r = mgr_->Mount();
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mount failed: " << r.error().message();
  }

  // Runs a shell script with the mounted drive as its working folder.
  cmdrun::Output Script(const std::string& body, const std::string& cwd) {
    const std::string file = dir_ + "/script.sh";
    EXPECT_TRUE(base::WriteFileAtomic(file, "set -eu\n" + body, 0755));
    cmdrun::Command c;
    c.argv = {"/bin/sh", file};
    c.dir = cwd;
    c.env = {"HOME=" + dir_, "GIT_CONFIG_NOSYSTEM=1"};
    c.timeout = 60s;
    auto out = cmdrun::SystemRunner().Run(c);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : cmdrun::Output{};
  }

  db::Node Node(const std::string& path) {
    auto n = store_->GetNodeByPath(path);
    EXPECT_TRUE(n) << path << ": " << n.error().message();
    return n ? *n : db::Node{};
  }
  bool Gone(const std::string& path) { return !store_->GetNodeByPath(path).has_value(); }
  std::string Blob(const db::Node& n) {
    return Slurp(n.LocalBlob.empty() ? store_->BlobPathForInode(n.Inode) : n.LocalBlob);
  }

  bool OursMounted() {
    auto e = fusemount::FindMount(ResolveMountPath(mountPath_));
    return e && IsOurMount(*e);
  }

  std::shared_ptr<CountingRunner> runner_;
  std::unique_ptr<MountManager> mgr_;
};

}  // namespace halvora::vfs::testing
