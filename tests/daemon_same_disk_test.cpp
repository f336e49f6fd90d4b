// The daemon on the simulated cloud, whose folder lies in the cache folder
// on the disk of the home: moving a file there gives the disk nothing back.
// With the disk short of space, automatic offload on and stale files in
// Downloads, neither the eviction loop, the automatic offload nor an
// Autopilot rule moves anything; the API says why; the user's own offload
// and eviction still go. The offload counts nothing as freed (the file's
// bytes only went to another folder of the disk); the eviction counts the
// local copy it removed, which the disk does get back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWhy = "the simulated cloud is on this disk; moving files there frees nothing";

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SameDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  }

  // A file in Downloads nobody touched for a year.
  std::string OldDownload(const std::string& name, size_t size) {
    std::string path = d_.home_ + "/Downloads/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, std::string(size, 'd'), 0644));
    const time_t longAgo = ::time(nullptr) - 365 * 86400;
    struct timespec ts[2] = {{longAgo, 0}, {longAgo, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    return path;
  }

  json Node(const std::string& name) {
    json listing = d_.Call("GET", "/api/files?path=%2F").json;
    for (const auto& n : listing.value("nodes", json::array()))
      if (n.value("name", "") == name) return n;
    return json();
  }

  std::string Activity() { return d_.Call("GET", "/api/activity").body; }

  RunningDaemon d_{"hv-samedisk-"};
};

TEST_F(SameDisk, NothingMovesByItselfAndTheUserCanStillMoveFiles) {
  ASSERT_TRUE(base::MakeDirs(d_.home_ + "/Downloads", 0755));
  const std::string big = OldDownload("old-big.bin", 3 << 20);
  const std::string small = OldDownload("old-small.bin", 2 << 20);

  // First run: a file of the drive synced, then every condition for moving
  // files by itself set and saved.
  ASSERT_TRUE(d_.Start({{"HV_AUTOMOUNT_PERIOD_MS", "200"}}));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  const double freePercent = d_.Status()["disk"].value("free_percent", 100.0);
  if (freePercent >= 94) GTEST_SKIP() << "the disk is too empty to be short of space at any setting";
  ASSERT_EQ(d_.Call("PUT", "/api/settings", R"({"debounce_seconds": 0, "min_free_disk_percent": 1})").status, 200);
  {
    const std::string data(2 << 20, 'k');
    int fd = ::open((d_.mount_ + "/kept.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  ASSERT_TRUE(Eventually([&] { return Activity().find("Synced kept.bin to cloud") != std::string::npos; }, 30s))
      << d_.Log();
  ASSERT_EQ(d_.Call("PUT", "/api/settings",
                    R"({"min_free_disk_percent": 94, "auto_offload_mac_folders": true, "stale_days": 1,
                        "min_offload_size_mb": 1})")
                .status,
            200);
  ASSERT_TRUE(d_.Stop().has_value());

  // Second run: short of space from its start, so its start-up look at the
  // disk wakes the eviction loop, which says once why it stands still.
  ASSERT_TRUE(d_.Start({{"HV_AUTOMOUNT_PERIOD_MS", "200"}}));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  const std::string said = std::string("Automatic eviction and offload are off: ") + kWhy;
  // Not fatal: where the loop moved files instead, the checks below say what.
  EXPECT_TRUE(Eventually([&] { return Count(d_.Log(), said) > 0; }, 60s)) << d_.Log();

  EXPECT_EQ(d_.Status()["auto_moves_off"], kWhy);
  EXPECT_EQ(Node("kept.bin").value("state", ""), "SYNCED");
  EXPECT_TRUE(IsRegular(big));
  EXPECT_TRUE(IsRegular(small));
  EXPECT_EQ(Activity().find("Evicted"), std::string::npos);
  EXPECT_EQ(Activity().find("Offloaded"), std::string::npos);

  // Autopilot's moving rules stand still too, with the reason as the note.
  Reply rules = d_.Call("POST", "/api/autopilot", R"({"downloads": {"enabled": true, "days": 30}})");
  ASSERT_EQ(rules.status, 200) << rules.body;
  EXPECT_EQ(rules.json["auto_moves_off"], kWhy);
  EXPECT_EQ(rules.json["preview"]["downloads"]["count"], 2) << rules.body;
  Reply ran = d_.Call("POST", "/api/autopilot/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ran.json["last_note"], std::string("Skipped moving files: ") + kWhy + ".");
  EXPECT_EQ(ran.json["last_moved"], 0);
  EXPECT_TRUE(IsRegular(big));

  // The user asks: the largest download goes behind its link, and the
  // drive's file gives up its local copy.
  Reply started = d_.Call("POST", "/api/mac/offload", R"({"max_files": 1})");
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(Eventually(
      [&] {
        json s = d_.Call("GET", "/api/mac/offload/status").json;
        return s.is_object() && s.value("active", true) == false;
      },
      60s));
  EXPECT_TRUE(IsLink(big)) << Activity();
  EXPECT_TRUE(IsRegular(small));
  const int64_t inode = Node("kept.bin").value("inode", int64_t{0});
  ASSERT_NE(inode, 0);
  Reply evicted = d_.Call("POST", "/api/files/" + std::to_string(inode) + "/evict");
  ASSERT_EQ(evicted.status, 200) << evicted.body;
  EXPECT_EQ(evicted.json["state"], "CLOUD_ONLY");

  const int64_t keptSize = Node("kept.bin").value("size", int64_t{0});
  ASSERT_GT(keptSize, 0);
  json freed = d_.Call("GET", "/api/insights").json["freed_by_day"];
  int64_t freedBytes = 0;
  for (const json& day : freed) freedBytes += day.value("bytes", int64_t{0});
  EXPECT_EQ(freedBytes, keptSize) << freed.dump();
  EXPECT_NE(Activity().find(std::string("Offloaded ") + big + " to cloud (" + kWhy), std::string::npos) << Activity();

  EXPECT_EQ(Count(d_.Log(), said), 1) << "the reason is said once, not at every turn";
}

}  // namespace
}  // namespace halvora::testing
