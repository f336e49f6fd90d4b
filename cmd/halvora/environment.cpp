/*
 * Reads the daemon's environment variables into plain values or into process-wide settings:
 * Google's addresses, the auto-mount period, one command-table tool path and the disk tools'
 * system root. Each reader treats an unset or empty variable as absent and keeps the built-in
 * value. The two Apply functions log a refused value and an accepted one alike.
 */
#include "cmd/halvora/environment.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "cmdrun/runner.h"
#include "devclean/system_root.h"

namespace halvora::cmd {

gdrive::GoogleSettings GoogleSettingsFromEnv() {
  gdrive::GoogleSettings g;
  // take overwrites a field only for a non-empty value, so HALVORA_GOOGLE_API_BASE set to nothing
  // leaves the built-in base.
  auto take = [](const char* name, std::string& into) {
    if (const char* v = std::getenv(name); v && *v) into = v;
  };
  take("HALVORA_GOOGLE_AUTH_URL", g.AuthURL);
  take("HALVORA_GOOGLE_TOKEN_URL", g.TokenURL);
  take("HALVORA_GOOGLE_API_BASE", g.APIBase);
  take("HALVORA_GOOGLE_UPLOAD_BASE", g.UploadBase);
  take("HALVORA_GOOGLE_DRIVE_WEB_BASE", g.DriveWebBase);
  take("HALVORA_GOOGLE_CONSOLE_BASE", g.ConsoleBase);
  take("HALVORA_GOOGLE_CONSOLE_DRIVE_API_PAGE", g.ConsoleDriveAPIPage);
  return g;
}

std::chrono::milliseconds AutoMountPeriodFromEnv(std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv("HV_AUTOMOUNT_PERIOD_MS"); v && *v) {
    // The whole value must be digits forming a positive number. "250" gives 250 ms, "250ms" leaves
    // end on 'm', and "0" or "-5" fail ms > 0; the last three all fall back.
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

std::optional<ToolOverride> ParseToolOverride(std::string_view text) {
  const size_t eq = text.find('=');
  // Splitting at the first '=' keeps any later '=' inside the path, and an '=' at index 0 means an
  // empty name.
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = text.substr(0, eq), path = text.substr(eq + 1);
  // A relative path would run from whatever folder the daemon started in.
  if (!path.starts_with('/')) return std::nullopt;
  return ToolOverride{std::string(name), std::string(path)};
}

void ApplyToolOverrideFromEnv() {
  const char* v = std::getenv("HV_TOOL_PATH");
  if (v == nullptr || *v == '\0') return;
  auto o = ParseToolOverride(v);
  if (!o) {
    base::Logf("HV_TOOL_PATH ignored: expected name=/absolute/path, got \"%s\"", v);
    return;
  }
  cmdrun::SetToolPath(o->name, o->path);
  base::Logf("Tool %s runs %s (HV_TOOL_PATH)", o->name.c_str(), o->path.c_str());
}

void ApplySystemRootFromEnv() {
  const char* v = std::getenv("HV_SYSTEM_ROOT");
  if (v == nullptr || *v == '\0') return;
  const std::string root = v;
  if (root.front() != '/') {
    base::Logf("HV_SYSTEM_ROOT ignored: expected an absolute folder, got \"%s\"", v);
    return;
  }
  devclean::systemRoot = [root] { return root; };
  base::Logf("The disk tools look for the system's places under %s (HV_SYSTEM_ROOT)", v);
}

}  // namespace halvora::cmd
