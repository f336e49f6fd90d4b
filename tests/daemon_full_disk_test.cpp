// The drive on a full disk, against the real daemon whose cache folder is a
// small tmpfs: a write through the mount that meets the full disk tells the
// writer ENOSPC and leaves a file whose recorded size is its real size, so
// the upload, the eviction and the fetch that follow give back exactly the
// bytes the file holds; a fetch that meets the full disk tells the reader
// ENOSPC, not EIO. On a disk full to the last byte, removing a file the
// cloud holds gives its space back, and removing one whose only copy is
// local keeps it in Recently Deleted and says why no space came back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// Fills the file system at dir up to `leave` free bytes.
bool Fill(const std::string& file, uint64_t free, uint64_t leave) {
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string chunk(kMiB, 'f');
  uint64_t want = free > leave ? free - leave : 0;
  while (want > 0) {
    size_t n = std::min<uint64_t>(want, chunk.size());
    ssize_t w = ::write(fd, chunk.data(), n);
    if (w <= 0) break;
    want -= static_cast<uint64_t>(w);
  }
  ::close(fd);
  return true;
}

// The whole file read through the mount, or the errno of the failure.
std::pair<std::string, int> ReadWholeOrErrno(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", errno};
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {out, e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {out, 0};
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
    ASSERT_TRUE(base::MakeDirs(d_.cache_, 0700));
    ASSERT_EQ(::mount("tmpfs", d_.cache_.c_str(), "tmpfs", 0, "size=24m,mode=0700"), 0) << strerror(errno);
    tmpfs_ = true;
  }
  void TearDown() override {
    (void)d_.Stop();
    if (tmpfs_) (void)::umount2(d_.cache_.c_str(), MNT_DETACH);
  }

  // How many activity entries mention text.
  int Logged(const std::string& text) {
    Reply a = d_.Call("GET", "/api/activity");
    int n = 0;
    for (size_t at = a.body.find(text); at != std::string::npos; at = a.body.find(text, at + 1)) ++n;
    return n;
  }

  RunningDaemon d_{"hv-fulldisk-"};
  bool tmpfs_ = false;
};

