// The daemon's one logger: standard error, every line prefixed with the local
// date and time as "2006/01/02 15:04:05 ", free text and no levels.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvora::base {

void Log(std::string_view line);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests capture log lines; an empty sink restores standard error.
using LogSink = std::function<void(std::string_view formatted_line)>;
void SetLogSink(LogSink sink);

// The prefix for a given Unix time, in local time.
std::string LogPrefix(long long unix_seconds);

}  // namespace halvora::base
