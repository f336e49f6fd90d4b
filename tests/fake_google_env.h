// The daemon's environment for the suite's fake Google.
#pragma once

#include <map>
#include <string>

#include "gdrive/testing/fake_google.h"
#include "running_daemon.h"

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

// Starts the daemon on the fake (with its client pair, and the drive tried
// again every 200 ms once signed in), keeps its files local, signs it in
// unless a kept token already does, and waits for its drive to be mounted.
inline ::testing::AssertionResult StartOnFakeGoogle(RunningDaemon& d, gdrive::testing::FakeGoogle& fake) {
  auto env = FakeGoogleEnv(fake, /*with_client=*/true);
  env["HV_AUTOMOUNT_PERIOD_MS"] = "200";
  if (auto s = d.Start(env); !s) return s;
  if (auto s = d.KeepFilesLocal(); !s) return s;
  if (d.Status()["gdrive_connected"] != true) {
    Reply start = d.Call("POST", "/api/oauth/start");
    std::string url = start.json.is_object() ? start.json.value("auth_url", "") : "";
    std::string callback = fake.Consent(url);
    std::string prefix = "http://" + d.Addr();
    if (!callback.starts_with(prefix)) return ::testing::AssertionFailure() << "consent: " << callback;
    Reply page = d.Call("GET", callback.substr(prefix.size()));
    if (page.status != 200) return ::testing::AssertionFailure() << page.body << "\n" << d.Log();
  }
  if (d.Status()["active_provider"] != "gdrive") return ::testing::AssertionFailure() << d.Status().dump();
  if (!Eventually([&] { return d.Mounted(); })) return ::testing::AssertionFailure() << d.Mount().dump();
  return ::testing::AssertionSuccess();
}

}  // namespace halvora::testing
