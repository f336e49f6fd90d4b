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
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/simulated.h"
#include "nfs3/server.h"
#include "vfs/nfs_fs.h"
#include "vfs/unified_fs.h"

using namespace halvora;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

nfs_context* Mount(int port) {
  nfs_context* nfs = nfs_init_context();
  std::string url = "nfs://127.0.0.1/Halvora?version=3&nfsport=" + std::to_string(port) +
                    "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) Die(std::string("mount: ") + nfs_get_error(nfs));
  nfs_destroy_url(u);
  return nfs;
}

// Keeps depth requests in flight until total bytes are moved.
double Pipelined(nfs_context* nfs, nfsfh* fh, size_t total, size_t chunk, int depth, bool write,
                 const std::vector<char>& data) {
  struct State {
    int outstanding = 0;
    bool failed = false;
  } st;
  auto cb = [](int err, nfs_context*, void*, void* p) {
    auto* s = static_cast<State*>(p);
    --s->outstanding;
    if (err < 0) s->failed = true;
  };
  size_t next = 0;
  auto started = Clock::now();
  while ((next < total || st.outstanding > 0) && !st.failed) {
    while (next < total && st.outstanding < depth) {
      size_t n = std::min(chunk, total - next);
      int rc = write ? nfs_pwrite_async(nfs, fh, next, n, data.data() + (next % data.size()), cb, &st)
                     : nfs_pread_async(nfs, fh, next, n, cb, &st);
      if (rc != 0) {
        st.failed = true;
        break;
      }
      ++st.outstanding;
      next += n;
    }
    pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    poll(&p, 1, 100);
    if (nfs_service(nfs, p.revents) < 0) st.failed = true;
  }
  if (st.failed) Die(std::string(write ? "pipelined write: " : "pipelined read: ") + nfs_get_error(nfs));
  return Seconds(started);
}

}  // namespace

int main(int argc, char** argv) {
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
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    // Killed by whoever started it; the cache folder is theirs to remove.
    std::printf("%d %s\n", *port, dir->c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  size_t size_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int creates = argc > 2 ? std::atoi(argv[2]) : 1000;
  int entries = argc > 3 ? std::atoi(argv[3]) : 10000;
  const size_t total = size_mb << 20;
  const size_t chunk = 1 << 20;

  nfs_context* nfs = Mount(*port);
  std::vector<char> data(64 << 20);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::vector<char> buf(chunk);

  // One request at a time, as a simple copy program does.
  nfsfh* fh = nullptr;
  if (nfs_creat(nfs, "/seq.bin", 0644, &fh) != 0) Die(std::string("create: ") + nfs_get_error(nfs));
  auto t = Clock::now();
  for (size_t off = 0; off < total; off += chunk) {
    if (nfs_pwrite(nfs, fh, off, chunk, data.data() + (off % data.size())) != static_cast<int>(chunk)) {
      Die(std::string("write: ") + nfs_get_error(nfs));
    }
  }
  double w1 = Seconds(t);
  nfs_close(nfs, fh);
  nfs_open(nfs, "/seq.bin", O_RDONLY, &fh);
  t = Clock::now();
  for (size_t off = 0; off < total; off += chunk) {
    if (nfs_pread(nfs, fh, off, chunk, buf.data()) != static_cast<int>(chunk)) {
      Die(std::string("read: ") + nfs_get_error(nfs));
    }
  }
  double r1 = Seconds(t);
  nfs_close(nfs, fh);

  // 16 requests in flight, as a kernel client with read-ahead does.
  nfs_creat(nfs, "/par.bin", 0644, &fh);
  double w16 = Pipelined(nfs, fh, total, chunk, 16, true, data);
  nfs_close(nfs, fh);
  nfs_open(nfs, "/par.bin", O_RDONLY, &fh);
  double r16 = Pipelined(nfs, fh, total, chunk, 16, false, data);
  nfs_close(nfs, fh);

  nfs_mkdir(nfs, "/c");
  t = Clock::now();
  for (int i = 0; i < creates; ++i) {
    std::string p = "/c/f" + std::to_string(i);
    if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die(std::string("create: ") + nfs_get_error(nfs));
    nfs_close(nfs, fh);
  }
  double cr = Seconds(t);

  // The big folder is filled through the store: only its listing is timed.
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
  t = Clock::now();
  nfsdir* d = nullptr;
  if (nfs_opendir(nfs, "/big", &d) != 0) Die(std::string("opendir: ") + nfs_get_error(nfs));
  int listed = 0;
  while (nfs_readdir(nfs, d) != nullptr) ++listed;
  double ls = Seconds(t);
  nfs_closedir(nfs, d);
  nfs_destroy_context(nfs);

  double mb = static_cast<double>(total) / (1 << 20);
  std::printf("sequential write, 1 in flight:  %7.0f MB/s (%zu MiB in %.2f s)\n", mb / w1, size_mb, w1);
  std::printf("sequential read,  1 in flight:  %7.0f MB/s (%zu MiB in %.2f s)\n", mb / r1, size_mb, r1);
  std::printf("sequential write, 16 in flight: %7.0f MB/s (%zu MiB in %.2f s)\n", mb / w16, size_mb, w16);
  std::printf("sequential read,  16 in flight: %7.0f MB/s (%zu MiB in %.2f s)\n", mb / r16, size_mb, r16);
  std::printf("creates:                        %7.0f /s   (%d in %.3f s)\n", creates / cr, creates, cr);
  std::printf("READDIRPLUS listing:            %7.3f s    (%d entries listed of %d)\n", ls, listed, entries);
  server.Stop();
  adapter.reset();
  unified.reset();
  store.reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
