// What the daemon takes from its environment, read in one place so the
// rest of the composition gets plain values: Google's addresses (a test or
// a proxy stands in for Google) and the auto-mount period (tests shorten it
// to watch it tick), one tool of the command table pointed at another
// program (a test's recorded client), and the disk tools' system root. The README's "Environment" table
// lists them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "gdrive/google_client.h"

namespace halvora::cmd {

// HALVORA_GOOGLE_AUTH_URL, _TOKEN_URL, _API_BASE, _UPLOAD_BASE,
// _DRIVE_WEB_BASE, _CONSOLE_BASE and _CONSOLE_DRIVE_API_PAGE over the
// built-in addresses.
gdrive::GoogleSettings GoogleSettingsFromEnv();

// HV_AUTOMOUNT_PERIOD_MS when it is a positive number, else fallback.
std::chrono::milliseconds AutoMountPeriodFromEnv(std::chrono::milliseconds fallback);

struct ToolOverride {
  std::string name;
  std::string path;
};

// "name=/absolute/path", split at the first "=" (table names may be paths
// themselves); anything else gives nothing.
std::optional<ToolOverride> ParseToolOverride(std::string_view text);

// HV_TOOL_PATH into the command table; a value that does not parse is
// logged and left out.
void ApplyToolOverrideFromEnv();

// HV_SYSTEM_ROOT, an absolute folder, as the disk tools' system root: the
// machine's own places (/var/log, /etc/xdg/autostart, /Library/...) are
// looked for under it instead of "/", so a test's daemon sees the test's
// fake system and never the real one. Anything else is logged and left out.
void ApplySystemRootFromEnv();

}  // namespace halvora::cmd
