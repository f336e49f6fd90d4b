// Background readers: Spotlight indexers and Quick Look previewers would
// download every cloud-only file of the drive just to index or preview it.
// While BlockSpotlight or BlockQuickLook is on, a read-only open of a
// cloud-only file that only such helpers hold open is refused and the file
// stays in the cloud.
//
// The processes holding a path and their executables come from the
// platform (on Linux, the links in /proc). The lookup runs as a detached
// task under a time limit; a slow lookup allows the open rather than hold an
// NFS request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/bus.h"

namespace halvora::vfs {

inline constexpr std::chrono::seconds kVerdictLifetime{3};
inline constexpr size_t kVerdictCacheMax = 1024;  // emptied when it grows past this
inline constexpr std::chrono::seconds kProcessLookupLimit{2};
// Whether an executable path belongs to a background reader of a group that
// is switched on.
bool IsBackgroundReaderPath(std::string_view exePath, bool blockSpotlight, bool blockQuickLook);

// Whether the process is a background reader of a group that is switched on,
// and its executable path when it is.
std::pair<bool, std::string> IsBackgroundIndexerProcess(int pid, bool blockSpotlight, bool blockQuickLook);

// The two questions asked of the system, replaceable in tests; the
// platform's by default.
struct ProcessLookup {
  std::function<std::vector<int>(const std::string& path, std::stop_token stop)> UsingPath;
  std::function<std::string(int pid)> ExePath;
};
ProcessLookup SystemProcessLookup();

// The refusal decision with its verdict cache; the NFS adapter keeps one.
class BackgroundReaders {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::function<std::string()> mountPath;        // the drive's current mount path; empty: not mounted
    std::function<void(events::Event)> publish;    // where the refusal notice goes; may be absent
    ProcessLookup lookup;                          // the system's when a member is absent
    Clock::duration lookupLimit = kProcessLookupLimit;
    Clock::duration lifetime = kVerdictLifetime;
    std::function<Clock::time_point()> now;        // steady clock when absent
    int selfPid = 0;                               // this process when 0
  };

  explicit BackgroundReaders(Options o);

  // Whether a read-only open of the cloud-only node (inode, drive path,
  // name) must be refused. Never fails: every error allows the open.
  bool Refuse(int64_t inode, const std::string& nodePath, const std::string& nodeName, bool blockSpotlight,
              bool blockQuickLook);

  size_t VerdictCount() const;

 private:
  // A verdict holds only for the switches it was made under. A refusal also
  // names the processes it was about: once anyone else holds the file (the
  // user's own program), the question is asked again instead of refused.
  struct Verdict {
    Clock::time_point until;
    bool blocked = false;
    bool blockSpotlight = false;
    bool blockQuickLook = false;
    std::vector<int> holders;  // sorted; refusals only
    std::string refuser;       // executable path of the refused helper
  };

  // The holders of path, or nothing when the lookup ran out of time.
  std::optional<std::vector<int>> lookupHolders(const std::string& path);

  Options opt_;
  mutable std::mutex verdictMu_;
  std::unordered_map<int64_t, Verdict> verdicts_;
};

}  // namespace halvora::vfs
