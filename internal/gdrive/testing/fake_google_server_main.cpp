// The fake Google as a program, for tests that drive the daemon from
// outside (a browser, the desktop app). It prints one "KEY value" line per
// address and the client pair, then "READY", and reads commands from
// standard input, one a line:
//   about-fails <status>   the about call answers <status> (0: normally)
//   email <address>        the signed-in account's address
//   quota <limit> <usage>  the account's quota in bytes
//   quit                   shuts down (so does end of input)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "gdrive/testing/fake_google.h"

using halvora::gdrive::testing::FakeGoogle;

int main() {
  FakeGoogle fake;
  fake.SetEmail("someone@example.test");
  fake.SetQuota(int64_t{15} << 30, int64_t{3} << 30);
  halvora::gdrive::GoogleSettings s = fake.Settings();
  std::printf("HALVORA_GOOGLE_AUTH_URL %s\n", s.AuthURL.c_str());
  std::printf("HALVORA_GOOGLE_TOKEN_URL %s\n", s.TokenURL.c_str());
  std::printf("HALVORA_GOOGLE_API_BASE %s\n", s.APIBase.c_str());
  std::printf("HALVORA_GOOGLE_UPLOAD_BASE %s\n", s.UploadBase.c_str());
  std::printf("HALVORA_GOOGLE_DRIVE_WEB_BASE %s\n", s.DriveWebBase.c_str());
  std::printf("HALVORA_GOOGLE_CONSOLE_BASE %s\n", s.ConsoleBase.c_str());
  std::printf("HALVORA_GOOGLE_CONSOLE_DRIVE_API_PAGE %s\n", s.ConsoleDriveAPIPage.c_str());
  std::printf("CLIENT_ID %s\n", fake.clientID.c_str());
  std::printf("CLIENT_SECRET %s\n", fake.clientSecret.c_str());
  // The client file is JSON without line breaks, so it fits on its line.
  std::printf("CLIENT_FILE %s\n", fake.ClientFile().c_str());
  std::printf("READY\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    bool ok = true;
    if (cmd == "about-fails") {
      int status = 0;
      ok = static_cast<bool>(in >> status);
      if (ok) fake.SetAboutFails(status);
    } else if (cmd == "email") {
      std::string email;
      ok = static_cast<bool>(in >> email);
      if (ok) fake.SetEmail(email);
    } else if (cmd == "quota") {
      int64_t limit = 0, usage = 0;
      ok = static_cast<bool>(in >> limit >> usage);
      if (ok) fake.SetQuota(limit, usage);
    } else if (!cmd.empty()) {
      ok = false;
    }
    std::printf(ok ? "OK\n" : "ERR %s\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
