// The client half of bench/memory_cycles.sh: over NFS to a running daemon,
// create / list / unlink cycles of many small files, then one large folder
// listed again and again and removed, printing the daemon's resident size
// (VmRSS) after each step.
//   drive_memory_churn <port> <daemon-pid> <cycles> <files> <big> <listings>
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nfs_client_run.h"

namespace {

using halvora::bench::Clock;
using halvora::bench::Die;
using halvora::bench::Seconds;

// Reads VmRSS in kB and divides by 1024; "VmRSS:  204800 kB" gives 200.0 MB. Returns -1 when the
// line is not found, such as when the process is gone.
double RssMB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

// Zero-pads to six digits: i = 42 gives dir + "/f000042".
std::string Name(const std::string& dir, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/f%06d", i);
  return dir + buf;
}

// Makes the folder, then n files of 100 bytes each; any failed call ends the run through Die.
void Fill(nfs_context* nfs, const std::string& dir, int n) {
  if (nfs_mkdir(nfs, dir.c_str()) != 0) Die("mkdir " + dir + ": " + nfs_get_error(nfs));
  const std::string data(100, 'x');
  for (int i = 0; i < n; ++i) {
    nfsfh* fh = nullptr;
    std::string p = Name(dir, i);
    if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die("create " + p + ": " + nfs_get_error(nfs));
    if (nfs_pwrite(nfs, fh, 0, data.size(), data.data()) != static_cast<int>(data.size())) {
      Die("write " + p + ": " + nfs_get_error(nfs));
    }
    nfs_close(nfs, fh);
  }
}

// Counts every entry readdir returns, whatever its kind.
int List(nfs_context* nfs, const std::string& dir) {
  nfsdir* d = nullptr;
  if (nfs_opendir(nfs, dir.c_str(), &d) != 0) Die("opendir " + dir + ": " + nfs_get_error(nfs));
  int listed = 0;
  while (nfs_readdir(nfs, d) != nullptr) ++listed;
  nfs_closedir(nfs, d);
  return listed;
}

// Unlinks each file before rmdir, which needs the folder empty.
void Empty(nfs_context* nfs, const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    std::string p = Name(dir, i);
    if (nfs_unlink(nfs, p.c_str()) != 0) Die("unlink " + p + ": " + nfs_get_error(nfs));
  }
  if (nfs_rmdir(nfs, dir.c_str()) != 0) Die("rmdir " + dir + ": " + nfs_get_error(nfs));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) Die("usage: drive_memory_churn <port> <daemon-pid> <cycles> <files> <big> <listings>");
  // Arguments are read with atoi, so text that is not a number counts as 0.
  int port = std::atoi(argv[1]), pid = std::atoi(argv[2]), cycles = std::atoi(argv[3]);
  int files = std::atoi(argv[4]), big = std::atoi(argv[5]), listings = std::atoi(argv[6]);
  nfs_context* nfs = halvora::bench::MountExport(port, "/Halvora");
  auto report = [&](const std::string& what, Clock::time_point t0) {
    std::printf("%-36s %8.1f MB  (%.1f s)\n", what.c_str(), RssMB(pid), Seconds(t0));
    std::fflush(stdout);
  };

  // Every cycle reuses "/cycle"; the mkdir in Fill succeeds only because the previous cycle
  // removed the folder.
  for (int c = 1; c <= cycles; ++c) {
    auto t0 = Clock::now();
    Fill(nfs, "/cycle", files);
    // "<" rather than "!=" lets the listing hold extra entries beyond the files made.
    if (List(nfs, "/cycle") < files) Die("listing missed files");
    Empty(nfs, "/cycle", files);
    report("after cycle " + std::to_string(c) + " (" + std::to_string(files) + " files)", t0);
  }
  // A big count of 0 skips the large-folder phase.
  if (big > 0) {
    auto t0 = Clock::now();
    Fill(nfs, "/big", big);
    report(std::to_string(big) + " files made", t0);
    t0 = Clock::now();
    // The listing counts are not checked here; only the daemon's memory after the loop is
    // reported.
    for (int i = 0; i < listings; ++i) List(nfs, "/big");
    report("after " + std::to_string(listings) + " listings of " + std::to_string(big), t0);
    t0 = Clock::now();
    Empty(nfs, "/big", big);
    report(std::to_string(big) + " files removed", t0);
  }
  nfs_destroy_context(nfs);
  return 0;
}
