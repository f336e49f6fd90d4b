// The rules of a settings change from the dashboard: how a request body is
// read over the current configuration, and which of its values may replace
// the current ones. A value that breaks its rule refuses the whole change,
// with the rule it broke: dropping it without a word left the user sure of
// a setting the daemon never took.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace halvora::server {

// A decoded request: the body laid over a copy of the configuration, and
// which keys it named. Only named keys are applied, so a change made by
// someone else after the copy was taken is not undone by a key the body
// never mentioned.
struct SettingsRequest {
  config::Config values;
  std::set<std::string, std::less<>> present;

  bool Has(std::string_view key) const { return present.contains(key); }
};

// Fails on a body that is not a JSON object of the configuration's shape (a
// text where a number belongs, a fraction for a whole number, a number out
// of range). A null body or a null value stands for "no change"; a null list
// is an empty list, which its rule then drops.
base::Result<SettingsRequest> DecodeSettings(std::string_view body, const config::Config& current);

// The mount path to store for a requested one, cleaned, or the rule it
// breaks (kind kInvalid, naming the rule): it must be absolute (a leading
// "~" is refused like any relative path: nothing downstream expands it, and
// a daemon running as root has a home other than the user's), lie outside
// the cache folder and not hold it (the drive would wait on itself at its
// first write), not be a file, and its parent folder must exist (the mount
// makes the last folder only). A path that is a mount point now is taken
// without looking into it: a drive whose daemon died answers nothing.
base::Result<std::string> CheckMountPath(const std::string& path, const std::string& cacheDir);

// Checks every named field the endpoint may change against its rule; a
// failure (kind kInvalid) names the field and the rule. Folders are checked
// on disk: a watched folder must be an existing folder inside `home` (links
// resolved), except one the current list already holds, which need only lie
// inside it.
base::Status CheckSettings(const SettingsRequest& req, const config::Config& current, const std::string& home);

// Takes from the request every named field the endpoint may change (after
// CheckSettings). The mount path is not among them (it needs the mount
// manager's consent), nor are the cache folder, the listen address, the two
// loop intervals and the provider mode, which the endpoint leaves as they
// are whatever the body says.
void ApplySettings(config::Config& target, const SettingsRequest& req);

}  // namespace halvora::server
