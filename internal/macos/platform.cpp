// The process-wide set of replaceable facilities behind platform.h.
#include "macos/platform.h"

#include <mutex>

#include "base/files.h"

namespace halvora::macos {
namespace {

std::mutex g_mu;

std::shared_ptr<const Platform> Filled(Platform p) {
  if (!p.home_dir) p.home_dir = [] { return base::HomeDir(); };
  if (!p.runner) p.runner = cmdrun::DefaultRunner();
  if (!p.find_tool) {
    p.find_tool = [](const std::string& name) { return cmdrun::LookPath(cmdrun::ToolPath(name)); };
  }
  if (!p.is_dataless) p.is_dataless = [](const struct stat&) { return false; };
  return std::make_shared<const Platform>(std::move(p));
}

std::shared_ptr<const Platform>& Current() {
  static std::shared_ptr<const Platform> cur = Filled({});
  return cur;
}

}  // namespace

void SetPlatform(Platform p) {
  auto next = Filled(std::move(p));
  std::lock_guard lock(g_mu);
  Current() = std::move(next);
}

void ResetPlatform() { SetPlatform({}); }

std::shared_ptr<const Platform> CurrentPlatform() {
  std::lock_guard lock(g_mu);
  return Current();
}

bool IsDataless(const struct stat& st) { return CurrentPlatform()->is_dataless(st); }

}  // namespace halvora::macos
