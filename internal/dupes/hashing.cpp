// The two looks at a candidate: a fingerprint of its head and tail that
// sorts out most files of equal size cheaply, then its whole content, read
// in step with the other files of its size and compared byte for byte, with
// the MD5 taken once per distinct content rather than once per copy.
//
// Files are opened without following a link and must still be regular
// files when opened, so a file swapped for a link or a fifo after listing
// is neither followed nor waited on.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dupes/scan_parts.h"
#include "walk/walk.h"

namespace halvora::dupes::detail {
namespace {

constexpr int64_t kSample = 64 << 10;
constexpr size_t kBlock = 1 << 20;
// Files compared in step read this much each per round: small enough that
// a round's blocks stay in the processor's cache between the read, the
// comparison and the MD5.
constexpr size_t kStep = 256 << 10;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

int OpenRegular(const std::string& path) {
  // Listed files may lie deeper than a path the kernel takes in one call.
  // Reading them for a comparison is no use of them: their access times stay.
  int fd = walk::OpenPathForReading(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
  }
  // A second hash that has seen the same bytes so far.
  Md5 Clone() const {
    Md5 c(nullptr);
    c.ok_ = ok_ && c.ctx_ && EVP_MD_CTX_copy_ex(c.ctx_.get(), ctx_.get()) == 1;
    return c;
  }
  void Update(const void* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d, &n) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (unsigned int i = 0; i < n; ++i) {
      out[2 * i] = kHex[d[i] >> 4];
      out[2 * i + 1] = kHex[d[i] & 15];
    }
    return out;
  }

 private:
  explicit Md5(std::nullptr_t) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// Reads up to n bytes at off; the count read, or -1.
ssize_t ReadAt(int fd, char* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::optional<uint64_t> SampleKey(const std::string& path, int64_t size) {
  Fd f{OpenRegular(path)};
  if (f.fd < 0) return std::nullopt;
  std::unique_ptr<char[]> buf(new char[kSample]);
  ssize_t n = ReadAt(f.fd, buf.get(), kSample, 0);
  if (n < 0) return std::nullopt;
  uint64_t key = std::hash<std::string_view>{}({buf.get(), static_cast<size_t>(n)});
  if (size > 2 * kSample) {
    n = ReadAt(f.fd, buf.get(), kSample, static_cast<off_t>(size - kSample));
    if (n < 0) return std::nullopt;
    key = key * 0x9E3779B97F4A7C15ULL ^ std::hash<std::string_view>{}({buf.get(), static_cast<size_t>(n)});
  }
  return key;
}

std::string FullMD5(const base::Context& ctx, const std::string& path) {
  Fd f{OpenRegular(path)};
  if (f.fd < 0) return {};
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new char[kBlock]);
  Md5 h;
  for (;;) {
    if (ctx.Done()) return {};
    ssize_t n = ::read(f.fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    h.Update(buf.get(), static_cast<size_t>(n));
  }
  return h.Hex();
}

bool CompareInStep(const base::Context& ctx, const std::vector<std::string>& paths, int64_t size,
                   bool hashLone, const std::function<bool(size_t, std::string)>& finish) {
  struct Member {
    size_t index;
    Fd fd;
  };
  // Files whose bytes have been equal so far, and the MD5 of those bytes.
  struct Kin {
    std::vector<Member> members;
    Md5 md5;
  };
  std::vector<Kin> kins;
  kins.push_back(Kin{{}, Md5()});
  for (size_t i = 0; i < paths.size(); ++i) {
    Fd fd{OpenRegular(paths[i])};
    if (fd.fd < 0) {
      if (!finish(i, {})) return false;
      continue;
    }
    ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    kins[0].members.push_back(Member{i, std::move(fd)});
  }
  if (kins[0].members.empty()) return true;
  if (kins[0].members.size() < 2 && !hashLone) return finish(kins[0].members[0].index, {});

  // One block per file at most; a round keeps only the first block of each
  // distinct content and reads the next file into a free one.
  std::vector<std::unique_ptr<char[]>> blocks;
  auto block = [&](size_t i) -> char* {
    while (blocks.size() <= i) blocks.emplace_back(new char[kStep]);
    return blocks[i].get();
  };
  for (int64_t off = 0;; off += static_cast<int64_t>(kStep)) {
    size_t len = static_cast<size_t>(std::min<int64_t>(kStep, std::max<int64_t>(size - off, 0)));
    std::vector<Kin> next;
    for (Kin& kin : kins) {
      if (ctx.Done()) return false;
      // The sub-kins of this round: members, and the block holding their bytes.
      std::vector<std::pair<std::vector<Member>, char*>> parts;
      size_t used = 0;
      for (Member& m : kin.members) {
        char* b = block(used);
        // One byte past the end, read on the last round, tells a file that
        // grew since it was listed.
        ssize_t n = ReadAt(m.fd.fd, b, len + (len < kStep ? 1 : 0), off);
        if (n != static_cast<ssize_t>(len)) {
          if (!finish(m.index, {})) return false;
          continue;
        }
        auto same = std::find_if(parts.begin(), parts.end(),
                                 [&](const auto& p) { return std::memcmp(p.second, b, len) == 0; });
        if (same != parts.end()) {
          same->first.push_back(std::move(m));
        } else {
          parts.emplace_back(std::vector<Member>{}, b);
          parts.back().first.push_back(std::move(m));
          ++used;
        }
      }
      for (size_t p = 0; p < parts.size(); ++p) {
        auto& [members, bytes] = parts[p];
        if (members.size() < 2 && !hashLone) {
          if (!finish(members[0].index, {})) return false;
          continue;
        }
        Md5 h = p + 1 == parts.size() ? std::move(kin.md5) : kin.md5.Clone();
        h.Update(bytes, len);
        next.push_back(Kin{std::move(members), std::move(h)});
      }
    }
    kins = std::move(next);
    if (kins.empty() || len < kStep) break;
  }
  for (Kin& kin : kins) {
    std::string md5 = kin.md5.Hex();
    for (Member& m : kin.members) {
      m.fd.Close();
      if (!finish(m.index, md5)) return false;
    }
  }
  return true;
}

}  // namespace halvora::dupes::detail
