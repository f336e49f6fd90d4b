// Comparing: four threads take the candidate buckets one at a time, sample
// their files, compare those that may be copies byte for byte and hash each
// distinct content once, and pass each full hash through a queue of 64 to one
// collector, which runs from the start so a full queue only ever waits for
// it, never for the end of the scan.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "dupes/scan_parts.h"

namespace halvora::dupes::detail {
namespace {

constexpr int kWorkers = 4;
constexpr size_t kQueue = 64;
// Files compared in step at most: each holds a descriptor and a block.
constexpr size_t kInStep = 16;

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
  // Files that may share their content: the whole bucket when every file
  // needs its MD5 for the drive, otherwise the files of each shared sample.
  std::vector<std::vector<size_t>> kins;
  if (whole) {
    kins.emplace_back(bucket.size());
    for (size_t i = 0; i < bucket.size(); ++i) kins[0][i] = i;
  } else {
    std::unordered_map<uint64_t, std::vector<size_t>> bySample;
    int64_t dropped = 0;
    for (size_t i = 0; i < bucket.size(); ++i) {
      if (s.ctx.Done()) return;
      if (auto key = SampleKey(bucket[i].path, bucket[i].size)) {
        bySample[*key].push_back(i);
      } else {
        ++dropped;
      }
    }
    for (auto& [key, files] : bySample) {
      if (files.size() > 1) {
        kins.push_back(std::move(files));
      } else {
        ++dropped;
      }
    }
    if (dropped > 0) s.done.fetch_add(dropped);
  }
  for (const std::vector<size_t>& kin : kins) {
    // Split over several batches, a copy may be alone in its batch; it is
    // hashed all the same so the collector joins it to the others.
    bool lone = whole || kin.size() > kInStep;
    for (size_t first = 0; first < kin.size(); first += kInStep) {
      if (s.ctx.Done()) return;
      std::vector<size_t> batch(kin.begin() + static_cast<std::ptrdiff_t>(first),
                                kin.begin() + static_cast<std::ptrdiff_t>(std::min(first + kInStep, kin.size())));
      std::vector<std::string> paths;
      for (size_t i : batch) paths.push_back(bucket[i].path);
      bool ok = CompareInStep(s.ctx, paths, bucket[batch[0]].size, lone, [&](size_t i, std::string md5) {
        if (!md5.empty() && !s.out.Send(Hashed{std::move(bucket[batch[i]]), std::move(md5)}, s.ctx.stop)) {
          return false;
        }
        s.done.fetch_add(1);
        s.Report();
        return true;
      });
      if (!ok) return;
    }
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
