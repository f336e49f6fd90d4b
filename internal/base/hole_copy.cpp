#include "base/hole_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace halvora::base {
namespace {

// What a hole reads as; in the zero-filled data segment, so it costs no
// memory until read.
constexpr size_t kZeroBytes = 1 << 20;
const char kZeros[kZeroBytes] = {};

Error Cancelled() { return Error("copy cancelled", ErrorKind::kCancelled); }

}  // namespace

Result<int64_t> CopyKeepingHoles(int in, int out, const std::string& inName, const std::string& outName,
                                 const HoleCopyOptions& opts) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return FailErrno("stat " + inName, errno);
  const size_t bufSize = std::clamp<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, 4096,
                                            std::max<size_t>(opts.chunk, 4096));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);

  int64_t pos = 0;      // the contents passed so far, read or skipped
  int64_t written = 0;  // where the copy's last write ended
  // A hole [pos, end) is skipped in the copy and passed to the reader as zeros.
  auto skipHole = [&](int64_t end) -> Status {
    while (pos < end) {
      if (opts.stop.stop_requested()) return Fail(Cancelled());
      const size_t n = static_cast<size_t>(std::min<int64_t>(end - pos, static_cast<int64_t>(kZeroBytes)));
      if (opts.onBytes) opts.onBytes(kZeros, n);
      pos += static_cast<int64_t>(n);
      if (opts.onProgress && !opts.onProgress(pos)) return Fail(Cancelled());
    }
    return {};
  };

  bool holesKnown = true;
  for (;;) {
    if (opts.stop.stop_requested()) return Fail(Cancelled());
    int64_t dataAt = pos, dataEnd = INT64_MAX;
    if (holesKnown) {
      const off_t d = ::lseek(in, pos, SEEK_DATA);
      if (d < 0 && errno == ENXIO) {
        // Nothing but a hole up to the end, as long as the file is now.
        struct stat now {};
        if (::fstat(in, &now) != 0) return FailErrno("stat " + inName, errno);
        if (auto s = skipHole(std::max<int64_t>(now.st_size, pos)); !s) return Fail(s.error());
        break;
      }
      if (d < 0) {
        // A file system that cannot say where its holes are: all of it is data.
        holesKnown = false;
      } else {
        dataAt = d;
        const off_t h = ::lseek(in, d, SEEK_HOLE);
        if (h > d) dataEnd = h;
      }
    }
    if (auto s = skipHole(dataAt); !s) return Fail(s.error());
    bool ended = false;
    while (pos < dataEnd) {
      if (opts.stop.stop_requested()) return Fail(Cancelled());
      const size_t want = static_cast<size_t>(std::min<int64_t>(dataEnd - pos, static_cast<int64_t>(bufSize)));
      const ssize_t r = ::pread(in, buf.get(), want, pos);
      if (r < 0) {
        if (errno == EINTR) continue;
        return FailErrno("read " + inName, errno);
      }
      if (r == 0) {
        ended = true;
        break;
      }
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::pwrite(out, buf.get() + done, static_cast<size_t>(r - done), pos + done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return FailErrno("write " + outName, errno);
        }
        done += w;
      }
      if (opts.onBytes) opts.onBytes(buf.get(), static_cast<size_t>(r));
      pos += r;
      written = pos;
      if (opts.onProgress && !opts.onProgress(pos)) return Fail(Cancelled());
    }
    if (ended || !holesKnown) break;
  }
  // A hole at the end is the copy's length, not a write.
  if (pos != written && ::ftruncate(out, pos) != 0) return FailErrno("truncate " + outName, errno);
  return pos;
}

}  // namespace halvora::base