TEST_F(FullDisk, AWriteThatMeetsAFullDiskKeepsTheFileWhole) {
  ASSERT_TRUE(d_.Start({{"HV_AUTOMOUNT_PERIOD_MS", "200"}}));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  ASSERT_EQ(d_.Call("PUT", "/api/settings", R"({"debounce_seconds": 0})").status, 200);

  const std::string filler = d_.cache_ + "/filler";
  ASSERT_TRUE(Fill(filler, FreeBytes(d_.cache_), 3 * kMiB));
  const std::string file = d_.mount_ + "/big.bin";
  const std::string data = Pattern(8 * kMiB);
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  size_t acked = 0;
  int failure = 0;
  while (acked < data.size()) {
    ssize_t n = ::write(fd, data.data() + acked, std::min(kMiB, data.size() - acked));
    if (n < 0) {
      failure = errno;
      break;
    }
    acked += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;
  EXPECT_EQ(failure, ENOSPC) << strerror(failure) << " after " << acked << " bytes";

  // Room again: the file is uploaded, then evicted, then fetched back.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return Logged("Synced big.bin to cloud") > 0; }, 30s)) << d_.Log();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << strerror(errno);
  const size_t size = static_cast<size_t>(st.st_size);
  EXPECT_GE(size, acked) << "acknowledged bytes went missing";
  ASSERT_LE(size, data.size());

  // The sandbox cloud shares the disk, so nothing is evicted by itself:
  // the user's own eviction drops the local copy.
  int64_t inode = 0;
  Reply listing = d_.Call("GET", "/api/files?path=/");
  for (const auto& n : listing.json["nodes"])
    if (n["name"] == "big.bin") inode = n["inode"];
  ASSERT_NE(inode, 0) << listing.status << " " << listing.body;
  const std::string evict = "/api/files/" + std::to_string(inode) + "/evict";
  ASSERT_EQ(d_.Call("POST", evict).status, 200) << d_.Log();
  ASSERT_EQ(Logged("Evicted big.bin"), 1) << d_.Log();
  auto [back, err] = ReadWholeOrErrno(file);
  ASSERT_EQ(err, 0) << strerror(err) << "\n" << d_.Log();
  EXPECT_EQ(back.size(), size);
  EXPECT_TRUE(back == data.substr(0, size)) << "the fetched file differs from what was written";

  // Evicted again with the disk full: the fetch cannot land, and the
  // reader hears why.
  // The drive may hold the file open for a moment after the read, and
  // refuses the eviction until it lets go: ask until it goes.
  ASSERT_TRUE(Eventually([&] { return d_.Call("POST", evict).status == 200; }, 40s)) << d_.Log();
  ASSERT_EQ(Logged("Evicted big.bin"), 2) << d_.Log();
  ASSERT_TRUE(Fill(filler, FreeBytes(d_.cache_), 64 * 1024));
  auto [none, fetchErr] = ReadWholeOrErrno(file);
  EXPECT_EQ(fetchErr, ENOSPC) << strerror(fetchErr) << "\n" << d_.Log();
  ::unlink(filler.c_str());
}

TEST_F(FullDisk, RemovingASyncedFileGivesItsSpaceBackAndALocalOnlyOneSaysWhyNot) {
  ASSERT_TRUE(d_.Start({{"HV_AUTOMOUNT_PERIOD_MS", "200"}}));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  ASSERT_EQ(d_.Call("PUT", "/api/settings", R"({"debounce_seconds": 0, "min_free_disk_percent": 1})").status, 200);

  const std::string data = Pattern(4 * kMiB);
  auto write = [&](const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok;
  };
  const std::string synced = d_.mount_ + "/synced.bin";
  ASSERT_TRUE(write(synced)) << strerror(errno);
  ASSERT_TRUE(Eventually([&] { return Logged("Synced synced.bin to cloud") > 0; }, 30s)) << d_.Log();
  // Never evicted to make room by itself: only the removal may free it.
  nlohmann::json listing = d_.Call("GET", "/api/files?path=/").json;
  int64_t inode = 0;
  for (const auto& n : listing["nodes"])
    if (n["name"] == "synced.bin") inode = n["inode"];
  ASSERT_NE(inode, 0) << listing.dump();
  ASSERT_EQ(d_.Call("POST", "/api/files/" + std::to_string(inode) + "/pin", R"({"pinned": true})").status, 200);

  // A file the cloud cannot take (its copy would not fit) stays local only.
  const std::string filler = d_.cache_ + "/filler";
  ASSERT_TRUE(Fill(filler, FreeBytes(d_.cache_), 4 * kMiB + 512 * 1024));
  const std::string local = d_.mount_ + "/local.bin";
  ASSERT_TRUE(write(local)) << strerror(errno);
  std::this_thread::sleep_for(2s);  // a pass or two that fail to upload it
  ASSERT_EQ(Logged("Synced local.bin"), 0) << "the test needs it local only";

  // Now the disk is full to the last byte.
  const std::string more = d_.cache_ + "/filler2";
  ASSERT_TRUE(Fill(more, FreeBytes(d_.cache_), 0));
  const uint64_t before = FreeBytes(d_.cache_);
  ASSERT_LT(before, 64 * 1024u);

  ASSERT_EQ(::unlink(local.c_str()), 0) << strerror(errno);
  // At most the room the daemon keeps aside for this comes back, not the file.
  EXPECT_LT(FreeBytes(d_.cache_), before + 2 * kMiB) << "the only copy of a file was thrown away";
  EXPECT_TRUE(Eventually([&] { return Logged("local.bin went to Recently Deleted but still takes its space") == 1; }))
      << d_.Call("GET", "/api/activity").body;

  const uint64_t mid = FreeBytes(d_.cache_);
  ASSERT_EQ(::unlink(synced.c_str()), 0) << strerror(errno);
  // Give or take what the store wrote to note the removals.
  EXPECT_GE(FreeBytes(d_.cache_), mid + 4 * kMiB - 256 * 1024) << "no space came back for a file the cloud holds";
  struct stat st {};
  EXPECT_NE(::stat(synced.c_str(), &st), 0);
  EXPECT_EQ(Logged("synced.bin went to Recently Deleted"), 0);

  Reply deleted = d_.Call("GET", "/api/deleted");
  std::set<std::string> names;
  for (const auto& f : deleted.json["files"]) names.insert(f.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"synced.bin", "local.bin"})) << deleted.body;

  ::unlink(more.c_str());
  ::unlink(filler.c_str());
}

}  // namespace
}  // namespace halvora::testing
