// The daemon's environment for the suite's fake Google.
#pragma once

#include <map>
#include <string>

#include "gdrive/testing/fake_google.h"

namespace halvora::testing {

// Every Google address the daemon reaches, on the fake; with the fake's
// client pair too when `with_client`, so a sign-in needs no client file.
inline std::map<std::string, std::string> FakeGoogleEnv(gdrive::testing::FakeGoogle& fake, bool with_client) {
  gdrive::GoogleSettings g = fake.Settings();
  std::map<std::string, std::string> env = {{"HALVORA_GOOGLE_AUTH_URL", g.AuthURL},
                                            {"HALVORA_GOOGLE_TOKEN_URL", g.TokenURL},
                                            {"HALVORA_GOOGLE_API_BASE", g.APIBase},
                                            {"HALVORA_GOOGLE_UPLOAD_BASE", g.UploadBase},
                                            {"HALVORA_GOOGLE_DRIVE_WEB_BASE", g.DriveWebBase},
                                            {"HALVORA_GOOGLE_CONSOLE_BASE", g.ConsoleBase},
                                            {"HALVORA_GOOGLE_CONSOLE_DRIVE_API_PAGE", g.ConsoleDriveAPIPage}};
  if (with_client) {
    env["HALVORA_GOOGLE_CLIENT_ID"] = fake.clientID;
    env["HALVORA_GOOGLE_CLIENT_SECRET"] = fake.clientSecret;
  }
  return env;
}

}  // namespace halvora::testing
