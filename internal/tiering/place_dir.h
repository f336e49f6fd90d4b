// The folder a restore writes into, held as a descriptor.
//
// Restores put files back into folders their owner controls, and a daemon
// running as root does so in other users' trees. Such a user can swap any
// folder on the way for a link between the moment a path is looked at and
// the moment it is written, so a path is resolved once, one component at a
// time, into a descriptor, and everything after that (looking, creating,
// setting modes and times, renaming) happens relative to it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/error.h"

namespace halvora::tiering {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PlaceDir {
  UniqueFd fd;       // the folder holding the place, opened O_DIRECTORY
  std::string leaf;  // the place's own name in it
  struct stat st{};  // the folder's
};

// Opens the folder that holds path (absolute, cleaned) without passing
// through a link anyone but root or this process's own user could have
// made: such a link on the way fails with an error naming it. Links of
// root's or our own (a /home that leads elsewhere) are followed.
base::Result<PlaceDir> OpenPlaceDir(const std::string& path);

// Files a root daemon makes in another user's folder belong to that user,
// as the ones they replace did; as anyone else it changes nothing.
void GiveToFolderOwner(int fd, const struct stat& folder);

// Removes name from the open folder dir, and everything below it when it
// is a folder, without following a link. Nothing there is a success.
base::Status RemoveAt(int dir, const std::string& name, const std::string& shown);

}  // namespace halvora::tiering
