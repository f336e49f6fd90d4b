// Comparing: four threads take the candidate buckets one at a time, sample
// and hash their files, and pass each full hash through a queue of 64 to one
// collector, which runs from the start so a full queue only ever waits for
// it, never for the end of the scan.
#include <atomic>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "dupes/scan_parts.h"

namespace halvora::dupes::detail {
namespace {

constexpr int kWorkers = 4;
constexpr size_t kQueue = 64;

struct Shared {
  const base::Context& ctx;
  const ProgressFunc& progress;
  std::atomic<int64_t> done{0};
  int64_t total = 0;
  base::Channel<Hashed> out{kQueue};

  void Report() {
    if (progress) progress(Progress{"comparing", done.load(), total});
  }
};

void CompareBucket(Shared& s, std::vector<Entry> bucket, bool whole) {
  if (!whole) {
    std::unordered_map<std::string, std::vector<size_t>> bySample;
    std::vector<std::string> samples(bucket.size());
    for (size_t i = 0; i < bucket.size(); ++i) {
      if (s.ctx.Done()) return;
      samples[i] = SampleMD5(bucket[i].path, bucket[i].size);
      if (!samples[i].empty()) bySample[samples[i]].push_back(i);
    }
    std::vector<Entry> kept;
    for (size_t i = 0; i < bucket.size(); ++i) {
      if (!samples[i].empty() && bySample[samples[i]].size() > 1) kept.push_back(std::move(bucket[i]));
    }
    int64_t dropped = static_cast<int64_t>(bucket.size() - kept.size());
    if (dropped > 0) s.done.fetch_add(dropped);
    bucket = std::move(kept);
  }
  for (Entry& e : bucket) {
    if (s.ctx.Done()) return;
    std::string md5 = FullMD5(s.ctx, e.path);
    if (!md5.empty()) {
      if (!s.out.Send(Hashed{std::move(e), std::move(md5)}, s.ctx.stop)) return;
    }
    s.done.fetch_add(1);
    s.Report();
  }
}

}  // namespace

std::map<std::string, std::vector<Entry>> Compare(const base::Context& ctx,
                                                  std::vector<std::vector<Entry>> buckets,
                                                  const std::vector<bool>& hashWhole,
                                                  const ProgressFunc& progress) {
  Shared s{ctx, progress};
  for (const auto& b : buckets) s.total += static_cast<int64_t>(b.size());

  std::map<std::string, std::vector<Entry>> byMD5;
  std::thread collector([&] {
    while (auto h = s.out.Receive()) byMD5[h->md5].push_back(std::move(h->entry));
  });

  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers && static_cast<size_t>(i) < buckets.size(); ++i) {
      workers.emplace_back([&] {
        for (size_t b; (b = next.fetch_add(1)) < buckets.size();) {
          if (ctx.Done()) return;
          CompareBucket(s, std::move(buckets[b]), hashWhole[b]);
        }
      });
    }
  }
  s.out.Close();
  collector.join();
  return byMD5;
}

}  // namespace halvora::dupes::detail
