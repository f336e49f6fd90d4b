// The user's Google Drive as a cloud provider: Google sign-in (which OAuth
// client to use, the consent address, the code exchange, the saved token)
// and the Drive v3 operations, including resumable upload.
//
// Every Google address is a setting whose default is Google's real one, so
// tests point the client at a local fake. The client's lock guards only its
// configuration and the current session; no network call runs under it, so
// a slow request never holds up IsAuthenticated or a sign-out. Tokens and the
// client secret never reach an error text or the log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "gdrive/google_http.h"
#include "gdrive/oauth.h"
#include "gdrive/provider.h"

namespace halvora::gdrive {

class Session;

// The OAuth client built into this program (empty unless the build supplied
// one; see HALVORA_GOOGLE_CLIENT_ID in the package's CMakeLists).
std::string DefaultClientID();
std::string DefaultClientSecret();
// Whether the build carries a client id and secret.
bool HasBuiltIn();

extern const char kFolderMimeType[];

struct GoogleSettings {
  std::string AuthURL = "https://accounts.google.com/o/oauth2/auth";
  std::string TokenURL = "https://oauth2.googleapis.com/token";
  std::string APIBase = "https://www.googleapis.com";     // + "/drive/v3/..."
  std::string UploadBase = "https://www.googleapis.com";  // + "/upload/drive/v3/files"
  std::string DriveWebBase = "https://drive.google.com";  // + "/open?id=..."
  std::string ConsoleBase = "https://console.cloud.google.com";
  std::string ConsoleDriveAPIPage = "https://console.cloud.google.com/apis/library/drive.googleapis.com";
  std::string Scope = "https://www.googleapis.com/auth/drive.file";

  // The built-in client; a runtime override of the build's pair.
  std::string BuiltInClientID = DefaultClientID();
  std::string BuiltInClientSecret = DefaultClientSecret();

  // Seams for tests; empty means the real thing.
  std::function<std::string(const std::string& name)> Getenv;
  std::function<SystemTime()> Now;
  // Waits d or until ctx ends; false when ctx ended first.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> Sleep;

  // How long a consent address stays good for its callback.
  std::chrono::milliseconds SignInLifetime = std::chrono::minutes(10);
  // TryLoadSavedAuth's limit when its caller gives no deadline.
  std::chrono::milliseconds StartupTimeout = std::chrono::seconds(10);
  // Metadata calls and the token endpoint.
  HttpLimits MetadataLimits{std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::minutes(2)};
  // Whole-file downloads: no total cap, but a stalled transfer ends.
  HttpLimits TransferLimits{std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::milliseconds(0)};
  // One upload request: a one-request upload or one resumable chunk.
  HttpLimits UploadLimits{std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::minutes(15)};
};

class Client : public Provider {
 public:
  static constexpr int64_t kSimpleUploadLimit = 5 * 1024 * 1024;
  static constexpr int64_t kChunkSize = 8 * 1024 * 1024;
  static constexpr int kMaxRetries = 5;
  static constexpr size_t kDownloadBuffer = 256 * 1024;
  // How long the room last asked for stands in for asking again before an
  // upload that fits it. Google's own refusal covers a change meanwhile.
  static constexpr std::chrono::seconds kRoomMemory{60};

  Client(std::string credentialsPath, std::string tokenPath, GoogleSettings settings = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- sign-in ----
  std::string Name() override { return "gdrive"; }
  bool IsAuthenticated() override;
  bool CanShare() override { return IsAuthenticated(); }
  std::string UserEmail() override;
  // Google refused the saved sign-in (the grant was revoked or ran out):
  // the user has to sign in again. Cleared by a sign-in or a disconnect.
  bool NeedsReconnect() const { return needsReconnect_.load(); }
  bool HasCredentials();
  bool HasCustomCredentials();
  bool HasBuiltInClient() const;
  base::Status SaveCredentials(std::string_view raw);
  base::Status SaveClientIDSecret(std::string_view clientID, std::string_view clientSecret);
  base::Status UseBuiltIn();
  // The consent-screen address for a sign-in that returns to redirectURL.
  // It carries a fresh random state that ExchangeCode accepts once.
  base::Result<std::string> AuthURL(const std::string& redirectURL);
  base::Status ExchangeCode(const base::Context& ctx, const std::string& code, const std::string& state);
  base::Status Disconnect();
  // Loads the client and the saved token at start-up. Gives up at ctx's
  // deadline, or after the start-up limit when ctx has none.
  base::Status TryLoadSavedAuth(const base::Context& ctx);

  const GoogleSettings& Settings() const { return settings_; }

  // ---- Drive operations ----
  Result<QuotaInfo> StorageQuota(const Context& ctx) override;
  Result<std::string> EnsureRootFolder(const Context& ctx, const std::string& name) override;
  Result<std::string> CreateFolder(const Context& ctx, const std::string& name, const std::string& parentID) override;
  Result<UploadResult> UploadFile(const Context& ctx, const std::string& localPath, const std::string& name,
                                  const std::string& parentID, const std::string& existingID,
                                  const ProgressFn& onProgress) override;
  Status DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                      const ProgressFn& onProgress) override;
  Result<std::string> DownloadRange(const Context& ctx, const std::string& fileID, int64_t offset,
                                    int64_t length) override;
  Status DeleteFile(const Context& ctx, const std::string& fileID) override;
  // Trashes the files through Drive's batch endpoint, one part per file.
  std::vector<Status> DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs) override;
  // Drive takes at most 100 calls in a batch and counts each against the
  // account's rate; two batches at once stay well inside it.
  int DeleteBatchLimit() override { return 100; }
  int DeleteCallsAtOnce() override { return 2; }
  Status RestoreFile(const Context& ctx, const std::string& fileID) override;
  Status PurgeFile(const Context& ctx, const std::string& fileID) override;
  Result<std::string> ShareLink(const Context& ctx, const std::string& fileID, bool anyone) override;
  Status MoveRenameFile(const Context& ctx, const std::string& fileID, const std::string& newParentID,
                        const std::string& newName) override;
  Result<std::string> GetStartPageToken(const Context& ctx) override;
  Result<ChangeBatch> ListChanges(const Context& ctx, const std::string& pageToken) override;
  Result<std::vector<RemoteFile>> ListFolderFiles(const Context& ctx, const std::string& folderID) override;

