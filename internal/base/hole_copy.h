// Copying a file's contents the way the file system holds them: the
// stretches the source never wrote (its holes) stay holes in the copy. A
// file given a large size and no data (truncate, a size set over NFS)
// takes no room, and a copy that wrote its holes out as zeros would turn
// one call into gigabytes on disk. Readers of the contents (a digest) still
// see the holes, as the zeros they read as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace halvora::base {

struct HoleCopyOptions {
  // Checked between pieces: a stop ends the copy with kCancelled.
  std::stop_token stop;
  // The largest piece read at once; a small file is read in one piece of
  // its own size.
  size_t chunk = 1 << 20;
  // Every piece of the contents in order, a hole's as zeros.
  std::function<void(const char* data, size_t n)> onBytes;
  // After each piece, with the contents' bytes passed so far, holes
  // included; false ends the copy with kCancelled.
  std::function<bool(int64_t done)> onProgress;
};

// Copies what `in` holds from its start to its end into `out`, which must
// be empty, leaving the source's holes unwritten, and gives the copy the
// source's length. Answers the bytes of contents copied. Errors name
// inName or outName with the failing call ("read <in>: ...").
Result<int64_t> CopyKeepingHoles(int in, int out, const std::string& inName, const std::string& outName,
                                 const HoleCopyOptions& opts = {});

}  // namespace halvora::base
