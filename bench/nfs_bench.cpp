// Throughput of the NFS server as a real client sees it, over loopback,
// serving the test fake with its file bytes on disk (one file per inode,
// opened per request as the drive opens its blobs): sequential write and
// read of a large file (one request at a time, and 16 in flight), file
// creates per second, and the listing of a 10,000-entry folder with
// READDIRPLUS.
//
// Run by hand (bench/nfs_bench.sh adds nfs-cp timings):
//   ninja -C build nfs_bench && ./build/internal/nfs3/nfs_bench [size_mb] [creates] [entries]
//   ./build/internal/nfs3/nfs_bench --serve   # serve until killed; prints the port
// HALVORA_BENCH_MEMORY=1 keeps file bytes in memory instead.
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
#include "nfs3/server.h"
#include "nfs3/testing/mem_fs.h"

using halvora::nfs3::Server;
using halvora::nfs3::ServerOptions;
using halvora::nfs3::testing::MemFS;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

nfs_context* Mount(int port) {
  nfs_context* nfs = nfs_init_context();
  std::string url = "nfs://127.0.0.1/export?version=3&nfsport=" + std::to_string(port) +
                    "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) {
    std::fprintf(stderr, "mount failed: %s\n", nfs_get_error(nfs));
    std::exit(1);
  }
  nfs_destroy_url(u);
  return nfs;
}

// Keeps `depth` requests in flight until `total` bytes are moved.
double Pipelined(nfs_context* nfs, nfsfh* fh, size_t total, size_t chunk, int depth, bool write,
                 const std::vector<char>& data, std::vector<char>& sink) {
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
  (void)sink;
  if (st.failed) {
    std::fprintf(stderr, "pipelined %s failed: %s\n", write ? "write" : "read", nfs_get_error(nfs));
    std::exit(1);
  }
  return Seconds(started);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  if (std::getenv("HALVORA_BENCH_MEMORY") == nullptr) {
    auto d = halvora::base::MakeTempDir("nfs-bench");
    if (!d) {
      std::fprintf(stderr, "temp dir: %s\n", d.error().what());
      return 1;
    }
    data_dir = *d;
  }
  auto fs = MemFS::New(data_dir);
  ServerOptions opts;
  opts.exports = {"/export"};
  Server server(fs, opts);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().what());
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    // Killed by whoever started it; its temporary folder is theirs to remove.
    std::printf("%d %s\n", *port, data_dir.c_str());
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
  nfs_creat(nfs, "/seq.bin", 0644, &fh);
  auto t = Clock::now();
  for (size_t off = 0; off < total; off += chunk) {
    if (nfs_pwrite(nfs, fh, off, chunk, data.data() + (off % data.size())) != static_cast<int>(chunk)) {
      std::fprintf(stderr, "write failed: %s\n", nfs_get_error(nfs));
      return 1;
    }
  }
  double w1 = Seconds(t);
  nfs_close(nfs, fh);
  nfs_open(nfs, "/seq.bin", O_RDONLY, &fh);
  t = Clock::now();
  for (size_t off = 0; off < total; off += chunk) {
    if (nfs_pread(nfs, fh, off, chunk, buf.data()) != static_cast<int>(chunk)) {
      std::fprintf(stderr, "read failed: %s\n", nfs_get_error(nfs));
      return 1;
    }
  }
  double r1 = Seconds(t);
  nfs_close(nfs, fh);

  // 16 requests in flight, as a kernel client with read-ahead does.
  nfs_creat(nfs, "/par.bin", 0644, &fh);
  double w16 = Pipelined(nfs, fh, total, chunk, 16, true, data, buf);
  nfs_close(nfs, fh);
  nfs_open(nfs, "/par.bin", O_RDONLY, &fh);
  double r16 = Pipelined(nfs, fh, total, chunk, 16, false, data, buf);
  nfs_close(nfs, fh);

  const int stats = 2000;
  nfs_stat_64 st;
  t = Clock::now();
  for (int i = 0; i < stats; ++i) nfs_stat64(nfs, "/seq.bin", &st);
  double gl = Seconds(t);

  nfs_mkdir(nfs, "/c");
  t = Clock::now();
  for (int i = 0; i < creates; ++i) {
    std::string p = "/c/f" + std::to_string(i);
    if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) {
      std::fprintf(stderr, "create failed: %s\n", nfs_get_error(nfs));
      return 1;
    }
    nfs_close(nfs, fh);
  }
  double cr = Seconds(t);

  fs->MkdirAll("/big", 0755);
  for (int i = 0; i < entries; ++i) fs->Put("/big/entry-" + std::to_string(i) + ".dat", "x");
  t = Clock::now();
  nfsdir* dir = nullptr;
  if (nfs_opendir(nfs, "/big", &dir) != 0) {
    std::fprintf(stderr, "opendir failed: %s\n", nfs_get_error(nfs));
    return 1;
  }
  int listed = 0;
  while (nfs_readdir(nfs, dir) != nullptr) ++listed;
  double ls = Seconds(t);
  nfs_closedir(nfs, dir);
  nfs_destroy_context(nfs);

  double mb = static_cast<double>(total) / (1 << 20);
  std::printf("sequential write, 1 in flight:  %7.0f MB/s (%zu MiB in %.2f s)\n", mb / w1, size_mb, w1);
  std::printf("sequential read,  1 in flight:  %7.0f MB/s (%zu MiB in %.2f s)\n", mb / r1, size_mb, r1);
  std::printf("sequential write, 16 in flight: %7.0f MB/s (%zu MiB in %.2f s)\n", mb / w16, size_mb, w16);
  std::printf("sequential read,  16 in flight: %7.0f MB/s (%zu MiB in %.2f s)\n", mb / r16, size_mb, r16);
  std::printf("GETATTR round trip:             %7.0f us\n", gl / stats * 1e6);
  std::printf("creates:                        %7.0f /s   (%d in %.3f s)\n", creates / cr, creates, cr);
  std::printf("READDIRPLUS listing:            %7.3f s    (%d entries listed of %d)\n", ls, listed, entries);
  server.Stop();
  if (!data_dir.empty()) (void)halvora::base::RemoveAll(data_dir);
  return 0;
}
