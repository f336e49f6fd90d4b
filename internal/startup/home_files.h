// How the startup tools touch files in the user's folders. A daemon running
// as root acts in another user's home, and that user may make any folder
// of it (the autostart folder, the unit folder) a link to root's own
// places. So every folder is reached from the home without following a
// link, and files are read, written and removed only through its
// descriptor; a link the user made to an entry is followed for reading
// only when the file it leads to is one the user could read anyway.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvora::startup {

// The home the tools work in, cleaned; empty when the home hook gives none
// or a relative path.
std::string Home();

// A folder held open; closed with the object.
class HeldFolder {
 public:
  explicit HeldFolder(int fd = -1) : fd_(fd) {}
  HeldFolder(HeldFolder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&& o) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder at path, reached from the home (startup::home) when it lies
// in it; a link, mount or ".." on the way fails. make creates what is
// missing below the home.
base::Result<HeldFolder> OpenUserFolder(const std::string& path, bool make = false);

// Names in the open folder, byte-wise sorted, "." and ".." left out.
std::vector<std::string> NamesIn(const HeldFolder& dir);

// A regular file of at most maxBytes in dir. A link there is followed only
// with followLink set, and then only to a file the home's owner may read.
std::optional<std::string> ReadSmallIn(const HeldFolder& dir, const std::string& name, bool followLink,
                                       size_t maxBytes);

// The contents of the regular file open at fd when it holds at most
// maxBytes; fd is closed either way.
std::optional<std::string> ReadSmallOpened(int fd, size_t maxBytes);

// text written to name in dir through a new file renamed over it, so a
// link there is replaced, never written through. shown names the file in
// errors.
base::Status WriteReplacingIn(const HeldFolder& dir, const std::string& name, const std::string& text,
                              const std::string& shown);

// Removes the entry at path (a link as itself) through its folder, reached
// as OpenUserFolder reaches it. A missing entry is ENOENT.
base::Status RemoveUserFile(const std::string& path);

}  // namespace halvora::startup
