// The provider the rest of the daemon sees: new cloud copies go to the
// cloud the user chose (the "home" cloud), and work on an existing copy
// (reading, trashing, restoring, purging, sharing, moving it) goes to the
// cloud that holds that copy. So a file keeps working after the user
// switches clouds, until the engine has moved its copy over.
//
// Which cloud holds a copy is read from its id: the simulated cloud names
// everything "sim-..." (files, folders and its root), and Google's ids are
// never shaped so. Ids in the store, the queued cloud operations and
// Recently Deleted all carry that mark already, so stores made before
// switching was possible need no change.
#pragma once

#include <memory>
#include <string>

#include "gdrive/provider.h"

namespace halvora::gdrive {

// The kv key naming the Google account whose queued work a forced
// disconnect kept. While it is set that work waits: it is made once this
// account signs in again, and given up, with a report, when another does.
inline constexpr const char* kGooglePendingAccountKey = "gdrive_pending_account";

// How every id of the simulated cloud begins.
inline constexpr const char* kSandboxIDPrefix = "sim-";
// Whether id names a copy in the simulated cloud.
bool IsSandboxID(std::string_view id);

class Router : public Provider {
 public:
  // google may be null (a build or test without it); then every copy is
  // the sandbox's.
  Router(std::shared_ptr<Provider> home, std::shared_ptr<Provider> google, std::shared_ptr<Provider> sandbox);

  // The cloud that holds the copy named id.
  Provider& HolderOf(const std::string& id);
  Provider& Home() { return *home_; }

  Result<std::string> CreateFolder(const Context& ctx, const std::string& name, const std::string& parentID) override;
  Status DeleteFile(const Context& ctx, const std::string& fileID) override;
  Status DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                      const ProgressFn& onProgress) override;
  Result<std::string> DownloadRange(const Context& ctx, const std::string& fileID, int64_t offset,
                                    int64_t length) override;
  Result<std::string> EnsureRootFolder(const Context& ctx, const std::string& name) override;
  Result<std::string> GetStartPageToken(const Context& ctx) override;
  bool IsAuthenticated() override;
  Result<ChangeBatch> ListChanges(const Context& ctx, const std::string& pageToken) override;
  Result<std::vector<RemoteFile>> ListFolderFiles(const Context& ctx, const std::string& folderID) override;
  Status MoveRenameFile(const Context& ctx, const std::string& fileID, const std::string& newParentID,
                        const std::string& newName) override;
  std::string Name() override;
  Status PurgeFile(const Context& ctx, const std::string& fileID) override;
  Status RestoreFile(const Context& ctx, const std::string& fileID) override;
  Result<std::string> ShareLink(const Context& ctx, const std::string& fileID, bool anyone) override;
  Result<QuotaInfo> StorageQuota(const Context& ctx) override;
  Result<UploadResult> UploadFile(const Context& ctx, const std::string& localPath, const std::string& name,
                                  const std::string& parentID, const std::string& existingID,
                                  const ProgressFn& onProgress) override;
  std::string UserEmail() override;
  bool Holds(const std::string& fileID) override;
  bool CanReach(const std::string& fileID) override;
  bool SendsMD5() override { return home_->SendsMD5(); }
  // Whether the chosen cloud can give links: the status offers sharing by it.
  bool CanShare() override { return home_->CanShare(); }
  // Each id goes to the cloud that holds it, in one call per cloud.
  std::vector<Status> DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs) override;
  // The smaller of the two clouds' limits: a batch may go to either.
  int DeleteBatchLimit() override;
  int DeleteCallsAtOnce() override;

 private:
  std::shared_ptr<Provider> home_;
  std::shared_ptr<Provider> google_;
  std::shared_ptr<Provider> sandbox_;
};

}  // namespace halvora::gdrive
