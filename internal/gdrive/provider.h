// The one interface through which the daemon touches cloud storage. Two
// implementations exist: the Google Drive client and the simulated cloud in
// the cache directory. Callers never keep a provider: they ask the provider
// getter each time they start a piece of cloud work, so a switch in Setup
// takes effect at the next operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace halvora::gdrive {

struct QuotaInfo {
  int64_t LimitBytes = 0;
  int64_t UsedBytes = 0;
  int64_t FreeBytes = 0;
  std::string UserEmail;
  std::string Provider;
};
// "limit_bytes", "used_bytes", "free_bytes", "user_email", "provider".
nlohmann::ordered_json ToJSON(const QuotaInfo& q);
// A size as people read it, in decimal units as disks are sold: "812
// bytes", "4.4 TB". For messages that say why a file found no room.
std::string ShortBytes(int64_t n);

struct RemoteFile {
  std::string ID;
  std::string Name;
  std::string ParentID;
  bool IsDir = false;
  int64_t Size = 0;
  std::string MD5Checksum;
  int64_t ModifiedAt = 0;
  bool Trashed = false;
};

struct UploadResult {
  std::string FileID;
  std::string MD5Checksum;
  int64_t Size = 0;
  // The MD5 of the bytes the upload read from the local file, from a
  // provider that hashes them as it reads (SendsMD5); empty otherwise.
  std::string SentMD5;
};

struct ChangeBatch {
  std::vector<RemoteFile> Changes;
  std::string NewStartToken;
};

// Bytes done so far, bytes in total.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

using base::Context;
using base::Result;
using base::Status;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> CreateFolder(const Context& ctx, const std::string& name,
                                           const std::string& parentID) = 0;
  virtual Status DeleteFile(const Context& ctx, const std::string& fileID) = 0;
  virtual Status DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                              const ProgressFn& onProgress) = 0;
  virtual Result<std::string> DownloadRange(const Context& ctx, const std::string& fileID, int64_t offset,
                                            int64_t length) = 0;
  virtual Result<std::string> EnsureRootFolder(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> GetStartPageToken(const Context& ctx) = 0;
  virtual bool IsAuthenticated() = 0;
  virtual Result<ChangeBatch> ListChanges(const Context& ctx, const std::string& pageToken) = 0;
  virtual Result<std::vector<RemoteFile>> ListFolderFiles(const Context& ctx, const std::string& folderID) = 0;
  virtual Status MoveRenameFile(const Context& ctx, const std::string& fileID, const std::string& newParentID,
                                const std::string& newName) = 0;
  virtual std::string Name() = 0;
  virtual Status PurgeFile(const Context& ctx, const std::string& fileID) = 0;
  virtual Status RestoreFile(const Context& ctx, const std::string& fileID) = 0;
  virtual Result<std::string> ShareLink(const Context& ctx, const std::string& fileID, bool anyone) = 0;
  virtual Result<QuotaInfo> StorageQuota(const Context& ctx) = 0;
  virtual Result<UploadResult> UploadFile(const Context& ctx, const std::string& localPath,
                                          const std::string& name, const std::string& parentID,
                                          const std::string& existingID, const ProgressFn& onProgress) = 0;
  virtual std::string UserEmail() = 0;

  // Whether the copy named fileID lives where this provider puts new copies.
  // A lone provider holds every id; the router (router.h) answers no for an
  // id of the cloud the user switched away from, which tells the engine that
  // the copy still has to move.
  virtual bool Holds(const std::string& fileID) {
    (void)fileID;
    return true;
  }
  // Whether UploadFile hashes the bytes it reads and hands the digest back
  // as UploadResult::SentMD5, so the caller need not read the file again.
  virtual bool SendsMD5() { return false; }
  // Whether ShareLink can hand out a link now. The simulated cloud never
  // can; Google can while an account is signed in.
  virtual bool CanShare() { return false; }
  // Whether the copy named fileID can be reached now: its own cloud signed in.
  virtual bool CanReach(const std::string& fileID) {
    (void)fileID;
    return IsAuthenticated();
  }

  // Trashes every file of fileIDs, as DeleteFile does each: one answer per
  // id, in their order. A cloud that takes several calls in one request
  // (DeleteBatchLimit above 1) sends them so; the others one by one.
  virtual std::vector<Status> DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs);
  // How many deletes one DeleteFiles call is worth handing over, and how
  // many such calls may be under way at once without running into the
  // cloud's rate limit.
  virtual int DeleteBatchLimit() { return 50; }
  virtual int DeleteCallsAtOnce() { return 4; }
};

// The function every user of the cloud calls each time it needs one.
using ProviderGetter = std::function<std::shared_ptr<Provider>()>;

// The provider cloud work goes to (router.cpp): new copies go to Google when
// the provider mode is exactly "gdrive", signed in or not (a sign-in Google
// refused leaves uploads waiting rather than landing in the sandbox), and to
// the simulated cloud otherwise; work on an existing copy goes to the cloud
// that holds it.
std::shared_ptr<Provider> ActiveProvider(std::string_view providerMode, const std::shared_ptr<Provider>& google,
                                         const std::shared_ptr<Provider>& simulated);

}  // namespace halvora::gdrive
