// How an NFS version 3 status reaches a program on the mounted drive: each
// status becomes the errno that means the same thing, so `cp`, `git` and the
// shell print the message a local disk would give.
#pragma once

#include <cstdint>

namespace halvora::nfsmount {

// Errno for an NFS3 status; 0 for NFS3_OK. Statuses that mean "this handle
// no longer names anything" become ESTALE so the kernel looks the name up
// again; anything unknown is EIO.
int NfsStatusToErrno(uint32_t status);

}  // namespace halvora::nfsmount
