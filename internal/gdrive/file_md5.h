// The MD5 of a local file, in the lower-case hexadecimal form the cloud
// reports for its copies, so an upload or a download can be checked against
// the cloud's own checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace halvora::gdrive {

// The lower-case hexadecimal MD5 of a file's contents and its length.
struct FileDigest {
  std::string md5;
  int64_t size = 0;
};

// Reads the file once from start to end; a stop ends the reading with
// kCancelled (a file of terabytes takes the digest many minutes).
base::Result<FileDigest> DigestFile(const std::string& path, const std::stop_token& stop = {});

// Bytes as lower-case hexadecimal, two digits each.
std::string LowerHex(const unsigned char* data, size_t n);

}  // namespace halvora::gdrive
