// How far the kernel reads ahead in the drive's files. On a FUSE mount it
// reads ahead the lesser of its default (128 KiB) and what the file system
// offers, so one program reading a file front to back waits for a round
// trip to the server every 128 KiB, however large the reads it asks for.
// The window is a setting of the mount's backing-device entry in sysfs,
// which root may raise; without the right it stays as it was.
#pragma once

#include <string>

namespace halvora::nfsmount {

// Sets the read-ahead window of the file system mounted at path to kib
// KiB; false when it could not (not root, no sysfs).
bool RaiseReadAhead(const std::string& path, unsigned kib, const std::string& sysfs = "/sys/class/bdi");

}  // namespace halvora::nfsmount
