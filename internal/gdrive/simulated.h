// The "local sandbox" cloud: a provider that keeps every cloud file as one
// plain file, named by its id, in the cache directory's simulated-cloud
// folder, so the whole daemon runs without a Google account. Folders exist
// only as ids; the trash is the sub-folder ".trash". Nothing is kept in
// memory but the upload lock, so the sandbox survives restarts as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "config/config.h"
#include "gdrive/provider.h"

namespace halvora::gdrive {

inline constexpr int64_t kSimulatedQuota = int64_t{2} << 40;  // 2 TiB
inline constexpr const char* kSimulatedEmail = "sandbox@halvora.local";
inline constexpr const char* kSimulatedRootID = "sim-root";
inline constexpr const char* kSimulatedStartToken = "sim-token-1";
inline constexpr const char* kShareNeedsGoogle = "share links need Google Drive: connect it in Setup";

class SimulatedProvider : public Provider {
 public:
  // Unix time in nanoseconds; ids are made from it.
  using NanoClock = std::function<int64_t()>;

  SimulatedProvider(std::string baseDir, int64_t quota, NanoClock clock = {});
  ~SimulatedProvider() override;

  // Counts the bytes the sandbox holds on a thread of its own; otherwise
  // the first StorageQuota counts them.
  void CountInBackground();

  // The room left for the sandbox, measured at each StorageQuota instead of
  // the fixed quota: nullopt when it has no room of its own to give (its
  // folder is on the disk the drive already counts), so the quota adds
  // nothing.
  using RoomFn = std::function<std::optional<int64_t>()>;
  void SetRoom(RoomFn room) { room_ = std::move(room); }

  Result<std::string> CreateFolder(const Context& ctx, const std::string& name,
                                   const std::string& parentID) override;
  Status DeleteFile(const Context& ctx, const std::string& fileID) override;
  Status DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                      const ProgressFn& onProgress) override;
  Result<std::string> DownloadRange(const Context& ctx, const std::string& fileID, int64_t offset,
                                    int64_t length) override;
  Result<std::string> EnsureRootFolder(const Context& ctx, const std::string& name) override;
  Result<std::string> GetStartPageToken(const Context& ctx) override;
  bool IsAuthenticated() override { return true; }
  Result<ChangeBatch> ListChanges(const Context& ctx, const std::string& pageToken) override;
  Result<std::vector<RemoteFile>> ListFolderFiles(const Context& ctx, const std::string& folderID) override;
  Status MoveRenameFile(const Context& ctx, const std::string& fileID, const std::string& newParentID,
                        const std::string& newName) override;
  std::string Name() override { return "simulated"; }
  Status PurgeFile(const Context& ctx, const std::string& fileID) override;
  Status RestoreFile(const Context& ctx, const std::string& fileID) override;
  Result<std::string> ShareLink(const Context& ctx, const std::string& fileID, bool anyone) override;
  Result<QuotaInfo> StorageQuota(const Context& ctx) override;
  Result<UploadResult> UploadFile(const Context& ctx, const std::string& localPath, const std::string& name,
                                  const std::string& parentID, const std::string& existingID,
                                  const ProgressFn& onProgress) override;
  std::string UserEmail() override { return kSimulatedEmail; }
  bool SendsMD5() override { return true; }

  const std::string& baseDir() const { return baseDir_; }

  // Uploads at most this many bytes a second (0: as fast as the disk),
  // reporting progress as they go; a debugging aid for watching a long
  // upload (HV_SIM_UPLOAD_BPS).
  void SetUploadRate(int64_t bytesPerSecond) { uploadBps_.store(bytesPerSecond); }

 private:
  std::string livePath(const std::string& id) const;
  std::string trashPath(const std::string& id) const;
  // A clock reading never handed out before in this process, so two ids
  // made in the same nanosecond (or after the clock stepped back) differ.
  int64_t uniqueStamp();

  // Whether a copy of need bytes fits, replacing a copy of replaced bytes:
  // within the quota, copies counted at their length as a cloud counts
  // them, and within the disk's room under the folder. kNoSpace otherwise.
  Status checkRoom(int64_t need, int64_t replaced);
  // Counts the sandbox unless done; usedMu_ held.
  void countLocked(const std::stop_token& stop);
  void adjustUsedLocked(int64_t delta);

  std::mutex mu_;  // held for a whole upload: uploads never overlap
  std::string baseDir_;
  int64_t quota_;
  NanoClock clock_;
  std::atomic<int64_t> uploadBps_{0};
  RoomFn room_;

  // Held across every change of what the sandbox holds, and across the
  // count, so the count and the changes never overlap.
  std::mutex usedMu_;
  bool counted_ = false;
  int64_t used_ = 0;
  std::jthread counting_;  // last: joined before the members above go
};

// The process's one sandbox, in cfg's simulated-cloud folder, with the fixed
// quota until the caller gives it a measured room (SetRoom).
std::shared_ptr<SimulatedProvider> NewSimulatedProvider(const config::Config& cfg);

}  // namespace halvora::gdrive
