#include "cmd/halvora/environment.h"

#include <cstdlib>
#include <string>

namespace halvora::cmd {

gdrive::GoogleSettings GoogleSettingsFromEnv() {
  gdrive::GoogleSettings g;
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
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

}  // namespace halvora::cmd
