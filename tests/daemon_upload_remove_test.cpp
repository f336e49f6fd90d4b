// A file removed from the mounted drive while the daemon uploads it: the
// remove answers at once instead of waiting for the transfer, logs no
// failure, and the upload, finding the file gone, leaves no cloud copy
// that no file names (the simulated cloud slowed down so the upload is
// still under way when `rm` runs).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

TEST(DaemonUploadRemove, RemoveDuringUploadAnswersAtOnceAndLeavesNoCloudCopy) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  RunningDaemon d("hv-upload-remove-");
  // 64 KiB a second: the file below takes about five seconds to upload.
  ASSERT_TRUE(d.Start({{"HV_SIM_UPLOAD_BPS", std::to_string(64 << 10)}}));
  ASSERT_TRUE(d.KeepFilesLocal());
  ASSERT_TRUE(Eventually([&] { return d.Mounted(); })) << d.Mount().dump() << "\n" << d.Log();
  const std::string cloud = d.cache_ + "/simulated-cloud";

  const std::string path = d.mount_ + "/draft.bin";
  std::ofstream(path, std::ios::binary) << std::string(320 << 10, 'd');
  ASSERT_TRUE(fs::exists(path));
  // The pass that follows the write picks it up on its own.
  ASSERT_TRUE(Eventually([&] { return CloudFiles(cloud, ".upload-") == 1; }, 30s))
      << "the upload never started\n" << d.Log();

  auto started = std::chrono::steady_clock::now();
  auto rm = cmdrun::SystemRunner().Run({.argv = {"rm", path}, .timeout = 60s});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(rm && rm->ok()) << (rm ? rm->err : rm.error().message());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(CloudFiles(cloud, ".upload-"), 1) << "the upload ended before the remove: the test proves nothing";
  EXPECT_LT(took, 2.0) << "rm waited for the upload";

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

}  // namespace
}  // namespace halvora::testing
