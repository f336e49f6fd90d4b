// The watched-folder scan and the Mac-file offload against the plain tools
// doing the same work, run by hand:
//
//   cmake --build build --target offload_compare && ./build/bench/offload_compare [scratch-dir]
//
// 1. A scratch home of 100,000 files in 5,000 folders, 300 of them above
//    5 MiB (their blocks allocated, not written), scanned warm against
//    `find HOME -type f -size +5M`.
// 2. A 1 GiB file offloaded to the simulated cloud (MD5, upload, verify,
//    register, link) against `md5sum f && cp f dest`.
// Each side runs three times; the best time counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "macos/platform.h"
#include "scanner/scanner.h"
#include "tiering/daemon.h"

using namespace halvora;
using Clock = std::chrono::steady_clock;

namespace {

double Best(int runs, const std::function<void()>& fn) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

bool Allocated(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::posix_fallocate(fd, 0, size) == 0;
  ::close(fd);
  return ok;
}

void Run(cmdrun::Runner& r, std::vector<std::string> argv) {
  auto out = r.Run({.argv = std::move(argv)});
  if (!out || out->exit_code != 0) std::fprintf(stderr, "command failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string scratch = argc > 1 ? argv[1] : *base::MakeTempDir("hv-offload-bench-");
  std::string home = scratch + "/home";
  cmdrun::SystemRunner runner;

  // 1. The scan.
  std::printf("building the scratch home in %s ...\n", home.c_str());
  int big = 0;
  for (int d = 0; d < 5000; ++d) {
    std::string dir = home + "/Documents/d" + std::to_string(d / 100) + "/e" + std::to_string(d);
    (void)base::MakeDirs(dir, 0755);
    for (int f = 0; f < 20; ++f) {
      std::string path = dir + "/f" + std::to_string(f) + ".dat";
      if ((d * 20 + f) % 333 == 0 && big < 300) {
        Allocated(path, (5 << 20) + 4096);
        ++big;
      } else {
        (void)base::WriteFileAtomic(path, "small", 0644);
      }
    }
  }
  macos::SetPlatform({.home_dir = [home] { return home; }});
  config::Config cfg = config::DefaultConfig();
  cfg.WatchedFolders = {home + "/Documents"};
  cfg.ExcludePatterns = {};
  cfg.MountPath = scratch + "/mnt";
  cfg.CacheDir = scratch + "/cache";
  int found = 0;
  (void)scanner::ScanWatchedFolders(cfg, false, 500);  // warm the cache
  double scan = Best(3, [&] { found = scanner::ScanWatchedFolders(cfg, false, 500).TotalCount; });
  double find = Best(3, [&] { Run(runner, {"find", home, "-type", "f", "-size", "+5M"}); });
  std::printf("scan: %d candidates of %d large files; scanner %.3f s, find %.3f s, ratio %.2f\n", found, big, scan,
              find, scan / find);

  // 2. The offload of 1 GiB.
  (void)cfg.EnsureDirs();
  std::string file = home + "/Downloads/one-gig.bin";
  (void)base::MakeDirs(home + "/Downloads", 0755);
  {
    // Real bytes, not allocated blocks, so both sides read a real file.
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < 1024; ++i) (void)!::write(fd, chunk.data(), chunk.size());
    ::fsync(fd);
    ::close(fd);
  }
  double tools = Best(3, [&] {
    Run(runner, {"md5sum", file});
    Run(runner, {"cp", file, scratch + "/copy.bin"});
    ::sync();
  });

  auto opened = db::Open(cfg.DBPath(), cfg.BlobsDir());
  if (!opened) return 1;
  std::shared_ptr<db::Store> store(std::move(*opened));
  auto cloud = gdrive::NewSimulatedProvider(cfg);
  auto engine = tiering::NewDaemon(store, nullptr, std::make_shared<config::Live>(cfg),
                                   std::make_shared<events::Bus>(), [cloud] { return cloud; });
  scanner::Candidate c;
  c.Path = file;
  c.FolderName = "Downloads";
  c.RelPath = "one-gig.bin";
  c.Name = "one-gig.bin";
  c.Size = int64_t{1} << 30;
  double offload = 1e100;
  for (int n = 0; n < 3; ++n) {
    // Each run a file of its own, so each run makes a new cloud copy.
    scanner::Candidate k = c;
    k.Path = file + std::to_string(n);
    k.RelPath = k.Name = "one-gig.bin" + std::to_string(n);
    Run(runner, {"cp", "--reflink=never", file, k.Path});
    ::sync();
    auto t0 = Clock::now();
    auto r = engine->OffloadMacFile(base::Context::Background(), k, cfg.MountPath, true);
    ::sync();
    offload = std::min(offload, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r) std::fprintf(stderr, "offload failed: %s\n", r.error().message().c_str());
  }
  std::printf("offload of 1 GiB: engine %.3f s, md5sum && cp %.3f s, ratio %.2f\n", offload, tools, offload / tools);
  (void)base::RemoveAll(scratch);
  return 0;
}
