// The executables of the programs running now, for tools that must not
// delete what is in use. Each process's executable comes from /proc/<pid>/exe
// as a full path (a process list's command names are cut short on Linux);
// a program whose file was removed after it started still counts, under the
// path it had.
#pragma once

#include <string>
#include <vector>

namespace halvora::base {

// One absolute path per process this user may see, in no fixed order and
// with repeats; empty when procDir cannot be listed.
std::vector<std::string> RunningExecutables(const std::string& procDir = "/proc");

}  // namespace halvora::base
