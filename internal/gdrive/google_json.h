// Reading Google's JSON answers: 64-bit numbers arrive as decimal strings,
// times as RFC 3339 text, and any field may be missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvora::gdrive {

// The text at key, or "" when it is missing or not a string.
std::string JSONText(const nlohmann::json& j, std::string_view key);
// A number given as a decimal string or a JSON number; nullopt when missing
// or unreadable.
std::optional<int64_t> JSONInt64(const nlohmann::json& j, std::string_view key);
bool JSONBool(const nlohmann::json& j, std::string_view key);

// "2006-01-02T15:04:05Z", "...05.123Z", "...05+02:00".
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);
// UTC with "Z" and, when there are any, nanoseconds without trailing zeros.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace halvora::gdrive
