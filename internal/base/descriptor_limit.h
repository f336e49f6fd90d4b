// The process's allowance of open descriptors. The daemon holds one for
// every dashboard and drive connection, every open file of the drive and
// the store's files; the usual soft limit of 1,024 is soon spent, while the
// hard limit the system allows is far higher. Programs the daemon starts
// get the soft limit back that it was started with: some still watch their
// descriptors with select(), which cannot go past 1,024.
#pragma once

#include <cstdint>

namespace halvora::base {

// Raises the soft limit to the hard one; the new soft limit.
uint64_t RaiseDescriptorLimit();
// The soft limit the process had before the raise; 0 when it was never raised.
uint64_t StartingDescriptorLimit();
// The soft limit now (0 when unknown, UINT64_MAX when unlimited).
uint64_t DescriptorLimit();

}  // namespace halvora::base
