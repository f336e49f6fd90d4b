// The fake Google as a program, for tests that drive the daemon from
// outside (a browser, the desktop app, a shell). It prints one "KEY value"
// line per address and the client pair, then "READY", and reads commands
// from standard input, one a line. Each is answered with one line: "OK",
// "OK <value>" for a command that gives one, or "ERR <the command>".
//
//   about-fails <status>          the about call answers <status> (0: normally)
//   email <address>               the signed-in account's address
//   quota <limit> <usage>         the account's quota in bytes; a file larger
//                                 than limit less usage is refused (403
//                                 storageQuotaExceeded) when its upload starts
//   revoke                        every refresh token stops working (the next
//                                 refresh answers invalid_grant)
//   expire                        every access token runs out now
//   fail <method> <path> <status> [times]
//                                 requests of <method> ("*": any) whose path
//                                 starts with <path> answer <status> with
//                                 Google's error body, <times> times (1)
//                                 (a batch's calls match by their own method
//                                 and path: that call fails, the rest do not)
//   drop <method> <path> [times]  the same, but the connection is cut after
//                                 the headers
//   rate <calls> [window-ms]      at most <calls> Drive calls (each call of a
//                                 batch counts) in any window of 1000 ms (or
//                                 <window-ms>); the rest answer 429 (0: no limit)
//   cut-upload <bytes> [times]    a resumable upload's next chunk: the fake
//                                 keeps its first <bytes> bytes and cuts the
//                                 connection
//   list                          "OK " and every file as one JSON array of
//                                 {"id", "name", "parents", "trashed",
//                                  "folder", "size", "md5"}
//   add-folder <parent> <name>    "OK <id>" (parent "root": the top level)
//   add-file <parent> <name> <content...>
//                                 "OK <id>"; the rest of the line is the content
//   write <id> <content...>       new contents, reported by the change feed
//   rename <id> <name>            likewise
//   trash <id>, untrash <id>      likewise
//   quit                          shuts down (so does end of input)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gdrive/testing/fake_google.h"

using halvora::gdrive::testing::Fault;
using halvora::gdrive::testing::FakeFile;
using halvora::gdrive::testing::FakeGoogle;

namespace {

// What is left of the line after the words read so far, without the one
// space that separates it.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

std::string ListJSON(FakeGoogle& fake) {
  nlohmann::json arr = nlohmann::json::array();
  for (const FakeFile& f : fake.Files()) {
    arr.push_back({{"id", f.id},
                   {"name", f.name},
                   {"parents", f.parents},
                   {"trashed", f.trashed},
                   {"folder", f.mimeType == halvora::gdrive::kFolderMimeType},
                   {"size", f.content.size()},
                   {"md5", halvora::gdrive::testing::MD5Hex(f.content)}});
  }
  return arr.dump();
}

std::string Parent(const std::string& p) { return p == "root" ? FakeGoogle::kRootID : p; }

}  // namespace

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
    std::string value;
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
    } else if (cmd == "revoke") {
      fake.RevokeRefreshTokens();
    } else if (cmd == "expire") {
      fake.ExpireAccessTokens();
    } else if (cmd == "fail" || cmd == "drop") {
      Fault f;
      ok = static_cast<bool>(in >> f.method >> f.pathPrefix);
      if (ok && cmd == "fail") ok = static_cast<bool>(in >> f.status) && f.status >= 100 && f.status <= 599;
      if (cmd == "drop") f.drop = true;
      if (ok && !(in >> f.times)) f.times = 1;
      ok = ok && f.times > 0 && !f.pathPrefix.empty() && f.pathPrefix.front() == '/';
      if (f.method == "*") f.method.clear();
      if (ok) fake.AddFault(f);
    } else if (cmd == "rate") {
      int calls = 0, windowMs = 1000;
      ok = static_cast<bool>(in >> calls) && calls >= 0;
      if (ok && !(in >> windowMs)) windowMs = 1000;
      ok = ok && windowMs > 0;
      if (ok) fake.SetRateLimit(calls, std::chrono::milliseconds(windowMs));
    } else if (cmd == "cut-upload") {
      Fault f;
      f.method = "PUT";
      f.pathPrefix = "/upload/drive/v3/files";
      f.onlyChunks = true;
      f.drop = true;
      ok = static_cast<bool>(in >> f.keepBytes) && f.keepBytes >= 0;
      if (ok && !(in >> f.times)) f.times = 1;
      ok = ok && f.times > 0;
      if (ok) fake.AddFault(f);
    } else if (cmd == "list") {
      value = ListJSON(fake);
    } else if (cmd == "add-folder") {
      std::string parent;
      ok = static_cast<bool>(in >> parent);
      std::string name = Rest(in);
      ok = ok && !name.empty();
      if (ok) value = fake.AddFolder(name, Parent(parent));
    } else if (cmd == "add-file") {
      std::string parent, name;
      ok = static_cast<bool>(in >> parent >> name);
      if (ok) value = fake.AddFile(name, Parent(parent), Rest(in));
    } else if (cmd == "write" || cmd == "rename" || cmd == "trash" || cmd == "untrash") {
      std::string id;
      ok = static_cast<bool>(in >> id);
      std::string rest = Rest(in);
      if (cmd == "rename") ok = ok && !rest.empty();
      if (ok) {
        ok = fake.ChangeFile(id, [&](FakeFile& f) {
          if (cmd == "write") f.content = rest;
          if (cmd == "rename") f.name = rest;
          if (cmd == "trash") f.trashed = true;
          if (cmd == "untrash") f.trashed = false;
        });
      }
    } else if (!cmd.empty()) {
      ok = false;
    }
    if (!ok) {
      std::printf("ERR %s\n", line.c_str());
    } else if (value.empty()) {
      std::printf("OK\n");
    } else {
      std::printf("OK %s\n", value.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
