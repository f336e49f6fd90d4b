// The files the archive and packing tests lay out on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/files.h"

namespace halvora::tiering::testing {

// Writes data at path with the folders on the way, and with exactly mode,
// whatever the umask.
inline void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, mode));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace halvora::tiering::testing
