// The two hashes of a candidate: a sample of its head and tail that sorts
// out most files of equal size cheaply, and the whole file's MD5.
//
// Files are opened without following a link and must still be regular
// files when opened, so a file swapped for a link or a fifo after listing
// is neither followed nor waited on.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "dupes/scan_parts.h"

namespace halvora::dupes::detail {
namespace {

constexpr int64_t kSample = 64 << 10;
constexpr size_t kBlock = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

std::string SampleMD5(const std::string& path, int64_t size) {
  Fd f{OpenRegular(path)};
  if (f.fd < 0) return {};
  std::vector<char> buf(kSample);
  Md5 h;
  ssize_t n = ReadAt(f.fd, buf.data(), kSample, 0);
  if (n < 0) return {};
  h.Update(buf.data(), static_cast<size_t>(n));
  if (size > 2 * kSample) {
    n = ReadAt(f.fd, buf.data(), kSample, static_cast<off_t>(size - kSample));
    if (n < 0) return {};
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return h.Hex();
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

}  // namespace halvora::dupes::detail
