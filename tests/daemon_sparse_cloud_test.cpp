// Files given a large size and little or no data (truncate on the mounted
// drive, a size set over NFS), against the real daemon and the simulated
// cloud in its cache folder. Their copies keep the holes, in the cloud and
// back in the blob cache; a file the cloud has no room for waits with one
// activity row that says so; and a stop ends an upload under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "running_daemon.h"

// Named, as the daemon tests compile together: its helpers hide theirs.
namespace halvora::testing::sparse_cloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;

int64_t FreeBytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// The bytes the files below dir take on disk, and their count.
struct Taken {
  int64_t allocated = 0;
  int files = 0;
};
Taken TakenBelow(const std::string& dir, const std::string& prefix = "") {
  Taken t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    t.allocated += static_cast<int64_t>(st.st_blocks) * 512;
    ++t.files;
  }
  return t;
}

// The one file of the simulated cloud whose name starts with prefix, or "".
std::string CloudFile(const std::string& cloud, const std::string& prefix) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cloud, ec)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    if (!found.empty()) return "<more than one>";
    found = e.path().string();
  }
  return found;
}

class SparseCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
    ASSERT_TRUE(d_.Start());
    ASSERT_TRUE(d_.KeepFilesLocal());
    ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();
    cloud_ = d_.cache_ + "/simulated-cloud";
  }
  void TearDown() override { (void)d_.Stop(); }

  // `truncate -s size` on the mounted drive.
  void Truncate(const std::string& name, int64_t size) {
    auto r = cmdrun::SystemRunner().Run(
        {.argv = {"truncate", "-s", std::to_string(size), d_.mount_ + "/" + name}, .timeout = 60s});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  }

  json Node(const std::string& name) {
    const json listing = d_.Call("GET", "/api/files?path=/").json;
    for (const auto& n : listing["nodes"]) {
      if (n["name"] == name) return n;
    }
    return nullptr;
  }

  // Activity rows whose message mentions text.
  int Rows(const std::string& text) {
    int n = 0;
    const json rows = d_.Call("GET", "/api/activity").json;
    for (const auto& e : rows) {
      if (e.value("message", "").find(text) != std::string::npos) ++n;
    }
    return n;
  }

  RunningDaemon d_{"hv-sparse-"};
  std::string cloud_;
};

