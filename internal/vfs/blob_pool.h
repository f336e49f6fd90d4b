// Empty files for new blobs, made ahead of time on a thread of their own.
//
// Making a file costs the file system an inode, and finding a free one is
// the slow, unsteady part of a create: a few microseconds on a fresh disk,
// hundreds when the folder's part of the disk is full or many inodes were
// freed a moment ago. A new drive file waits for its blob before the client
// hears back, so the pool keeps a few unnamed files (O_TMPFILE) open in the
// blobs folder, and a create only gives one of them its name, which costs
// the folder entry alone.
//
// An unnamed file belongs to no folder: when the process ends, however it
// ends, the kernel frees the files it still held, and nothing is left to
// clean up. A file system without unnamed files, a missing folder or a
// failed link make Take answer -1, and the caller makes its file as before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvora::vfs {

class BlobPool {
 public:
  // Keeps up to `keep` files ready in `dir`, made with `mode` (and the
  // process's umask). The thread starts with the first Take.
  explicit BlobPool(std::string dir, size_t keep = 32, unsigned mode = 0600);
  // Stops the thread and closes the files not taken, which frees them.
  ~BlobPool();
  BlobPool(const BlobPool&) = delete;
  BlobPool& operator=(const BlobPool&) = delete;

  const std::string& dir() const { return dir_; }

  // Gives a ready empty file the name `path` (which must be in dir()) and
  // returns its descriptor, open for reading and writing and close-on-exec;
  // the caller closes it. -1 when no file is ready or the name cannot be
  // given (it is taken, say): nothing was made then, and errno says why.
  int Take(const std::string& path);

  // How many files are ready now (for tests).
  size_t Ready();

 private:
  void Run();
  bool Link(int fd, const std::string& path);

  const std::string dir_;
  const size_t keep_;
  const unsigned mode_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<int> ready_;
  bool started_ = false;
  bool stop_ = false;
  bool wanted_ = false;  // a refill was asked for since the thread last looked
  // Linking through the descriptor itself needs a kernel that allows it to
  // the file's opener (6.10 on); older ones go through /proc/self/fd.
  bool byProc_ = false;
  std::thread thread_;
};

}  // namespace halvora::vfs
