// Whole-file MD5 for the upload check, the download check and anything else
// that compares a local file with the cloud's checksum.
#include "gdrive/file_md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace halvora::gdrive {
namespace {

// Large reads keep the digest, not the system calls, the bottleneck.
constexpr size_t kDigestChunk = 4 << 20;

}  // namespace

std::string LowerHex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

base::Result<FileDigest> DigestFile(const std::string& path, const std::stop_token& stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return base::Fail("compute md5: init failed");
  // Small files get a small buffer, and none is zero-filled: a fresh
  // multi-megabyte one per file costs more in page faults and clearing than
  // the digest itself.
  struct stat st;
  size_t want = kDigestChunk;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    want = std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, 64 << 10, kDigestChunk);
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(want);
  FileDigest d;
  for (;;) {
    if (stop.stop_requested()) return base::Fail("compute md5: cancelled", base::ErrorKind::kCancelled);
    ssize_t r = ::read(fd, buf.get(), want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + path, errno);
    }
    if (r == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(r));
    d.size += r;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  d.md5 = LowerHex(digest, len);
  return d;
}

}  // namespace halvora::gdrive
