// One file opened through the drive: a drive file's blob or a junk file of
// the side store, with its own read and write position. The server opens a
// file for each READ, WRITE or size change and closes it right after, so
// Close is where a write reaches the store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "nfs3/filesystem.h"

namespace halvora::vfs {

class nfsFS;

class nfsFile : public nfs3::File {
 public:
  // Takes ownership of fd. inode is 0 for a junk file.
  nfsFile(std::shared_ptr<nfsFS> n, std::string name, int64_t inode, int fd, bool junk);
  ~nfsFile() override;

  std::string Name() const override { return name_; }
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<size_t> Write(std::span<const char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Status Truncate(int64_t size) override;
  base::Status Lock() override { return {}; }
  base::Status Unlock() override { return {}; }
  base::Status Close() override;

  int64_t inode() const { return inode_; }
  bool wrote() const { return wrote_; }

 private:
  std::shared_ptr<nfsFS> n_;
  std::string name_;
  int64_t inode_ = 0;
  int f_ = -1;
  int64_t pos_ = 0;
  bool wrote_ = false;
  int64_t writtenEnd_ = 0;  // one past the last byte this handle wrote
  bool junk_ = false;
};

}  // namespace halvora::vfs
