// The Xcode half's parts below ScanXcode and CleanXcode, for its tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/devtools.h"

namespace halvora::devtools {

// The selected full Xcode's developer folder, from `xcode-select -p`; ""
// when only the command-line tools are selected or simctl is missing.
std::string developerDir(const base::Context& ctx, const Timeouts& t);

// Unix seconds of an RFC 3339 time ("2024-01-02T15:04:05Z",
// "...+02:00"); 0 for anything else.
int64_t ts(std::string_view text);
// "iOS", "watchOS", "tvOS", "visionOS" or "Simulator".
std::string platformName(std::string_view identifier);
// "com.apple.CoreSimulator.SimRuntime.iOS-17-2" -> "iOS 17.2".
std::string runtimeLabel(std::string_view identifier);
// Piece by piece as whole numbers: "17.2" < "17.10".
bool versionLess(std::string_view a, std::string_view b);

// simctl's two listings turned into categories; absent when the listing
// failed, did not decode or held nothing. simCount gathers the simulators
// per runtime identifier for the runtime listing.
std::optional<Category> simulatorCategory(const base::Context& ctx, std::string_view devicesJson,
                                          std::map<std::string, int>& simCount);
std::optional<Category> runtimeCategory(std::string_view runtimesJson, const std::map<std::string, int>& simCount);

// The five folder categories under the home folder, those with items.
std::vector<Category> folderCategories(const base::Context& ctx);

}  // namespace halvora::devtools
