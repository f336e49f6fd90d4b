// Reading property lists (XML or binary) in-process. The disk tools and the
// launchctl stand-in read app bundles' Info.plist and launchd's job
// definitions through here; the files come from anywhere on the machine, so
// everything about them is untrusted: a size cap, regular files only, a
// bounded depth, and a value of an unexpected type is the caller's to treat
// as absent.
//
// A whole document comes back as the JSON value a conversion to JSON gives:
// dictionaries as objects, arrays, strings, booleans, and every number
// (integer or real) as a double. Dates, data and archiver UIDs have no JSON
// form, so a document holding one does not convert and is refused as a
// whole, the same way the platform's converter refuses it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvora::plist {

// Job definitions and Info.plist files are a few KiB; anything past this is
// not a property list anyone wrote by hand and is not parsed.
inline constexpr size_t kMaxBytes = size_t{1} << 20;

// Parses one document held in memory.
base::Result<nlohmann::json> Parse(std::string_view data);

// Reads and parses the file at path (symbolic links followed). Fails when it
// is not a regular file, is larger than kMaxBytes, or does not parse.
base::Result<nlohmann::json> ReadFile(const std::string& path);

// The text under key of the document's top-level dictionary, read without
// converting the rest, so a document that also holds dates or data (a
// device backup's Info.plist does) still answers. Empty when the file does
// not parse, the key is missing or its value is not text.
std::string StringInFile(const std::string& path, const std::string& key);

// The text at a dot-separated key path ("CFBundleIdentifier",
// "ProgramArguments.0"): a number selects an array element. Empty when any
// step is missing or the value found is not text.
std::string StringAt(const nlohmann::json& doc, std::string_view keypath);

}  // namespace halvora::plist
