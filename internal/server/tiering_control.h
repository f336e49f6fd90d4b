// The tiering engine as the dashboard uses it, as a small interface: the
// settings and Google connection endpoints only nudge the engine's loops
// and make it forget its cached cloud root, and the offload job moves Mac
// files one at a time. Tests count the nudges and script the moves instead
// of running a real engine.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "scanner/scanner.h"

namespace halvora::server {

class TieringControl {
 public:
  virtual ~TieringControl() = default;
  virtual void TriggerEvict(bool forceAll) = 0;
  virtual void TriggerSync() = 0;
  virtual void ResetRootCache() = 0;
  virtual base::Result<db::Node> OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                                const std::string& mountPath, bool mounted) = 0;
};

// Adapts an engine with those methods. The engine must outlive the server
// (the composition destroys the server first).
template <class Engine>
class TieringOf : public TieringControl {
 public:
  explicit TieringOf(Engine* e) : e_(e) {}
  void TriggerEvict(bool forceAll) override { e_->TriggerEvict(forceAll); }
  void TriggerSync() override { e_->TriggerSync(); }
  void ResetRootCache() override { e_->ResetRootCache(); }
  base::Result<db::Node> OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                        const std::string& mountPath, bool mounted) override {
    return e_->OffloadMacFile(ctx, c, mountPath, mounted);
  }

 private:
  Engine* e_;
};

}  // namespace halvora::server