// A gigabyte of hole with a few bytes in its middle goes to the cloud and
// comes back into the blob cache taking about what its data takes, and
// reads back the same; before, each copy wrote the hole out in full.
TEST_F(SparseCloud, HolesStayHolesInTheCloudAndBackInTheCache) {
  ASSERT_NO_FATAL_FAILURE(Truncate("sparse.img", kGiB));
  {
    int fd = ::open((d_.mount_ + "/sparse.img").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, kGiB / 2), 6);
    ASSERT_EQ(::close(fd), 0);
  }
  // A file the mount still holds open is passed over; it goes once let go.
  json node;
  ASSERT_TRUE(Eventually([&] {
    (void)d_.Call("POST", "/api/actions/sync");
    node = Node("sparse.img");
    return node.is_object() && node["state"] == "SYNCED";
  })) << node.dump() << "\n" << d_.Log();

  const std::string copy = CloudFile(cloud_, "sim-file-");
  ASSERT_FALSE(copy.empty());
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
  EXPECT_EQ(st.st_size, kGiB);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 8 * kMiB) << "the cloud's copy wrote the hole out";

  // Evicted, then read at its middle through the mount: fetched whole,
  // checked, and sparse again in the cache.
  const std::string inode = std::to_string(node["inode"].get<int64_t>());
  Reply ev = d_.Call("POST", "/api/files/" + inode + "/evict");
  ASSERT_EQ(ev.status, 200) << ev.body;
  ASSERT_EQ(ev.json["state"], "CLOUD_ONLY") << ev.body;
  ASSERT_EQ(TakenBelow(d_.cache_ + "/blobs").files, 0);
  {
    int fd = ::open((d_.mount_ + "/sparse.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char got[8] = {};
    EXPECT_EQ(::pread(fd, got, 8, kGiB / 2 - 1), 8);
    EXPECT_EQ(std::string(got, 8), std::string("\0middle\0", 8));
    ::close(fd);
  }
  EXPECT_EQ(Node("sparse.img")["state"], "SYNCED");
  const Taken blobs = TakenBelow(d_.cache_ + "/blobs");
  EXPECT_EQ(blobs.files, 1);
  EXPECT_LT(blobs.allocated, 8 * kMiB) << "the fetch wrote the hole out";
}

// Sizes the simulated cloud has no room for: a terabyte where its disk has
// less free (the size a fuzzer gave), and more than its quota. Neither
// writes a byte there; each file stays waiting, named in one activity row
// that says why, however many passes try it again.
TEST_F(SparseCloud, AFileTheCloudHasNoRoomForWaitsWithOneRow) {
  struct Case {
    const char* name;
    int64_t size;
  };
  std::vector<Case> cases = {{"past-quota.img", 4 * kTiB}};
  if (FreeBytes(cloud_) < kTiB) cases.push_back({"past-disk.img", kTiB});
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(Truncate(c.name, c.size));
  const int64_t before = TakenBelow(cloud_).allocated;

  // A file the mount still holds open is passed over: the passes that
  // count begin once each file has been tried.
  ASSERT_TRUE(Eventually([&] {
    (void)d_.Call("POST", "/api/actions/sync");
    for (const Case& c : cases)
      if (Rows(std::string("Upload of ") + c.name + " waits for room") == 0) return false;
    return true;
  })) << d_.Call("GET", "/api/activity").body << "\n" << d_.Log();
  for (int pass = 0; pass < 3; ++pass) {
    Reply sync = d_.Call("POST", "/api/actions/sync");
    EXPECT_EQ(sync.status, 502) << sync.body;
    EXPECT_NE(sync.body.find("no room in the simulated cloud"), std::string::npos) << sync.body;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Node(c.name)["state"], "DIRTY");
    EXPECT_EQ(Rows(std::string("Upload of ") + c.name + " waits for room: no room in the simulated cloud"), 1)
        << d_.Call("GET", "/api/activity").body;
  }
  EXPECT_EQ(Rows("Upload failed"), 0) << d_.Call("GET", "/api/activity").body;
  EXPECT_EQ(TakenBelow(cloud_, ".upload-").files, 0);
  EXPECT_EQ(TakenBelow(cloud_, "sim-file-").files, 0);
  EXPECT_LT(TakenBelow(cloud_).allocated - before, kMiB);

  // Once it fits, it goes.
  ASSERT_NO_FATAL_FAILURE(Truncate(cases[0].name, kMiB));
  EXPECT_TRUE(Eventually([&] {
    (void)d_.Call("POST", "/api/actions/sync");
    return Node(cases[0].name)["state"] == "SYNCED";
  })) << d_.Log();
}

// A stop while a large file is on its way to the cloud ends the upload
// and the daemon within the stop's limits, leaving no copy behind; the
// file is still waiting when the daemon comes back.
TEST_F(SparseCloud, AStopEndsAnUploadUnderWay) {
  // Long enough that its copy cannot end within the stop's limits (the
  // digest alone reads every byte), short of the disk's free room.
  const int64_t size = std::min<int64_t>(64 * kGiB, FreeBytes(cloud_) / 4 * 3) / kGiB * kGiB;
  if (size < 16 * kGiB) GTEST_SKIP() << "the disk has too little room for a file that takes long to copy";
  ASSERT_EQ(d_.Call("PUT", "/api/settings", R"({"debounce_seconds": 0})").status, 200);
  ASSERT_NO_FATAL_FAILURE(Truncate("large.img", size));
  ASSERT_TRUE(Eventually([&] { return !CloudFile(cloud_, ".upload-").empty(); }, 60s))
      << "the upload never started\n" << d_.Log();

  const auto asked = std::chrono::steady_clock::now();
  std::optional<int> status = d_.Stop();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(status, 0) << d_.Log();
  // The server's own shutdown limit is 5 s. The bound is far above it, so
  // a busy machine passes, and far below the minutes the copy of this many
  // bytes takes, so a stop that waited for it fails.
  EXPECT_LT(took, 60s) << "the stop waited for the copy\n" << d_.Log();
  EXPECT_EQ(CloudFile(cloud_, ".upload-"), "");
  EXPECT_EQ(CloudFile(cloud_, "sim-file-"), "");

  ASSERT_TRUE(d_.Start());
  EXPECT_EQ(Node("large.img")["state"], "DIRTY");
}

}  // namespace
}  // namespace halvora::testing::sparse_cloud
