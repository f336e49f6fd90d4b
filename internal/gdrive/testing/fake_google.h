// A fake of Google's OAuth endpoints and the parts of Drive v3 the client
// uses, served over plain HTTP on 127.0.0.1 for tests.
//
// It is strict where Google is: 64-bit numbers come back as JSON strings,
// only the fields asked for with "fields" are returned (and unknown field
// names are refused), query literals must be escaped correctly, access tokens
// expire and refresh tokens can be revoked, and resumable sessions answer
// 308 with a Range header only once they hold bytes and refuse non-final
// chunks that are not multiples of 256 KiB, and a file larger than the
// account's free room (limit minus usage) is refused with 403
// storageQuotaExceeded when its upload starts. Faults can be scripted per
// route: an error status, a dropped connection, or a chunk of which the
// server keeps only a part. Batch requests (Drive's /batch/drive/v3) are
// taken apart and each call answered on its own, faults and rate limit
// included.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gdrive/google_client.h"

namespace halvora::gdrive::testing {

struct FakeFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::vector<std::string> parents;
  bool trashed = false;
  std::string content;
  std::string modifiedTime;
  bool hasWebViewLink = true;
  std::vector<std::string> permissions;  // "type:role"
};

struct Fault {
  std::string method;      // empty: any method
  std::string pathPrefix;  // matched against the request path
  int status = 0;          // answer with this status and a Google error body
  std::string reason;      // the body's reason (empty: Google's for the status)
  bool drop = false;       // or cut the connection after the headers
  int64_t keepBytes = -1;  // a chunk: the session keeps this many of its bytes first
  bool onlyChunks = false; // a session PUT carrying data (not a status query)
  int skip = 0;  // let this many matching requests through first
  int times = 1;
  std::map<std::string, std::string> headers;  // extra answer headers
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::string contentRange;
  std::string range;
  size_t bodySize = 0;
  int status = 0;  // what the fake answered (a dropped one counts as its status line)
  bool batchPart = false;  // one call of a batch request (the batch itself is recorded too)
};

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string BaseURL() const { return base_; }
  // Client settings with every Google address pointing here and waits that
  // are recorded instead of slept.
  GoogleSettings Settings();
  std::vector<std::chrono::milliseconds> Sleeps();

  // ---- OAuth ----
  const std::string clientID = "1234-fake.apps.example";
  const std::string clientSecret = "fake-secret-value";
  // An installed-application client file whose endpoints point here.
  std::string ClientFile() const;
  // Walks the consent screen like a browser: returns the redirect the user
  // would be sent to (callback address with code and state), or an error page.
  std::string Consent(const std::string& authURL);
  void ExpireAccessTokens();
  void RevokeRefreshTokens();
  void SetAccessTokenLifetime(int64_t seconds);
  void SetRotateRefreshToken(bool on);
  int RefreshCount();
  int ExchangeCount();
  // Slows the token endpoint down (to widen races between refreshers).
  void SetTokenDelay(std::chrono::milliseconds d);

  // ---- Drive ----
  static constexpr const char* kRootID = "root-folder-id";
  std::string AddFolder(const std::string& name, const std::string& parent = kRootID);
  std::string AddFile(const std::string& name, const std::string& parent, const std::string& content);
  std::optional<FakeFile> File(const std::string& id);
  void Update(const std::string& id, const std::function<void(FakeFile&)>& change);
  // The same as a change made at Google: the file's modified time moves and
  // the change feed reports it. False when there is no such file.
  bool ChangeFile(const std::string& id, const std::function<void(FakeFile&)>& change);
  // Every file and folder, in the order they were made.
  std::vector<FakeFile> Files();
  void SetQuota(std::optional<int64_t> limit, int64_t usage);
  void SetEmail(std::string email);
  void SetAboutFails(int status);  // 0: answer normally
  void SetRangeOn308(bool on);     // false: 308 answers never carry Range
  void SetIgnoreRange(bool on);    // true: ranged GETs answer 200 with the whole file
  void SetChangesPageSize(size_t n);
  // A scripted fault matches a batch's parts by their own method and path,
  // so it fails that one call and the batch answers the others.
  void AddFault(Fault f);
  // At most calls Drive calls (each part of a batch counts) in any window;
  // the ones past it answer 429 rateLimitExceeded, as Google's per-user
  // limit does. 0: no limit.
  void SetRateLimit(int calls, std::chrono::milliseconds window = std::chrono::seconds(1));
  // Every fault not used up yet is forgotten: Google answers normally again.
  void ClearFaults();
  std::vector<SeenRequest> Requests();
  void ClearRequests();
  int SessionCount();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string base_;
  std::thread thread_;
};

std::string MD5Hex(const std::string& data);

// A URL's query parameters, unescaped; a name without "=" has an empty value.
std::map<std::string, std::string> QueryOf(const std::string& url);

// Signs the client in through the fake's consent screen, as a user would.
base::Status SignInWithFake(FakeGoogle& fake, Client& client);

}  // namespace halvora::gdrive::testing
