// The tiering engine's wake-ups that the dashboard's settings and Google
// connection endpoints use, as a small interface: the handlers only nudge
// the engine's loops and make it forget its cached cloud root, and tests
// count those nudges instead of running real loops.
#pragma once

namespace halvora::server {

class TieringControl {
 public:
  virtual ~TieringControl() = default;
  virtual void TriggerEvict(bool forceAll) = 0;
  virtual void TriggerSync() = 0;
  virtual void ResetRootCache() = 0;
};

// Adapts an engine with those three methods. The engine must outlive the
// server (the composition destroys the server first).
template <class Engine>
class TieringOf : public TieringControl {
 public:
  explicit TieringOf(Engine* e) : e_(e) {}
  void TriggerEvict(bool forceAll) override { e_->TriggerEvict(forceAll); }
  void TriggerSync() override { e_->TriggerSync(); }
  void ResetRootCache() override { e_->ResetRootCache(); }

 private:
  Engine* e_;
};

}  // namespace halvora::server
