// Which processes hold a file open. The drive asks it before serving a
// cloud-only file, to tell a background indexer's open from the user's own.
#pragma once

#include <cstddef>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace halvora::macos {

inline constexpr size_t kMaxPathHolders = 512;

// The ids of the processes holding path open, at most kMaxPathHolders of
// them; the scan gives up early once stop is requested.
std::vector<int> ProcessesUsingPath(const std::string& path, std::stop_token stop = {});

// The names of dir's direct entries that some process is using: holds a
// file below open or mapped, works in it or runs a program from it. A cache
// folder an app is using now is not one to delete under it. This process
// uses only the regular files it holds open (own_use.h).
std::set<std::string> EntriesInUse(const std::string& dir, std::stop_token stop = {});

// The files below dir that some process holds open or mapped; of this one,
// the regular files it holds open.
std::set<std::string> FilesInUseUnder(const std::string& dir, std::stop_token stop = {});

}  // namespace halvora::macos
