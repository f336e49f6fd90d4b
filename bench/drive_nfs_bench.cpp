// Throughput of the drive as an NFS client sees it: the NFS server serving
// the drive's adapter over a real metadata store, blob cache and simulated
// cloud in a temporary cache directory, driven over loopback with the libnfs
// client API. Measures sequential write and read of a large file (one
// request at a time, and 16 in flight), file creates per second, and the
// READDIRPLUS listing of a 10,000-entry folder.
//
// Run by hand (bench/drive_nfs_bench.sh adds nfs-cp timings):
//   ninja -C build drive_nfs_bench && ./build/internal/vfs/drive_nfs_bench [size_mb] [creates] [entries]
//   ./build/internal/vfs/drive_nfs_bench --serve   # serve until killed; prints the port and cache folder
#include <memory>
#include <string>

#include "base/files.h"
#include "base/heap.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "nfs3/server.h"
#include "nfs_client_run.h"
#include "vfs/nfs_fs.h"
#include "vfs/unified_fs.h"

using namespace halvora;
using bench::Die;

int main(int argc, char** argv) {
  // The daemon's heap, so the figures are the daemon's.
  base::SetUpHeap();
  auto dir = base::MakeTempDir("drive-nfs-bench-");
  if (!dir) Die("temp dir: " + dir.error().message());
  config::Config cfg = config::DefaultConfig();
  cfg.CacheDir = *dir;
  if (auto s = cfg.EnsureDirs(); !s) Die(s.error().message());
  auto opened = db::Open(cfg.DBPath(), cfg.BlobsDir());
  if (!opened) Die("store: " + opened.error().message());
  std::shared_ptr<db::Store> store(std::move(*opened));
  auto live = std::make_shared<config::Live>(cfg);
  auto bus = std::make_shared<events::Bus>();
  std::shared_ptr<gdrive::Provider> cloud = gdrive::NewSimulatedProvider(cfg);
  auto unified = std::make_shared<vfs::UnifiedFS>(store, live, bus, [cloud] { return cloud; });
  auto adapter = vfs::newNFSFS(unified, [] { return std::string(); });

  nfs3::ServerOptions opts;
  opts.exports = {"/Halvora"};
  nfs3::Server server(adapter, opts);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) Die("listen: " + port.error().message());
  bench::ServeIfAsked(argc, argv, *port, *dir);

  bench::ClientRun run;
  run.exportPath = "/Halvora";
  // Straight into the store, so that only the listing is timed.
  run.fillBigFolder = [&](int entries) {
    if (auto s = adapter->MkdirAll("/big", 0755); !s) Die(s.error().message());
    int64_t big = store->GetNodeByPath("/big")->Inode;
    for (int i = 0; i < entries; ++i) {
      db::Node n;
      n.ParentID = big;
      n.Name = "entry-" + std::to_string(i) + ".dat";
      n.Path = "/big/" + n.Name;
      n.Size = 1;
      n.Mode = 0644;
      if (auto made = store->CreateNode(n); !made) Die(made.error().message());
    }
  };
  bench::ParseRunArgs(argc, argv, run);
  bench::RunClient(*port, run);
  server.Stop();
  adapter.reset();
  unified.reset();
  store.reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
