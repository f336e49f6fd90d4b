// The file an offload reads, held open.
//
// A daemon running as root reads files in another user's folders, and that
// user can swap a file (or a folder on the way) for a link to something
// only root may read between the scan and the upload. So the file is
// reached once, from its watched folder one folder at a time with no link
// on the way, opened without following a link, and then read only through
// that descriptor; before anything is sent it must be the very file the
// scan saw, a regular file, and the home owner's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "tiering/place_dir.h"

namespace halvora::tiering {

inline constexpr char kErrChangedSinceScan[] = "changed since the scan";
inline constexpr char kErrNotRegular[] = "not a regular file";
inline constexpr char kErrNotOwners[] = "belongs to another user";

// What the scan saw; an unknown identity (ino 0) is taken from the file's
// entry as it is first looked at.
struct ScannedIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct SourceFile {
  UniqueFd dir;      // the folder holding the file
  std::string name;  // the file's name in it
  UniqueFd fd;       // the file, open for reading
  struct stat st{};  // fstat of fd

  // A path that opens this very file again, for code that reads by path
  // (the cloud providers): the kernel answers it from the open descriptor,
  // whatever stands at the file's name meanwhile.
  std::string ReadPath() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

// The home's owner (devclean::cacheHome's): the one user whose files the
// daemon may send away from the home. The effective user when the home
// cannot be looked at.
uid_t HomeOwner();

// Opens path, the entry rel below the folder root (rel as the scan gave
// it: no "..", no leading "/"). The root is taken as configured, a link
// the user made to keep a watched folder elsewhere included; below it
// nothing is followed and nothing on another mount is entered. An entry
// that is a link answers ELOOP without being opened, so the caller can
// tell an offloaded file's own link; the other refusals are
// kErrChangedSinceScan, kErrNotRegular and kErrNotOwners.
base::Result<SourceFile> OpenSourceFile(const std::string& root, const std::string& rel,
                                        const ScannedIdentity& scanned, uid_t owner);

// The watched folder and the path below it of an offload candidate's
// path, which ends in "/" + rel; else its folder and its name. Empty root
// for a path that names no file.
std::pair<std::string, std::string> SplitCandidatePath(const std::string& path, const std::string& rel);

}  // namespace halvora::tiering
