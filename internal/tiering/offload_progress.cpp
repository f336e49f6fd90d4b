// The offload's upload progress. A dashboard shows one file's upload with
// its speed and time left, so events must come often enough to keep those
// current, but a fast upload calling back thousands of times must not flood
// the bus (each subscriber keeps only 64 events).
#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {

using namespace std::chrono_literals;

OffloadProgress::OffloadProgress(std::function<void(events::Event)> publish, std::string drivePath,
                                 std::string name, Clock clock)
    : publish_(std::move(publish)), path_(std::move(drivePath)), name_(std::move(name)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  start_ = clock_();
}

void OffloadProgress::operator()(int64_t done, int64_t total) {
  if (total <= 0) return;
  const int pct = static_cast<int>(done * 100 / total);
  const auto now = clock_();
  const bool first = last_ < 0;
  if (!first && pct - last_ < 2 && pct != 100 && now - lastAt_ < 250ms) return;
  last_ = pct;
  lastAt_ = now;

  const double elapsed = std::chrono::duration<double>(now - start_).count();
  int64_t speed = 0, eta = 0;
  if (elapsed > 0.1 && done > 0) {
    speed = static_cast<int64_t>(static_cast<double>(done) / elapsed);
    if (speed > 0 && total > done) eta = (total - done) / speed;
  }
  events::Event e;
  e.Type = "upload";
  e.Path = path_;
  e.Message = base::Sprintf("Uploading %s (%d%%)", name_.c_str(), pct);
  e.Progress = pct;
  e.Bytes = done;
  e.Data = nlohmann::ordered_json{{"speed_bps", speed}, {"eta_seconds", eta}, {"total_bytes", total}};
  publish_(std::move(e));
}

}  // namespace halvora::tiering
