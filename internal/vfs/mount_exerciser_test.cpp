// Random reads, writes, truncations and appends on a few files of the
// mounted drive, each checked against a shadow copy in memory. Seeds are
// fixed so a failure repeats; the run is short here and made longer by hand
// with HALVORA_EXERCISE_OPS (operations per seed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/mount_drive_fixture.h"

namespace halvora::vfs {
namespace {

using testing::MountDrive;
using testing::Slurp;
using fusemount::testing::WaitUntil;
using namespace std::chrono_literals;

int OpsPerSeed() {
  const char* v = std::getenv("HALVORA_EXERCISE_OPS");
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 1500;
}

// One file as the exerciser sees it: an open descriptor on the drive and
// what the file must hold.
struct Subject {
  std::string path;
  int fd = -1;
  int append_fd = -1;  // opened with O_APPEND
  std::string shadow;
};

class Exerciser {
 public:
  Exerciser(uint32_t seed, std::vector<Subject>* files) : gen_(seed), files_(files) {}

  // Runs one operation; false (with what) when the drive disagreed.
  bool Step(std::string* what) {
    Subject& f = (*files_)[Pick(files_->size())];
    const size_t limit = 3 << 20;  // keeps a file under a few MiB
    switch (Pick(9)) {
      case 0:
      case 1: {  // write at a random place, sometimes past the end
        size_t off = Pick(f.shadow.size() + 256 * 1024);
        std::string data = Bytes(1 + Pick(Pick(4) == 0 ? 300000 : 5000));
        if (off + data.size() > limit) return true;
        if (::pwrite(f.fd, data.data(), data.size(), static_cast<off_t>(off)) !=
            static_cast<ssize_t>(data.size())) {
          return Fail(what, "pwrite", f, off, data.size());
        }
        if (f.shadow.size() < off + data.size()) f.shadow.resize(off + data.size(), '\0');
        f.shadow.replace(off, data.size(), data);
        return true;
      }
      case 2:
      case 3: {  // read a random range and compare
        size_t off = Pick(f.shadow.size() + 100);
        size_t len = 1 + Pick(200000);
        std::string got(len, '\0');
        ssize_t n = ::pread(f.fd, got.data(), len, static_cast<off_t>(off));
        std::string want = off < f.shadow.size() ? f.shadow.substr(off, len) : "";
        if (n < 0 || got.substr(0, static_cast<size_t>(n)) != want) return Fail(what, "pread", f, off, len);
        return true;
      }
      case 4: {  // truncate, growing or shrinking
        size_t size = Pick(std::min(limit, f.shadow.size() * 2 + 70000));
        if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0) return Fail(what, "ftruncate", f, size, 0);
        f.shadow.resize(size, '\0');
        return true;
      }
      case 5: {  // append through the O_APPEND descriptor
        std::string data = Bytes(1 + Pick(20000));
        if (f.shadow.size() + data.size() > limit) return true;
        if (::write(f.append_fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
          return Fail(what, "append", f, f.shadow.size(), data.size());
        }
        f.shadow += data;
        return true;
      }
      case 6: {  // the size as fstat and stat see it
        struct stat a {}, b {};
        if (::fstat(f.fd, &a) != 0 || ::stat(f.path.c_str(), &b) != 0 ||
            a.st_size != static_cast<off_t>(f.shadow.size()) || b.st_size != a.st_size) {
          return Fail(what, "stat", f, static_cast<size_t>(a.st_size), static_cast<size_t>(b.st_size));
        }
        return true;
      }
      case 7: {  // close and open again, now and then truncating
        ::close(f.fd);
        ::close(f.append_fd);
        bool trunc = Pick(8) == 0;
        f.fd = ::open(f.path.c_str(), O_RDWR | (trunc ? O_TRUNC : 0));
        f.append_fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
        if (f.fd < 0 || f.append_fd < 0) return Fail(what, "reopen", f, 0, 0);
        if (trunc) f.shadow.clear();
        return true;
      }
      default: {  // the whole file through a fresh descriptor
        if (Slurp(f.path) != f.shadow) return Fail(what, "read whole", f, 0, f.shadow.size());
        return true;
      }
    }
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen_());
    return s;
  }

  static bool Fail(std::string* what, const char* op, const Subject& f, size_t a, size_t b) {
    *what = std::string(op) + " on " + f.path + " (" + std::to_string(a) + ", " + std::to_string(b) +
            "), shadow size " + std::to_string(f.shadow.size()) + ", errno " + std::to_string(errno);
    return false;
  }

  std::mt19937 gen_;
  std::vector<Subject>* files_;
};

TEST_F(MountDrive, RandomOperationsMatchAShadowCopy) {
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  const int ops = OpsPerSeed();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Subject> files;
    for (int i = 0; i < 3; ++i) {
      Subject s;
      s.path = mountPath_ + "/seed" + std::to_string(seed) + "-" + std::to_string(i);
      s.fd = ::open(s.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      s.append_fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(s.fd, 0);
      ASSERT_GE(s.append_fd, 0);
      files.push_back(std::move(s));
    }
    Exerciser ex(seed, &files);
    std::string what;
    for (int i = 0; i < ops; ++i) {
      ASSERT_TRUE(ex.Step(&what)) << "operation " << i << ": " << what;
    }
    for (auto& f : files) {
      ::close(f.fd);
      ::close(f.append_fd);
      EXPECT_EQ(Slurp(f.path), f.shadow) << f.path;
      // The closed file's bytes and size are what the store holds.
      const std::string drive_path = f.path.substr(mountPath_.size());
      EXPECT_TRUE(WaitUntil([&] { return Node(drive_path).Size == static_cast<int64_t>(f.shadow.size()); }, 90s))
          << drive_path;
      EXPECT_EQ(Blob(Node(drive_path)), f.shadow) << drive_path;
    }
  }
  ASSERT_TRUE(mgr_->Unmount());
}

}  // namespace
}  // namespace halvora::vfs
