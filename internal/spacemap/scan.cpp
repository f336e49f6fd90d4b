// One scan: the volume's figures, the two root walks side by side, a ticker
// for the live progress, and the "This Mac" node that puts them together.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/platform_kind.h"
#include "devclean/home.h"
#include "devclean/system_root.h"
#include "macos/platform_words.h"
#include "spacemap/walker.h"

namespace halvora::spacemap {

std::function<std::string()> home = [] { return devclean::SystemHome(); };

std::function<base::Result<VolumeUsage>(const std::string&)> volumeUsage =
    [](const std::string& path) -> base::Result<VolumeUsage> {
  struct statvfs v;
  if (path.empty() || ::statvfs(path.c_str(), &v) != 0) return base::FailErrno("statvfs " + path, errno);
  auto unit = static_cast<int64_t>(v.f_frsize);
  return VolumeUsage{static_cast<int64_t>(v.f_blocks) * unit,
                     static_cast<int64_t>(v.f_blocks - v.f_bavail) * unit,
                     static_cast<int64_t>(v.f_bavail) * unit};
};

namespace {

constexpr int64_t kMinNode = 1 << 20;
constexpr int64_t kWalkFloorShare = 256;
constexpr auto kTick = std::chrono::milliseconds(400);

// Reports the walker's counters until stopped; Stop returns only once the
// last report is over, so none comes after the scan.
class Ticker {
 public:
  Ticker(const detail::Walker& w, const std::function<void(const Progress&)>& progress) {
    if (!progress) return;
    thread_ = std::thread([this, &w, progress] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, kTick, [this] { return stopped_; })) {
        lock.unlock();
        progress(w.Snapshot());
        lock.lock();
      }
    });
  }
  ~Ticker() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::shared_ptr<Result>> Scan(const base::Context& ctx, const Options& given,
                                           const std::function<void(const Progress&)>& progress) {
  auto start = std::chrono::steady_clock::now();
  auto r = std::make_shared<Result>();
  r->ScannedAt = NowUnix();
  Options o = given;
  if (o.MaxChildren <= 0) o.MaxChildren = 40;
  if (o.MinFraction <= 0) o.MinFraction = 0.0005;
  if (o.MaxDepth <= 0) o.MaxDepth = 7;

  const bool measuredFloor =
      o.Against == Floor::kMeasured || (o.Against == Floor::kPlatform && base::OnLinux());
  std::string h = home ? home() : std::string();
  auto skipList = Protected(o.Mount);
  detail::Walker w(ctx, {skipList.begin(), skipList.end()});
  Node homeNode, apps;
  {
    // Running from the start, the ticker covers a slow volume query too.
    Ticker ticker(w, progress);
    if (auto u = volumeUsage(h)) {
      r->Total = u->Total;
      r->Used = u->Used;
      r->Free = u->Free;
    }
    const int64_t byUsed = std::max(kMinNode, static_cast<int64_t>(static_cast<double>(r->Used) * o.MinFraction));
    // Against what is measured, the floor is known only after the walk: the
    // walk keeps nodes down to a 256th of the whole disk's floor (so the tree
    // held meanwhile stays bounded) and the measured floor trims it after.
    w.Limit(measuredFloor ? std::max(kMinNode, byUsed / kWalkFloorShare) : byUsed, o.MaxChildren, o.MaxDepth);
    std::jthread appsTask([&] { apps = w.Root(devclean::UnderSystemRoot("/Applications"), true); });
    std::jthread homeTask([&] { homeNode = w.Root(h, false); });
  }
  if (ctx.Done()) return base::Fail("context canceled", base::ErrorKind::kCancelled);

  homeNode.Name = "Home";
  apps.Name = "Applications";
  // No /Applications here: no block for a folder that holds no file, and
  // its own blocks are not measured either.
  const bool showApps = apps.Files > 0 || !base::OnLinux();
  r->Measured = homeNode.Bytes + (showApps ? apps.Bytes : 0);
  r->UnreadableFolders = w.Unreadable();
  r->MountsSkipped = w.MountsSkipped();
  if (measuredFloor) {
    const int64_t min = std::max(kMinNode, static_cast<int64_t>(static_cast<double>(r->Measured) * o.MinFraction));
    w.Refloor(homeNode, min);
    w.Refloor(apps, min);
  }
  const macos::PlatformWords& words = macos::Words();
  Node& root = r->Root;
  root = Node{words.mapRoot, "", r->Used, 0, "dir", {}};
  root.Children.push_back(std::move(homeNode));
  if (showApps) root.Children.push_back(std::move(apps));
  if (r->Used > r->Measured) {
    root.Children.push_back(Node{words.mapRemainder, "", r->Used - r->Measured, 0, "other", {}});
  } else {
    root.Bytes = r->Measured;
  }
  std::sort(root.Children.begin(), root.Children.end(),
            [](const Node& a, const Node& b) { return a.Bytes > b.Bytes; });
  r->Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace halvora::spacemap
