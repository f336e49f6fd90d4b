#include "cmd/halvora/composition.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "events/bus.h"
#include "macos/launch_agent.h"
#include "macos/opener.h"

namespace halvora::cmd {

using base::Logf;

void ReportAlreadyRunning(const config::Config& cfg, const EntryFlags& flags) {
  std::string url = "http://" + cfg.ListenAddr;
  Logf("Halvora is already running (dashboard: %s).", url.c_str());
  if (macos::IsLaunchAgentInstalled()) {
    Logf("It is managed by the launchd agent, which restarts it automatically. Logs: %s/daemon.err.log",
         cfg.CacheDir.c_str());
    base::Log("To run it in this terminal instead: make agent-stop && ./build/cmd/halvora/halvora   "
              "(re-enable later with: make agent-start)");
  }
  if (!flags.no_browser) (void)macos::OpenURL(url);
}

struct Composition::Impl {
  EntryFlags flags;
  std::shared_ptr<config::Live> cfg;
  std::shared_ptr<events::Bus> bus;
  std::stop_source root;
  std::jthread browser;
};

Composition::Composition(config::Config cfg, EntryFlags flags) : impl_(std::make_unique<Impl>()) {
  impl_->flags = std::move(flags);
  impl_->cfg = std::make_shared<config::Live>(std::move(cfg));
}

Composition::~Composition() = default;

base::Status Composition::Start() {
  auto cfg = impl_->cfg->Get();
  impl_->bus = std::make_shared<events::Bus>();

  std::string url = "http://" + cfg->ListenAddr;
  Logf("Halvora running — Dashboard: %s | Mount: %s | Cache: %s", url.c_str(), cfg->MountPath.c_str(),
       cfg->CacheDir.c_str());
  if (!impl_->flags.no_browser) {
    impl_->browser = std::jthread([url](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, st, std::chrono::milliseconds(400), [] { return false; }) && !st.stop_requested()) {
        (void)macos::OpenURL(url);
      }
    });
  }
  return {};
}

void Composition::Stop() {
  impl_->root.request_stop();
  if (impl_->browser.joinable()) {
    impl_->browser.request_stop();
    impl_->browser.join();
  }
}

void Composition::Release() {}

}  // namespace halvora::cmd
