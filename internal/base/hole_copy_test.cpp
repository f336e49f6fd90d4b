#include "base/hole_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>
#include <string>
#include <vector>

#include "base/files.h"

namespace halvora::base {
namespace {

constexpr int64_t kMiB = 1 << 20;

// A file laid out as pieces: data (a repeating byte) or a hole.
struct Piece {
  bool data;
  int64_t bytes;
};

class HoleCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("hv-holecopy-"); }
  void TearDown() override { (void)RemoveAll(dir_); }

  // Writes the layout to name; the contents it reads as.
  std::string Make(const std::string& name, const std::vector<Piece>& pieces) {
    int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::string want;
    int64_t at = 0;
    char fill = 'a';
    for (const Piece& p : pieces) {
      if (p.data) {
        std::string bytes(static_cast<size_t>(p.bytes), fill++);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        want += bytes;
      } else {
        want.append(static_cast<size_t>(p.bytes), '\0');
      }
      at += p.bytes;
    }
    EXPECT_EQ(::ftruncate(fd, at), 0);
    ::close(fd);
    return want;
  }

  int Open(const std::string& name, int flags) {
    return ::open((dir_ + "/" + name).c_str(), flags | O_CLOEXEC, 0600);
  }

  int64_t Allocated(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
  }

  std::string dir_;
};

// The copy reads back as the source, takes about the room the source's
// data takes, and its reader sees every byte of the contents in order.
TEST_F(HoleCopyTest, HolesStayHolesWhereverTheyAre) {
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"all data", {{true, 3 * kMiB + 17}}},
      {"all hole", {{false, 16 * kMiB}}},
      {"hole first", {{false, 4 * kMiB}, {true, kMiB}}},
      {"hole between", {{true, kMiB}, {false, 8 * kMiB}, {true, 5000}}},
      {"hole last", {{true, 4096}, {false, 8 * kMiB}}},
      {"many", {{false, 8 * kMiB}, {true, 70000}, {false, 8 * kMiB}, {true, kMiB}, {false, 3 * kMiB}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = "src" + std::to_string(n), dst = "dst" + std::to_string(n++);
    const std::string want = Make(src, c.pieces);
    int in = Open(src, O_RDONLY), out = Open(dst, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::string seen;
    std::vector<int64_t> progress;
    HoleCopyOptions opts;
    opts.onBytes = [&](const char* p, size_t k) { seen.append(p, k); };
    opts.onProgress = [&](int64_t done) {
      progress.push_back(done);
      return true;
    };
    auto copied = CopyKeepingHoles(in, out, src, dst, opts);
    ::close(in);
    ::close(out);
    ASSERT_TRUE(copied) << copied.error().what();
    EXPECT_EQ(*copied, static_cast<int64_t>(want.size()));
    EXPECT_TRUE(seen == want) << "the reader saw other contents";
    auto back = ReadFile(dir_ + "/" + dst);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == want) << "the copy reads back otherwise";
    if (!want.empty()) {
      EXPECT_EQ(progress.back(), static_cast<int64_t>(want.size()));
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
    // A block or two of rounding per data piece, never the holes.
    EXPECT_LE(Allocated(dst), Allocated(src) + 64 * 1024) << "holes were written out";
  }
}

// A stop, or a progress callback that says no, ends the copy in a hole as
// in data; nothing more is written after it.
TEST_F(HoleCopyTest, AStopEndsTheCopyInHolesAndData) {
  Make("src", {{false, 64 * kMiB}, {true, 8 * kMiB}});
  struct Case {
    const char* what;
    int64_t stopAt;  // bytes of contents after which the stop comes
    bool viaProgress;
  };
  for (const Case& c : {Case{"stop in the hole", 4 * kMiB, false}, Case{"refused in the hole", 4 * kMiB, true},
                        Case{"stop in the data", 66 * kMiB, false}}) {
    SCOPED_TRACE(c.what);
    ::unlink((dir_ + "/dst").c_str());
    int in = Open("src", O_RDONLY), out = Open("dst", O_WRONLY | O_CREAT | O_EXCL);
    std::stop_source stop;
    int64_t last = 0;
    HoleCopyOptions opts;
    opts.stop = stop.get_token();
    opts.chunk = kMiB;
    opts.onProgress = [&](int64_t done) {
      last = done;
      if (done >= c.stopAt) {
        if (c.viaProgress) return false;
        stop.request_stop();
      }
      return true;
    };
    auto copied = CopyKeepingHoles(in, out, "src", "dst", opts);
    ::close(in);
    ::close(out);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), ErrorKind::kCancelled);
    EXPECT_LE(last, c.stopAt + 2 * kMiB) << "the copy went on after the stop";
  }
}

}  // namespace
}  // namespace halvora::base
