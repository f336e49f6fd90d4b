// A drive for the mount manager's tests: a real store in a fresh cache
// directory, the simulated cloud, the unified filesystem, the event bus with
// one subscription, and a free loopback port to serve the drive on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "vfs/mount_manager.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs::testing {

// A port nothing listens on right now.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class MountDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-mountmgr-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    config::Config cfg = config::DefaultConfig();
    cfg.CacheDir = dir_ + "/cache";
    cfg.BlockSpotlight = false;
    cfg.BlockQuickLook = false;
    ASSERT_TRUE(cfg.EnsureDirs());
    live_ = std::make_shared<config::Live>(cfg);
    auto s = db::Open(cfg.DBPath(), cfg.BlobsDir());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<db::Store>(std::move(*s));
    cloud_ = std::make_shared<gdrive::SimulatedProvider>(cfg.SimulatedCloudDir(), gdrive::kSimulatedQuota);
    bus_ = std::make_shared<events::Bus>();
    sub_ = bus_->Subscribe();
    ufs_ = std::make_shared<UnifiedFS>(store_, live_, bus_, [this] { return cloud_; });
    mountPath_ = dir_ + "/Halvora";
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    bus_->Unsubscribe(sub_);
    ufs_.reset();
    store_.reset();
    (void)base::RemoveAll(dir_);
  }

  // The "mount" events published so far.
  std::vector<events::Event> MountEvents() {
    std::vector<events::Event> out;
    while (auto e = sub_->TryReceive()) {
      if (e->Type == "mount") out.push_back(std::move(*e));
    }
    return out;
  }

  std::string dir_;
  std::string mountPath_;
  int port_ = 0;
  std::shared_ptr<config::Live> live_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<gdrive::SimulatedProvider> cloud_;
  std::shared_ptr<events::Bus> bus_;
  events::Subscription sub_;
  std::shared_ptr<UnifiedFS> ufs_;
};

}  // namespace halvora::vfs::testing
