// Reading launchctl's answers: its list of the user's jobs, a domain's
// switched-off labels and the process id in a service's description.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace halvora::startup {

// "list": label to process id (0 for "-" or anything that is not a number).
std::map<std::string, int64_t> ParseList(std::string_view text);

// "print-disabled": label to switched off ("disabled" or "true") or on.
std::map<std::string, bool> ParseDisabled(std::string_view text);

// "print": the first "pid = N" at the start of a line, 0 when there is none.
int64_t ParsePid(std::string_view text);

// Labels that may be placed in a shell command.
bool SafeLabel(std::string_view label);

}  // namespace halvora::startup
