// Records made straight in the store, for fixtures that need files and
// folders to exist without going through the filesystem. A failure is
// reported to the running test, which then gets an empty Node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/files.h"
#include "db/store.h"

namespace halvora::db::testing {

// A file or folder named after the last component of path, as a create
// through the drive leaves it (a file is DIRTY, its blob not yet written).
inline Node CreateNode(Store& store, int64_t parent, const std::string& path, bool isDir, int64_t size = 0) {
  Node n;
  n.ParentID = parent;
  n.Path = path;
  n.Name = path.substr(path.find_last_of('/') + 1);
  n.IsDir = isDir;
  n.Size = size;
  n.Mode = isDir ? 0755 : 0644;
  auto r = store.CreateNode(n);
  EXPECT_TRUE(r) << path << ": " << r.error().message();
  return r ? *r : Node{};
}

// A file written through the drive: a DIRTY record and its blob holding data.
inline Node CreateLocalFile(Store& store, int64_t parent, const std::string& path, const std::string& data) {
  Node n = CreateNode(store, parent, path, false, static_cast<int64_t>(data.size()));
  if (n.Inode == 0) return n;
  EXPECT_TRUE(base::WriteFileAtomic(n.LocalBlob, data, 0600));
  return n;
}

}  // namespace halvora::db::testing
