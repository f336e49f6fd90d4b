// The tiering engine as the dashboard uses it, as a small interface: the
// settings and Google connection endpoints only nudge the engine's loops
// and make it forget its cached cloud root, the offload job moves Mac
// files one at a time, and the file actions run single passes and evict or
// restore single files. Tests count the nudges and script the moves instead
// of running a real engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "scanner/scanner.h"

namespace halvora::server {

// A pass's count with its error, if any: a pass can both do work and fail.
struct PassCount {
  int64_t count = 0;
  std::optional<base::Error> error;
};

struct EvictCount {
  int64_t files = 0;
  int64_t bytes = 0;
};

// The offload links moved to the drive's new place, and those of ours that
// could not be.
struct RepointCount {
  int64_t repointed = 0;
  int64_t failed = 0;
};

class TieringControl {
 public:
  virtual ~TieringControl() = default;
  virtual void TriggerUpload() = 0;
  virtual void TriggerEvict(bool forceAll) = 0;
  virtual void TriggerSync() = 0;
  virtual void ResetRootCache() = 0;
  virtual base::Result<db::Node> OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                                const std::string& mountPath, bool mounted) = 0;
  virtual PassCount RunUploadPass(const base::Context& ctx, bool ignoreDebounce) = 0;
  virtual EvictCount RunEvictionPass(bool forceAll) = 0;
  virtual base::Status EvictNode(int64_t inode) = 0;
  virtual PassCount RunDriftSync(const base::Context& ctx) = 0;
  virtual base::Status RestoreMacFile(const base::Context& ctx, int64_t inode) = 0;
  // Points the links offloaded files left in their places at the configured
  // mount path.
  virtual RepointCount RepointOffloadLinks() = 0;
};

// Adapts an engine with those methods. The engine must outlive the server
// (the composition destroys the server first).
template <class Engine>
class TieringOf : public TieringControl {
 public:
  explicit TieringOf(Engine* e) : e_(e) {}
  void TriggerUpload() override { e_->TriggerUpload(); }
  void TriggerEvict(bool forceAll) override { e_->TriggerEvict(forceAll); }
  void TriggerSync() override { e_->TriggerSync(); }
  void ResetRootCache() override { e_->ResetRootCache(); }
  base::Result<db::Node> OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                        const std::string& mountPath, bool mounted) override {
    return e_->OffloadMacFile(ctx, c, mountPath, mounted);
  }
  PassCount RunUploadPass(const base::Context& ctx, bool ignoreDebounce) override {
    auto r = e_->RunUploadPass(ctx, ignoreDebounce);
    return PassCount{r.count, r.error};
  }
  EvictCount RunEvictionPass(bool forceAll) override {
    auto r = e_->RunEvictionPass(forceAll);
    return EvictCount{r.files, r.bytes};
  }
  base::Status EvictNode(int64_t inode) override { return e_->EvictNode(inode); }
  PassCount RunDriftSync(const base::Context& ctx) override {
    auto r = e_->RunDriftSync(ctx);
    return PassCount{r.count, r.error};
  }
  base::Status RestoreMacFile(const base::Context& ctx, int64_t inode) override {
    return e_->RestoreMacFile(ctx, inode);
  }
  RepointCount RepointOffloadLinks() override {
    auto r = e_->RepointOffloadLinks();
    return RepointCount{r.repointed, r.failed};
  }

 private:
  Engine* e_;
};

}  // namespace halvora::server
