// Whether moving a file to the cloud gives this machine's disk anything
// back. The simulated cloud keeps its copies in a folder of this machine:
// when that folder shares a device with the cache folder or the home, a
// move only relocates the bytes, so the steps that run by themselves to
// make room must stand still, and the dashboard says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvora::gdrive {

inline constexpr const char* kMovesFreeNothing =
    "the simulated cloud is on this disk; moving files there frees nothing";

// kMovesFreeNothing when the provider named providerName keeps its copies
// in cloudDir and that folder lies on the device of one of localDirs; ""
// when a move frees space. Google's copies never live on this machine. A
// folder that cannot be looked at matches no device.
std::string WhyMovesFreeNothing(const std::string& providerName, const std::string& cloudDir,
                                const std::vector<std::string>& localDirs);

// The room the simulated cloud in cloudDir has to give: the free space of
// the disk under it (what an unprivileged writer may use), or nullopt when
// that disk is the one of a folder in localDirs (its room is already this
// machine's free space, and counting it again would show it twice) or it
// cannot be measured.
std::optional<int64_t> RoomBeside(const std::string& cloudDir, const std::vector<std::string>& localDirs);

}  // namespace halvora::gdrive
