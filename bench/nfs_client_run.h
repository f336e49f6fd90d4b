// The client half of the NFS benchmarks, shared by the one that serves the
// protocol server's test fake and the one that serves the whole drive, so
// both measure the same requests and print figures that compare line by
// line: sequential write and read of a large file (one request at a time,
// and 16 in flight), file creates per second and the READDIRPLUS listing of
// a large folder, all through the libnfs client API over loopback.
#pragma once

#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace halvora::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// `bench --serve`: prints "<port> <folder>" and serves until killed; whoever
// started it removes the folder, since a killed process cannot.
inline void ServeIfAsked(int argc, char** argv, int port, const std::string& folder) {
  if (argc <= 1 || std::strcmp(argv[1], "--serve") != 0) return;
  std::printf("%d %s\n", port, folder.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct ClientRun {
  std::string exportPath;  // "/export"
  size_t sizeMB = 256;
  int creates = 1000;
  int entries = 10000;
  // GETATTR round trips to time; 0 leaves the figure out.
  int getattrs = 0;
  // Puts `entries` files in "/big" behind the server's back, so that only
  // the listing is timed.
  std::function<void(int entries)> fillBigFolder;
};

// [size_mb] [creates] [entries] from the command line over run's defaults.
inline void ParseRunArgs(int argc, char** argv, ClientRun& run) {
  if (argc > 1) run.sizeMB = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) run.creates = std::atoi(argv[2]);
  if (argc > 3) run.entries = std::atoi(argv[3]);
}

inline nfs_context* MountExport(int port, const std::string& exportPath) {
  nfs_context* nfs = nfs_init_context();
  std::string url = "nfs://127.0.0.1" + exportPath + "?version=3&nfsport=" + std::to_string(port) +
                    "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) Die(std::string("mount: ") + nfs_get_error(nfs));
  nfs_destroy_url(u);
  return nfs;
}

// Keeps `depth` requests in flight until `total` bytes are moved.
inline double Pipelined(nfs_context* nfs, nfsfh* fh, size_t total, size_t chunk, int depth, bool write,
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

// Runs every measurement against the server on port and prints the figures.
inline void RunClient(int port, const ClientRun& run) {
  const size_t total = run.sizeMB << 20;
  const size_t chunk = 1 << 20;

  nfs_context* nfs = MountExport(port, run.exportPath);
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

  double gl = 0;
  if (run.getattrs > 0) {
    nfs_stat_64 st;
    t = Clock::now();
    for (int i = 0; i < run.getattrs; ++i) nfs_stat64(nfs, "/seq.bin", &st);
    gl = Seconds(t);
  }

  nfs_mkdir(nfs, "/c");
  t = Clock::now();
  for (int i = 0; i < run.creates; ++i) {
    std::string p = "/c/f" + std::to_string(i);
    if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die(std::string("create: ") + nfs_get_error(nfs));
    nfs_close(nfs, fh);
  }
  double cr = Seconds(t);

  run.fillBigFolder(run.entries);
  t = Clock::now();
  nfsdir* d = nullptr;
  if (nfs_opendir(nfs, "/big", &d) != 0) Die(std::string("opendir: ") + nfs_get_error(nfs));
  int listed = 0;
  while (nfs_readdir(nfs, d) != nullptr) ++listed;
  double ls = Seconds(t);
  nfs_closedir(nfs, d);
  nfs_destroy_context(nfs);

  double mb = static_cast<double>(total) / (1 << 20);
  std::printf("sequential write, 1 in flight:  %7.0f MB/s (%zu MiB in %.2f s)\n", mb / w1, run.sizeMB, w1);
  std::printf("sequential read,  1 in flight:  %7.0f MB/s (%zu MiB in %.2f s)\n", mb / r1, run.sizeMB, r1);
  std::printf("sequential write, 16 in flight: %7.0f MB/s (%zu MiB in %.2f s)\n", mb / w16, run.sizeMB, w16);
  std::printf("sequential read,  16 in flight: %7.0f MB/s (%zu MiB in %.2f s)\n", mb / r16, run.sizeMB, r16);
  if (run.getattrs > 0) std::printf("GETATTR round trip:             %7.0f us\n", gl / run.getattrs * 1e6);
  std::printf("creates:                        %7.0f /s   (%d in %.3f s)\n", run.creates / cr, run.creates, cr);
  std::printf("READDIRPLUS listing:            %7.3f s    (%d entries listed of %d)\n", ls, listed, run.entries);
}

}  // namespace halvora::bench
