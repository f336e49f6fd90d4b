// The daemon's composition: opens the store, lays the saved settings over
// the defaults and flags, builds every shared object once, wires the hooks
// that tie them together, binds the dashboard listener and starts the
// background tasks. Stop and Release run inside the entry's shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace halvora::cmd {

struct EntryFlags {
  std::string mount;
  std::string cache;
  std::string listen;
  int64_t stale_days = 0;
  bool auto_mount = false;
  bool no_browser = false;
  bool mount_given = false;
  // The event stream's heartbeat period.
  int64_t heartbeat_ms = 0;
};

// The lines a second daemon logs before it exits with status 0; the
// dashboard named is the one the running daemon recorded in lock_path.
void ReportAlreadyRunning(const config::Config& cfg, const EntryFlags& flags, const std::string& lock_path);

class Composition {
 public:
  Composition(config::Config cfg, EntryFlags flags);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // Logs its own fatal line and returns an error when start-up cannot go on.
  base::Status Start();
  // Cancels the background tasks, unmounts, shuts the dashboard down.
  void Stop();
  // Closes the store.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora::cmd
