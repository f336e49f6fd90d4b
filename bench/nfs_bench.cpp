// Throughput of the NFS server as a real client sees it, over loopback,
// serving the test fake with its file bytes on disk (one file per inode,
// opened per request as the drive opens its blobs): sequential write and
// read of a large file (one request at a time, and 16 in flight), a GETATTR
// round trip, file creates per second, and the listing of a 10,000-entry
// folder with READDIRPLUS.
//
// Run by hand (bench/nfs_bench.sh adds nfs-cp timings):
//   ninja -C build nfs_bench && ./build/internal/nfs3/nfs_bench [size_mb] [creates] [entries]
//   ./build/internal/nfs3/nfs_bench --serve   # serve until killed; prints the port
// HALVORA_BENCH_MEMORY=1 keeps file bytes in memory instead.
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "nfs3/server.h"
#include "nfs3/testing/mem_fs.h"
#include "nfs_client_run.h"

using namespace halvora;

int main(int argc, char** argv) {
  std::string data_dir;
  if (std::getenv("HALVORA_BENCH_MEMORY") == nullptr) {
    auto d = base::MakeTempDir("nfs-bench");
    if (!d) bench::Die(std::string("temp dir: ") + d.error().what());
    data_dir = *d;
  }
  auto fs = nfs3::testing::MemFS::New(data_dir);
  nfs3::ServerOptions opts;
  opts.exports = {"/export"};
  nfs3::Server server(fs, opts);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) bench::Die(std::string("listen: ") + port.error().what());
  bench::ServeIfAsked(argc, argv, *port, data_dir);

  bench::ClientRun run;
  run.exportPath = "/export";
  run.getattrs = 2000;
  run.fillBigFolder = [&](int entries) {
    fs->MkdirAll("/big", 0755);
    for (int i = 0; i < entries; ++i) fs->Put("/big/entry-" + std::to_string(i) + ".dat", "x");
  };
  bench::ParseRunArgs(argc, argv, run);
  bench::RunClient(*port, run);
  server.Stop();
  if (!data_dir.empty()) (void)base::RemoveAll(data_dir);
  return 0;
}