 private:
  SystemTime now() const;
  bool sleep(const Context& ctx, std::chrono::milliseconds d) const;
  std::string getenv(const std::string& name) const;

  base::Status loadOAuthConfig();
  std::pair<std::string, std::string> envOrDefaultCreds() const;
  base::Status saveToken(const Token& t);
  base::Status initService(const Context& ctx, const OAuthConfig& cfg, const Token& tok);
  base::Result<std::shared_ptr<Session>> service();

  // A Drive metadata call: JSON in, JSON out; a non-2xx answer is an error.
  base::Result<nlohmann::json> apiCall(const Context& ctx, Session& s, const std::string& method,
                                       const std::string& pathAndQuery, const nlohmann::json* body);
  Status setTrashed(const Context& ctx, const std::string& fileID, bool trashed);
  Result<UploadResult> uploadSimple(const Context& ctx, Session& s, const std::string& localPath,
                                    const std::string& name, const std::string& parentID,
                                    const std::string& existingID, int64_t size, const ProgressFn& onProgress);
  Result<UploadResult> uploadResumable(const Context& ctx, Session& s, const std::string& localPath,
                                       const std::string& name, const std::string& parentID,
                                       const std::string& existingID, int64_t size, const ProgressFn& onProgress);
  // Whether a file of size bytes fits the account's room: checked against
  // the room last asked for while that is fresh, and asked afresh before a
  // refusal (kNoSpace). An account without a limit always has room; one
  // whose room cannot be asked is left for Google to refuse.
  Status checkRoom(const Context& ctx, const std::shared_ptr<Session>& s, int64_t size);
  void rememberRoom(const std::shared_ptr<Session>& s, const QuotaInfo& q);
  void roomTaken(int64_t size);
  // Where the server's copy of a resumable session ends; nullopt when the
  // answer does not say.
  std::optional<int64_t> queryResumeOffset(const Context& ctx, Session& s, const std::string& sessionURL,
                                           int64_t total);

  const std::string credentialsPath_;
  const std::string tokenPath_;
  const GoogleSettings settings_;
  PendingSignIn pending_;

  mutable std::shared_mutex mu_;
  // Held across EnsureRootFolder's look-up and create: two callers at once
  // (the connection test and a sync) would otherwise both miss the folder
  // and each make one. Timed, so a caller behind a hung one still keeps to
  // its own context.
  std::timed_mutex rootFolderMu_;
  std::optional<OAuthConfig> oauthCfg_;
  std::shared_ptr<Session> session_;
  std::string userEmail_;
  std::atomic<bool> needsReconnect_{false};
  // The account's room as last asked, for the session it was asked with.
  // Each upload would otherwise cost one more call to Google.
  std::mutex roomMu_;
  std::optional<QuotaInfo> room_;
  std::weak_ptr<Session> roomSession_;
  SystemTime roomAt_{};
};

std::shared_ptr<Client> NewClient(std::string credentialsPath, std::string tokenPath, GoogleSettings settings = {});

// The last byte number of a "Range: bytes=0-N" header.
std::optional<int64_t> ParseRangeEnd(std::string_view header);
// A Drive query literal: backslashes and apostrophes escaped.
std::string EscapeQueryLiteral(std::string_view s);

}  // namespace halvora::gdrive
