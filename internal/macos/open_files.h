// Which processes hold a file open. The drive asks it before serving a
// cloud-only file, to tell a background indexer's open from the user's own.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace halvora::macos {

inline constexpr size_t kMaxPathHolders = 512;

// The ids of the processes holding path open, at most kMaxPathHolders of
// them; the scan gives up early once stop is requested.
std::vector<int> ProcessesUsingPath(const std::string& path, std::stop_token stop = {});

}  // namespace halvora::macos
