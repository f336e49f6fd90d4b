/*
 * Puts one Provider face on two clouds and decides which cloud takes each call only from the id's
 * "sim-" prefix. ActiveProvider picks the home cloud from the mode and wraps it, with both clouds,
 * in a fresh Router on each call. Calls that create something or read account-wide state (folders,
 * the root, the change feed, quota, email, name, sign-in) go to home. Calls on an existing copy go
 * through HolderOf. DeleteFiles splits its ids by holder and puts the answers back in the caller's
 * order, and the batch limits take the smallest value among the clouds present.
 */
#include "gdrive/router.h"

#include <algorithm>

namespace halvora::gdrive {

bool IsSandboxID(std::string_view id) { return id.starts_with(kSandboxIDPrefix); }

std::shared_ptr<Provider> ActiveProvider(std::string_view providerMode, const std::shared_ptr<Provider>& google,
                                         const std::shared_ptr<Provider>& simulated) {
  // Home is Google only for the exact mode "gdrive" with a non-null google; sign-in state is not
  // consulted, and a null google falls back to the simulated cloud.
  auto home = providerMode == "gdrive" && google ? google : simulated;
  return std::make_shared<Router>(home, google, simulated);
}

Router::Router(std::shared_ptr<Provider> home, std::shared_ptr<Provider> google, std::shared_ptr<Provider> sandbox)
    : home_(std::move(home)), google_(std::move(google)), sandbox_(std::move(sandbox)) {}

Provider& Router::HolderOf(const std::string& id) {
  // A missing cloud falls back to home. With google null, home is the simulated cloud, so a
  // Google-shaped id also lands there.
  if (IsSandboxID(id)) return sandbox_ ? *sandbox_ : *home_;
  return google_ ? *google_ : *home_;
}

// An empty id names no copy, so there is nothing to move and it counts as held. Otherwise the
// holder is compared to home by address.
bool Router::Holds(const std::string& fileID) { return fileID.empty() || &HolderOf(fileID) == home_.get(); }

bool Router::CanReach(const std::string& fileID) {
  // With no copy to look at, reach means the home cloud is signed in.
  if (fileID.empty()) return home_->IsAuthenticated();
  return HolderOf(fileID).IsAuthenticated();
}

Result<std::string> Router::CreateFolder(const Context& ctx, const std::string& name, const std::string& parentID) {
  return home_->CreateFolder(ctx, name, parentID);
}

Status Router::DeleteFile(const Context& ctx, const std::string& fileID) {
  return HolderOf(fileID).DeleteFile(ctx, fileID);
}

std::vector<Status> Router::DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs) {
  std::vector<Status> out(fileIDs.size());
  // Groups keep first-seen order. HolderOf yields at most three distinct providers, so a linear
  // find is enough. Example: ids [sim-a, g1, sim-b] give sandbox {0,2} and google {1}; the sandbox
  // gets [sim-a, sim-b], and its answers go to out[0] and out[2].
  std::vector<std::pair<Provider*, std::vector<size_t>>> groups;
  for (size_t i = 0; i < fileIDs.size(); ++i) {
    Provider* holder = &HolderOf(fileIDs[i]);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == holder; });
    if (it == groups.end()) it = groups.insert(groups.end(), {holder, {}});
    it->second.push_back(i);
  }
  for (const auto& [holder, at] : groups) {
    std::vector<std::string> ids;
    ids.reserve(at.size());
    for (size_t i : at) ids.push_back(fileIDs[i]);
    auto answers = holder->DeleteFiles(ctx, ids);
    for (size_t k = 0; k < at.size(); ++k) {
      // A holder that returns fewer answers than ids gets a failure naming each unanswered id,
      // rather than leaving that slot default-constructed.
      out[at[k]] = k < answers.size() ? std::move(answers[k]) : base::Fail("delete: no answer for " + ids[k]);
    }
  }
  return out;
}

int Router::DeleteBatchLimit() {
  int n = home_->DeleteBatchLimit();
  // Both the google and the sandbox cloud are checked when present, since one batch of the
  // caller's may land on either. Example: 50 and 10 give 10.
  for (const auto& p : {google_, sandbox_})
    if (p) n = std::min(n, p->DeleteBatchLimit());
  // Clamped to at least 1, so a provider reporting 0 or less still leaves callers a usable batch
  // size.
  return std::max(n, 1);
}

int Router::DeleteCallsAtOnce() {
  int n = home_->DeleteCallsAtOnce();
  for (const auto& p : {google_, sandbox_})
    if (p) n = std::min(n, p->DeleteCallsAtOnce());
  return std::max(n, 1);
}

Status Router::DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                            const ProgressFn& onProgress) {
  return HolderOf(fileID).DownloadFile(ctx, fileID, destPath, onProgress);
}

Result<std::string> Router::DownloadRange(const Context& ctx, const std::string& fileID, int64_t offset,
                                          int64_t length) {
  return HolderOf(fileID).DownloadRange(ctx, fileID, offset, length);
}

Result<std::string> Router::EnsureRootFolder(const Context& ctx, const std::string& name) {
  return home_->EnsureRootFolder(ctx, name);
}

Result<std::string> Router::GetStartPageToken(const Context& ctx) { return home_->GetStartPageToken(ctx); }

bool Router::IsAuthenticated() { return home_->IsAuthenticated(); }

Result<ChangeBatch> Router::ListChanges(const Context& ctx, const std::string& pageToken) {
  return home_->ListChanges(ctx, pageToken);
}

Result<std::vector<RemoteFile>> Router::ListFolderFiles(const Context& ctx, const std::string& folderID) {
  return HolderOf(folderID).ListFolderFiles(ctx, folderID);
}

Status Router::MoveRenameFile(const Context& ctx, const std::string& fileID, const std::string& newParentID,
                              const std::string& newName) {
  Provider& holder = HolderOf(fileID);
  // A folder of the other cloud cannot take the file; the name still
  // follows, and the move to the new cloud puts the file in its folder.
  std::string parent = newParentID.empty() || &HolderOf(newParentID) == &holder ? newParentID : std::string();
  return holder.MoveRenameFile(ctx, fileID, parent, newName);
}

std::string Router::Name() { return home_->Name(); }

Status Router::PurgeFile(const Context& ctx, const std::string& fileID) {
  return HolderOf(fileID).PurgeFile(ctx, fileID);
}

Status Router::RestoreFile(const Context& ctx, const std::string& fileID) {
  return HolderOf(fileID).RestoreFile(ctx, fileID);
}

Result<std::string> Router::ShareLink(const Context& ctx, const std::string& fileID, bool anyone) {
  return HolderOf(fileID).ShareLink(ctx, fileID, anyone);
}

Result<QuotaInfo> Router::StorageQuota(const Context& ctx) { return home_->StorageQuota(ctx); }

Result<UploadResult> Router::UploadFile(const Context& ctx, const std::string& localPath, const std::string& name,
                                        const std::string& parentID, const std::string& existingID,
                                        const ProgressFn& onProgress) {
  // A copy in the other cloud cannot be replaced from here: the upload
  // makes a new one, and the caller retires the old.
  std::string existing = Holds(existingID) ? existingID : std::string();
  return home_->UploadFile(ctx, localPath, name, parentID, existing, onProgress);
}

std::string Router::UserEmail() { return home_->UserEmail(); }

}  // namespace halvora::gdrive
