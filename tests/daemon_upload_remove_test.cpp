// The upload pass beside programs using the mounted drive. A file removed
// while the daemon uploads it: the remove answers at once instead of
// waiting for the transfer, logs no failure, and the upload, finding the
// file gone, leaves no cloud copy that no file names (the simulated cloud
// slowed down so the upload is still under way when `rm` runs). And the
// pass, which gives way to a program keeping the drive busy, still sends
// every waiting file while that program runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cmdrun/runner.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Files in the simulated cloud's folder whose names start with prefix (the
// trash not included).
int CloudFiles(const std::string& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

// Starts the daemon with the simulated cloud slowed to 32 KiB a second and
// writes draft.bin (320 KiB) to the drive: it takes about ten seconds to
// upload, long enough that even a busy machine acts on it while it is on
// its way. Returns once its upload has begun.
void StartDraftsUpload(RunningDaemon& d) {
  ASSERT_TRUE(d.Start({{"HV_SIM_UPLOAD_BPS", std::to_string(32 << 10)}}));
  ASSERT_TRUE(d.KeepFilesLocal());
  ASSERT_TRUE(Eventually([&] { return d.Mounted(); })) << d.Mount().dump() << "\n" << d.Log();
  const std::string path = d.mount_ + "/draft.bin";
  std::ofstream(path, std::ios::binary) << std::string(320 << 10, 'd');
  ASSERT_TRUE(fs::exists(path));
  // The pass that follows the write picks it up on its own.
  ASSERT_TRUE(Eventually([&] { return CloudFiles(d.cache_ + "/simulated-cloud", ".upload-") == 1; }, 30s))
      << "the upload never started\n" << d.Log();
}

TEST(DaemonUploadRemove, RemoveDuringUploadAnswersAtOnceAndLeavesNoCloudCopy) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  RunningDaemon d("hv-upload-remove-");
  ASSERT_NO_FATAL_FAILURE(StartDraftsUpload(d));
  const std::string cloud = d.cache_ + "/simulated-cloud";
  const std::string path = d.mount_ + "/draft.bin";

  // The upload is still on its way when rm returns: rm did not wait for it.
  auto rm = cmdrun::SystemRunner().Run({.argv = {"rm", path}, .timeout = 60s});
  ASSERT_TRUE(rm && rm->ok()) << (rm ? rm->err : rm.error().message());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(CloudFiles(cloud, ".upload-"), 1) << "rm waited for the upload";

  // Once the upload is over, the cloud holds no file of it: what it made
  // went to the trash.
  ASSERT_TRUE(Eventually([&] { return CloudFiles(cloud, ".upload-") == 0; }, 30s)) << d.Log();
  ASSERT_TRUE(Eventually([&] { return CloudFiles(cloud, "sim-file-") == 0; }, 10s))
      << "a cloud copy that no file names\n" << d.Log();
  EXPECT_EQ(d.Log().find("busy"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find("Upload failed"), std::string::npos) << d.Log();
  // The removed file is kept in Recently Deleted, from its local copy.
  Reply deleted = d.Call("GET", "/api/deleted");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(deleted.body.find("draft.bin"), std::string::npos) << deleted.body;
  ASSERT_TRUE(d.Stop().has_value());
}

// A daemon killed while it uploads leaves its half-written copy in the
// simulated cloud; the next one clears it away and sends the file whole.
TEST(DaemonUploadRemove, AnUploadCutShortByKill9LeavesNothingBehind) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  RunningDaemon d("hv-upload-kill-");
  ASSERT_NO_FATAL_FAILURE(StartDraftsUpload(d));
  const std::string cloud = d.cache_ + "/simulated-cloud";
  d.Kill();
  ASSERT_EQ(CloudFiles(cloud, ".upload-"), 1);

  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(Eventually([&] { return CloudFiles(cloud, ".upload-") == 0 && CloudFiles(cloud, "sim-file-") == 1; }, 60s))
      << CloudFiles(cloud, ".upload-") << " upload copies, " << CloudFiles(cloud, "sim-file-") << " files\n" << d.Log();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cloud, ec))
    if (e.path().filename().string().starts_with("sim-file-")) EXPECT_EQ(e.file_size(), 320u << 10);
  ASSERT_TRUE(d.Stop().has_value());
}

TEST(DaemonUploadRemove, FilesStillReachTheCloudWhileAProgramKeepsTheDriveBusy) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  RunningDaemon d("hv-upload-busy-");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.KeepFilesLocal());
  // The program's writes keep the writes-settled nudge from firing, so the
  // files go with the loop's timed passes: the first one after they are no
  // longer counted as in use, with a debounce shorter than that.
  Reply settings = d.Call("PUT", "/api/settings", R"({"debounce_seconds": 1})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  ASSERT_TRUE(Eventually([&] { return d.Mounted(); })) << d.Mount().dump() << "\n" << d.Log();
  const std::string cloud = d.cache_ + "/simulated-cloud";

  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(d.mount_ + "/waiting-" + std::to_string(i) + ".txt") << "file " << i;
  }
  // A program writing into one file with no pause, every write a call the
  // daemon answers: the drive is never quiet while it runs.
  std::atomic<long> writes{0};
  std::jthread program([&](std::stop_token stop) {
    int fd = ::open((d.mount_ + "/busy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const std::string line(100, 'x');
    for (off_t off = 0; !stop.stop_requested(); off = (off + 100) % (1 << 20)) {
      if (::pwrite(fd, line.data(), line.size(), off) != static_cast<ssize_t>(line.size())) break;
      ++writes;
    }
    ::close(fd);
  });

  ASSERT_TRUE(Eventually([&] { return CloudFiles(cloud, "sim-file-") >= kFiles; }, 60s))
      << CloudFiles(cloud, "sim-file-") << " of " << kFiles << " files in the cloud\n" << d.Log();
  // The program was still at work all along: its writes kept coming.
  const long before = writes;
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(writes.load(), before) << "the busy program had stopped: the test proves nothing";
  program.request_stop();
  program.join();
  ASSERT_TRUE(d.Stop().has_value());
}

}  // namespace
}  // namespace halvora::testing
