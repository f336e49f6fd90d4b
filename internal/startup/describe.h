// How an item is described to the user: when it runs and who it belongs to,
// read from its property list. Every value there is untrusted; one of the
// wrong type counts as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace halvora::startup {

// The text under key when it is text, else "".
std::string str(const nlohmann::json& doc, const char* key);

// "Always running", "Every 10 min", "At login", ...
std::string when(const nlohmann::json& doc);

// The app bundle in the program's path, a Homebrew formula, or the vendor
// part of a bundle identifier or label.
std::string owner(const std::string& label, const std::string& program, const nlohmann::json& doc);

}  // namespace halvora::startup
