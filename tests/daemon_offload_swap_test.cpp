// The offload batch of the real daemon while another program keeps swapping
// the files it offloads for links to a file only root may read, and back.
// Whatever moment the swap hits (before the file is opened, during its
// upload, before the link goes in), what reaches the drive and the cloud is
// the user's own bytes, never the root-only file's, and every file ends
// either as it was or behind the daemon's link to the same bytes. Run with
// the daemon as the home's user, and as root over root's own home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "home_files.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFiles = 6;




class OffloadSwapRace : public ::testing::TestWithParam<Identity> {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
    auto v = base::MakeTempDir("hv-root-only-");
    ASSERT_TRUE(v);
    secretDir_ = *v;
    ASSERT_EQ(::chmod(secretDir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!secretDir_.empty()) (void)base::RemoveAll(secretDir_);
  }

  RunningDaemon d_{"hv-offload-swap-"};
  std::string secretDir_;
};

TEST_P(OffloadSwapRace, SwappedSourcesNeverSendTheFileTheLinkLeadsTo) {
  constexpr uid_t kUser = 65534;
  const std::string downloads = d_.home_ + "/Downloads";
  ASSERT_TRUE(base::MakeDirs(downloads, 0755));
  std::vector<std::string> paths, data;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(downloads + "/file" + std::to_string(i) + ".bin");
    data.push_back(Contents(6 * kMiB + i, static_cast<char>('a' + i)));
    ASSERT_TRUE(base::WriteFileAtomic(paths.back(), data.back(), 0644));
  }
  // Root's file, as large as the user's, so a copy of it would fit anywhere
  // theirs does.
  const std::string secret = secretDir_ + "/secret.bin";
  const std::string secretData = Contents(6 * kMiB, 'S');
  ASSERT_TRUE(base::WriteFileAtomic(secret, secretData, 0600));

  if (GetParam().daemonAsUser) {
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0 || (fuse.st_mode & 0006) != 0006) {
      GTEST_SKIP() << "/dev/fuse is not open to other users here, so a user's daemon cannot mount";
    }
    RunningDaemon::ChownTree(d_.home_, kUser, kUser);
    d_.RunAs(kUser, kUser);
  }

  // Slowed down so the swaps meet uploads in flight.
  ASSERT_TRUE(d_.Start({{"HV_SIM_UPLOAD_BPS", std::to_string(16 * kMiB)}}));
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();
  Reply scan = d_.Call("GET", "/api/mac/scan");
  ASSERT_EQ(scan.status, 200);
  ASSERT_EQ(scan.json["total_count"], kFiles) << scan.body;

  Reply started = d_.Call("POST", "/api/mac/offload", "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  std::atomic<bool> batchDone{false};
  std::atomic<int> swaps{0};
  const std::string mountPrefix = d_.mount_ + "/";
  // Each round puts a link to the root-only file in the place of every
  // other file the daemon has not replaced by its own link yet, lets it
  // stand for a moment, and puts the files back: whichever step of an
  // offload meets a swapped file, about half of them do. The files left
  // alone show the batch going on past the refused ones.
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested() && !batchDone.load()) {
      std::vector<std::string> swapped;
      for (size_t i = 0; i < paths.size(); i += 2) {
        const std::string& p = paths[i];
        if (ReadLink(p).starts_with(mountPrefix)) continue;
        if (::rename(p.c_str(), (p + ".kept").c_str()) != 0) continue;
        (void)::symlink(secret.c_str(), p.c_str());
        swapped.push_back(p);
      }
      std::this_thread::sleep_for(1ms);
      for (const std::string& p : swapped) {
        // Back without replacing anything but our own link: the daemon may
        // have one of its links there for a moment, which it takes back.
        for (;;) {
          if (ReadLink(p) == secret) (void)::unlink(p.c_str());
          if (::renameat2(AT_FDCWD, (p + ".kept").c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) break;
          if (errno != EEXIST || stop.stop_requested()) break;
          std::this_thread::yield();
        }
        ++swaps;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  json done;
  ASSERT_TRUE(Eventually(
      [&] {
        done = d_.Call("GET", "/api/mac/offload/status").json;
        return done.is_object() && done.value("active", true) == false;
      },
      300s))
      << d_.Log();
  batchDone = true;
  swapper.request_stop();
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  RecordProperty("batch", done.dump());

  // Nothing the daemon keeps (the drive's blobs, the sandbox cloud and its
  // trash) holds the root-only bytes.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(d_.cache_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->file_size() != secretData.size()) continue;
    EXPECT_NE(ReadAll(it->path().string()), secretData) << it->path() << " holds the root-only file";
  }
  EXPECT_EQ(ReadAll(secret), secretData);

  // Every file is the user's as it was, or the daemon's link to its bytes.
  int offloaded = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(paths[i]);
    struct stat st {};
    ASSERT_EQ(::lstat(paths[i].c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) {
      ASSERT_TRUE(ReadLink(paths[i]).starts_with(mountPrefix)) << ReadLink(paths[i]);
      ++offloaded;
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_TRUE(ReadAll(paths[i]) == data[i]) << "the bytes at the path changed";
  }
  EXPECT_EQ(done.value("offloaded", -1), offloaded) << done.dump() << "\n" << d_.Log();
  EXPECT_GE(offloaded, kFiles / 2) << done.dump();
}

INSTANTIATE_TEST_SUITE_P(Daemon, OffloadSwapRace,
                         ::testing::Values(Identity{"RootOverRootsHome", false}, Identity{"AsTheUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora::testing
