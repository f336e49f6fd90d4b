// The cached refusal decision for reads that only Spotlight or Quick Look
// helpers want; the processes are the platform's to find.
#include "vfs/readers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/channel.h"
#include "base/files.h"
#include "base/log.h"
#include "macos/platform.h"

namespace halvora::vfs {
namespace {

constexpr std::array<std::string_view, 6> kSpotlightFragments = {
    "mdworker", "mds_stores", "/mds", "storaged", "storagemanagement", "mediaanalysisd",
};
constexpr std::array<std::string_view, 4> kQuickLookFragments = {
    "thumbnail", "quicklooksatellite", "quicklookd", "iconservices",
};
constexpr std::string_view kQuickLookTool = "qlmanage";

bool ContainsAny(std::string_view s, std::span<const std::string_view> fragments) {
  for (auto f : fragments) {
    if (s.find(f) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view LastElement(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool IsBackgroundReaderPath(std::string_view exePath, bool blockSpotlight, bool blockQuickLook) {
  if ((!blockSpotlight && !blockQuickLook) || exePath.empty()) return false;
  std::string lower(exePath);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (blockSpotlight && ContainsAny(lower, kSpotlightFragments)) return true;
  if (blockQuickLook && (ContainsAny(lower, kQuickLookFragments) || LastElement(lower) == kQuickLookTool)) return true;
  return false;
}

std::pair<bool, std::string> IsBackgroundIndexerProcess(int pid, bool blockSpotlight, bool blockQuickLook) {
  if (!blockSpotlight && !blockQuickLook) return {false, {}};
  std::string exe = macos::CurrentPlatform()->process_path(pid);
  if (IsBackgroundReaderPath(exe, blockSpotlight, blockQuickLook)) return {true, exe};
  return {false, {}};
}

ProcessLookup SystemProcessLookup() {
  auto platform = macos::CurrentPlatform();
  return ProcessLookup{platform->processes_using_path, [platform](int pid) { return platform->process_path(pid); }};
}

BackgroundReaders::BackgroundReaders(Options o) : opt_(std::move(o)) {
  ProcessLookup sys = SystemProcessLookup();
  if (!opt_.lookup.UsingPath) opt_.lookup.UsingPath = sys.UsingPath;
  if (!opt_.lookup.ExePath) opt_.lookup.ExePath = sys.ExePath;
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  if (opt_.selfPid == 0) opt_.selfPid = static_cast<int>(::getpid());
}

size_t BackgroundReaders::VerdictCount() const {
  std::lock_guard lock(verdictMu_);
  return verdicts_.size();
}

std::optional<std::vector<int>> BackgroundReaders::lookupHolders(const std::string& path) {
  // The task owns everything it touches, so it can outlive this call (and
  // this object) when the caller stops waiting; its late answer lands in a
  // queue nobody reads any more.
  auto slot = std::make_shared<base::Channel<std::vector<int>>>(1);
  auto stop = std::make_shared<std::stop_source>();
  try {
    std::thread([slot, stop, usingPath = opt_.lookup.UsingPath, path] {
      slot->TrySend(usingPath(path, stop->get_token()));
    }).detach();
  } catch (const std::system_error& e) {
    base::Logf("background-reader lookup not started: %s", e.what());
    return std::nullopt;
  }
  auto got = slot->ReceiveFor(opt_.lookupLimit);
  if (!got) stop->request_stop();
  return got;
}

bool BackgroundReaders::Refuse(int64_t inode, const std::string& nodePath, const std::string& nodeName,
                               bool blockSpotlight, bool blockQuickLook) {
  if (!blockSpotlight && !blockQuickLook) return false;

  std::optional<Verdict> refusal;  // a live refusal made under the same switches
  {
    std::lock_guard lock(verdictMu_);
    auto it = verdicts_.find(inode);
    if (it != verdicts_.end() && it->second.until > opt_.now() && it->second.blockSpotlight == blockSpotlight &&
        it->second.blockQuickLook == blockQuickLook) {
      if (!it->second.blocked) return false;
      refusal = it->second;
    }
  }

  std::string mount = opt_.mountPath ? opt_.mountPath() : std::string();
  if (mount.empty()) return false;
  auto found = lookupHolders(base::JoinPath(mount, nodePath));
  if (!found) return false;

  std::vector<int> holders;
  for (int pid : *found) {
    if (pid != opt_.selfPid) holders.push_back(pid);
  }

  bool blocked = false;
  std::string refuser;
  std::vector<int> sorted = holders;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (refusal && !sorted.empty() && std::includes(refusal->holders.begin(), refusal->holders.end(),
                                                  sorted.begin(), sorted.end())) {
    // Only helpers already judged hold the file: the same refusal stands.
    blocked = true;
    refuser = refusal->refuser;
  } else {
    for (int pid : holders) {
      std::string exe = opt_.lookup.ExePath(pid);
      if (!IsBackgroundReaderPath(exe, blockSpotlight, blockQuickLook)) {
        blocked = false;
        break;
      }
      blocked = true;
      refuser = exe;
    }
  }

  bool hadEntry;
  {
    std::lock_guard lock(verdictMu_);
    if (verdicts_.size() > kVerdictCacheMax) verdicts_.clear();
    hadEntry = verdicts_.contains(inode);
    Verdict v;
    v.until = opt_.now() + opt_.lifetime;
    v.blocked = blocked;
    v.blockSpotlight = blockSpotlight;
    v.blockQuickLook = blockQuickLook;
    if (blocked) {
      v.holders = std::move(sorted);
      v.refuser = refuser;
    }
    verdicts_[inode] = std::move(v);
  }

  if (blocked && !hadEntry && opt_.publish) {
    events::Event e;
    e.Type = "sync";
    e.Path = nodePath;
    e.Message = base::Sprintf("Kept %s in the cloud: %s only wanted a preview", nodeName.c_str(),
                              std::string(LastElement(refuser)).c_str());
    opt_.publish(std::move(e));
  }
  return blocked;
}

}  // namespace halvora::vfs
