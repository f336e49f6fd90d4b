// The one answer to "is Halvora's background service there?", shared by
// the dashboard window, the setup window and the tray item: each draws it,
// none keeps a state of its own that could disagree with the others. The
// start sequence moves it to running or failed; the liveness watch on the
// daemon's event stream moves a running service to unreachable and back.
// Everything here runs on the app's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvora::app {

struct ServiceState {
  enum class Phase { kStarting, kRunning, kUnreachable, kFailed };
  Phase phase = Phase::kStarting;
  // Failed: the daemon's own last words (its log since this start), or
  // empty when it wrote none.
  std::string reason;
  bool operator==(const ServiceState&) const = default;
};

class SharedServiceState {
 public:
  using Listener = std::function<void(const ServiceState&)>;
  const ServiceState& Get() const { return state_; }
  // Listeners hear every change, never a repeat of the same state.
  void Listen(Listener l) { listeners_.push_back(std::move(l)); }

  // A start sequence began (the app's launch or Try Again).
  void Starting() { Set({ServiceState::Phase::kStarting, {}}); }
  // It ended: up, or not with the daemon's reason.
  void Started(bool up, std::string reason);
  // The liveness watch heard the daemon, or lost it. Hearing it means it
  // runs, whatever was believed; losing it matters only to a service that
  // ran: a start in progress or a failure already shown stays as it is.
  void Heard(bool alive);

 private:
  void Set(ServiceState s);
  ServiceState state_;
  std::vector<Listener> listeners_;
};

inline constexpr char kUnreachableText[] = "Can\u2019t reach the Halvora service \u2014 retrying automatically\u2026";
inline constexpr char kUnreachableShort[] = "Can\u2019t reach the Halvora service";
inline constexpr char kNotStartedShort[] = "Halvora\u2019s background service didn\u2019t start";

// The daemon's event stream carries a heartbeat and names its period in
// this header; a stream silent for kSilentBeats periods is taken for a
// daemon that stopped answering. Without the header, the daemon's default
// period is assumed.
inline constexpr char kPingHeader[] = "X-Halvora-Ping-Ms";
inline constexpr std::chrono::milliseconds kDefaultPing{10000};
inline constexpr int kSilentBeats = 3;
std::chrono::milliseconds SilenceLimit(const std::string& header_value);

// What the daemon wrote to its log since the start began, cut to its last
// few lines, each without the logger's date and time: the reason a failed
// start gives in every window. Lines of the service manager's own (its
// restarts) are not the daemon's words and are left out.
std::string DaemonReason(const std::string& log_since_start, size_t max_lines = 3);

// The log's text from offset on (the whole file when it has since been cut
// shorter); empty when it cannot be read. At most the last 64 KiB.
std::string LogSince(const std::string& path, long long offset);
// The log's size now, 0 when it does not exist.
long long LogSize(const std::string& path);

}  // namespace halvora::app
