// The side store for Finder's and Spotlight's own files (.DS_Store,
// AppleDouble companions and the like). They never become drive nodes, so
// they are neither uploaded nor listed; instead each lives in the cache's
// private "finder-meta" folder as a file named by its path's junk key, with
// a ".path" companion holding the drive path so that a file handle, which
// carries only the key, can be resolved after a restart.
//
// Every removal and rename of a drive file asks the side store to take the
// file's AppleDouble companion along, which almost never exists. The keys
// that have a file or a companion in the folder are therefore known in
// memory (read from the folder once, shared by every side store of the
// folder in this process), and a key that has none costs no system call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace halvora::vfs {

class FinderMeta {
 public:
  explicit FinderMeta(std::string dir);

  const std::string& dir() const { return dir_; }
  // The key's file: 16 lower-case hexadecimal digits, big-endian.
  std::string KeyFile(uint64_t key) const;
  std::string PathFile(uint64_t key) const { return KeyFile(key) + ".path"; }

  // Creates the folder (0700) when missing.
  base::Status EnsureDir() const;
  // Remembers which drive path the path's key stands for.
  base::Status RememberPath(const std::string& path) const;
  // The drive path a key stands for.
  base::Result<std::string> PathOf(uint64_t key) const;

  // Opens the junk file with the open flags (exclusive creation aside: a
  // Finder retry must not fail), mode 0600 for a new file. Gives the
  // descriptor.
  base::Result<int> Open(const std::string& path, int flags) const;
  base::Result<struct stat> Stat(const std::string& path) const;
  // The file and its companion; a missing one is no error.
  void Remove(const std::string& path) const;
  // Moves the junk file to another junk path and rewrites the companion.
  base::Status Rename(const std::string& from, const std::string& to) const;
  // Best effort: Finder's timestamps on its own files matter to nobody.
  void SetTimes(const std::string& path, std::chrono::system_clock::time_point atime,
                std::chrono::system_clock::time_point mtime) const;

 private:
  class Held;
  std::string dir_;
  std::shared_ptr<Held> held_;
};

}  // namespace halvora::vfs
