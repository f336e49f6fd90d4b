// How fast the tiering engine moves a drive into the sandbox cloud: one
// upload pass over many small files and one over a single large file, and
// the engine's MD5 rate beside the system's md5sum on the same file.
//
// Run by hand:
//   ninja -C build tiering_bench && ./build/bench/tiering_bench [scratch-dir] [small-count] [large-MiB]
// The scratch folder (default: a new one under $TMPDIR) needs room for the
// large file twice: once as the blob, once in the sandbox cloud.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "tiering/daemon.h"

using namespace halvora;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::shared_ptr<db::Store> OpenStore(const config::Config& c) {
  auto s = db::Open(c.DBPath(), c.BlobsDir());
  if (!s) {
    std::fprintf(stderr, "open store: %s\n", s.error().what());
    std::exit(1);
  }
  return std::shared_ptr<db::Store>(std::move(*s));
}

db::Node NewFile(db::Store& store, const std::string& name, int64_t size) {
  db::Node n;
  n.ParentID = db::RootInode;
  n.Path = "/" + name;
  n.Name = name;
  n.Size = size;
  n.Mode = 0644;
  auto r = store.CreateNode(n);
  if (!r) {
    std::fprintf(stderr, "create node: %s\n", r.error().what());
    std::exit(1);
  }
  return *r;
}

// Pseudo-random bytes, so nothing along the way gets to compress them.
std::string Bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

void WriteLarge(const std::string& path, int64_t mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string chunk = Bytes(1 << 20, 7);
  for (int64_t i = 0; i < mib; ++i) {
    chunk[0] = static_cast<char>(i);  // no two MiB alike
    std::fwrite(chunk.data(), 1, chunk.size(), f);
  }
  std::fclose(f);
}

std::unique_ptr<tiering::Daemon> Engine(const std::shared_ptr<db::Store>& store, const config::Config& c) {
  auto cloud = std::make_shared<gdrive::SimulatedProvider>(c.SimulatedCloudDir(), gdrive::kSimulatedQuota);
  tiering::Options o;
  o.diskUsage = [](const std::string&) {
    macos::DiskUsageInfo d;
    d.TotalBytes = 100ull << 30;
    d.FreeBytes = 50ull << 30;
    d.FreePercent = 50;
    return d;
  };
  return tiering::NewDaemon(store, nullptr, std::make_shared<config::Live>(c), std::make_shared<events::Bus>(),
                            [cloud] { return cloud; }, o);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    auto d = base::MakeTempDir("hv-tiering-bench-");
    if (!d) return 1;
    dir = *d;
  }
  int smallCount = argc > 2 ? std::atoi(argv[2]) : 1000;
  int64_t largeMiB = argc > 3 ? std::atoll(argv[3]) : 1024;
  const size_t smallSize = 4096;

  config::Config c = config::DefaultConfig();
  c.CacheDir = dir + "/cache";
  if (auto s = c.EnsureDirs(); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }

  {
    auto store = OpenStore(c);
    for (int i = 0; i < smallCount; ++i) {
      auto n = NewFile(*store, "small-" + std::to_string(i), smallSize);
      (void)base::MakeDirs(base::CleanPath(base::JoinPath(n.LocalBlob, "..")), 0700);
      (void)base::WriteFileAtomic(n.LocalBlob, Bytes(smallSize, i), 0600);
    }
    auto engine = Engine(store, c);
    auto t0 = Clock::now();
    auto r = engine->RunUploadPass(base::Context::Background(), true);
    double s = Seconds(t0);
    if (!r.ok()) std::fprintf(stderr, "small pass: %s\n", r.error->what());
    std::printf("upload pass, %d files of %zu B: %lld uploaded in %.3f s = %.0f files/s, %.2f MB/s\n", smallCount,
                smallSize, static_cast<long long>(r.count), s, r.count / s, r.count * smallSize / s / 1e6);
  }

  std::string largeBlob;
  {
    c.CacheDir = dir + "/cache-large";
    (void)c.EnsureDirs();
    auto store = OpenStore(c);
    auto n = NewFile(*store, "large.bin", largeMiB << 20);
    largeBlob = n.LocalBlob;
    (void)base::MakeDirs(base::CleanPath(base::JoinPath(n.LocalBlob, "..")), 0700);
    WriteLarge(n.LocalBlob, largeMiB);
    auto engine = Engine(store, c);
    auto t0 = Clock::now();
    auto r = engine->RunUploadPass(base::Context::Background(), true);
    double s = Seconds(t0);
    if (!r.ok()) std::fprintf(stderr, "large pass: %s\n", r.error->what());
    std::printf("upload pass, one file of %lld MiB: %.3f s = %.1f MB/s (MD5 once, copy with MD5, fsync)\n",
                static_cast<long long>(largeMiB), s, (largeMiB << 20) / s / 1e6);
  }

  // Both digests read the same file from a warm page cache; the better of
  // three runs each.
  double ours = 1e9, theirs = 1e9;
  std::string oursHex, theirsHex;
  cmdrun::SystemRunner runner;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto h = tiering::computeFileMD5(largeBlob);
    ours = std::min(ours, Seconds(t0));
    if (h) oursHex = *h;
    t0 = Clock::now();
    auto out = runner.Run({.argv = {"md5sum", largeBlob}});
    theirs = std::min(theirs, Seconds(t0));
    if (out && out->ok()) theirsHex = out->out.substr(0, 32);
  }
  double mb = (largeMiB << 20) / 1e6;
  std::printf("MD5 of %lld MiB: engine %.1f MB/s, md5sum %.1f MB/s, ratio %.2f%s\n", static_cast<long long>(largeMiB),
              mb / ours, mb / theirs, theirs / ours, oursHex == theirsHex ? "" : "  (digests differ!)");

  if (argc <= 1) (void)base::RemoveAll(dir);
  return 0;
}
