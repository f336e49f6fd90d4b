// The drive's identity: a random number made once per cache directory and
// kept there. The NFS server gives it to clients as the file-system id of
// every attribute, so a mount program that reconnects after the daemon was
// restarted can tell its own drive from another daemon's that now answers
// on the same port.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace halvora::vfs {

inline constexpr const char* kDriveIdentityFile = "drive-id";

// The identity kept in cacheDir, made (0600) when there is none yet or the
// file does not hold one. Never 0 or 1: 1 is what a server without an
// identity reports.
base::Result<uint64_t> LoadDriveIdentity(const std::string& cacheDir);

}  // namespace halvora::vfs
