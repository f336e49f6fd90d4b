// The client half of the side-by-side benchmark (bench/nfs_compare.sh): the
// same libnfs requests against any NFS v3 server, so the drive and a peer
// server are measured alike. Per round, in a fresh folder for each size:
// N creates, then (at the listing size) a READDIRPLUS listing taken twice,
// then N renames within the folder, then N unlinks, each timed per thousand
// to show whether the cost grows with the folder; then a sequential write
// and read of a large file. Prints one line per figure, the median over the
// rounds, in a form the script lays side by side.
//
//   nfs_compare_client <host> <export> <nfsport> <mountport> [rounds] [sizes] [listing] [read_mb]
//   sizes: comma-separated entry counts, e.g. 1000,10000,50000
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nfs_client_run.h"

using namespace halvora::bench;

namespace {

nfs_context* Connect(const std::string& host, const std::string& exp, int nfsport, int mountport) {
  nfs_context* nfs = nfs_init_context();
  // Every listing and lookup goes to the server: that is what is measured.
  nfs_set_dircache(nfs, 0);
  std::string url = "nfs://" + host + exp + "?version=3&nfsport=" + std::to_string(nfsport) +
                    "&mountport=" + std::to_string(mountport);
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) Die(std::string("mount: ") + nfs_get_error(nfs));
  nfs_destroy_url(u);
  return nfs;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The time of each thousand operations of one kind in one round.
using Thousands = std::vector<double>;

// Runs op(i) for i in [0, n) and gives the time of each block of 1,000.
template <class Op>
Thousands Timed(int n, Op op) {
  Thousands out;
  auto block = Clock::now();
  for (int i = 0; i < n; ++i) {
    op(i);
    if ((i + 1) % 1000 == 0 || i + 1 == n) {
      out.push_back(Seconds(block));
      block = Clock::now();
    }
  }
  return out;
}

double Sum(const Thousands& t) {
  double s = 0;
  for (double x : t) s += x;
  return s;
}

double ListOnce(nfs_context* nfs, const std::string& dir, int expect) {
  auto t = Clock::now();
  nfsdir* d = nullptr;
  if (nfs_opendir(nfs, dir.c_str(), &d) != 0) Die(std::string("opendir: ") + nfs_get_error(nfs));
  int listed = 0;
  while (nfs_readdir(nfs, d) != nullptr) ++listed;
  double s = Seconds(t);
  nfs_closedir(nfs, d);
  if (listed < expect) Die("listing: " + std::to_string(listed) + " entries of " + std::to_string(expect));
  return s;
}

struct Series {
  std::vector<double> total;              // seconds per round
  std::vector<Thousands> thousands;       // per round
};

void PrintSeries(const char* what, int n, const Series& s) {
  double med = Median(s.total);
  // The median over rounds of each thousand's time.
  size_t blocks = s.thousands.empty() ? 0 : s.thousands.front().size();
  std::vector<double> per;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<double> v;
    for (const auto& r : s.thousands) {
      if (b < r.size()) v.push_back(r[b]);
    }
    per.push_back(Median(v));
  }
  std::printf("%-8s %6d: %7.0f /s  (%.3f s)", what, n, n / med, med);
  if (blocks > 1) {
    double worst = *std::max_element(per.begin(), per.end());
    std::printf("  per 1000: first %.3f s, middle %.3f s, last %.3f s, worst %.3f s", per.front(),
                per[blocks / 2], per.back(), worst);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) Die("usage: nfs_compare_client <host> <export> <nfsport> <mountport> [rounds] [sizes] [listing] [read_mb]");
  std::string host = argv[1], exp = argv[2];
  int nfsport = std::atoi(argv[3]), mountport = std::atoi(argv[4]);
  int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  std::vector<int> sizes;
  {
    std::stringstream ss(argc > 6 ? argv[6] : "1000,10000,50000");
    std::string item;
    while (std::getline(ss, item, ',')) sizes.push_back(std::atoi(item.c_str()));
  }
  int listing = argc > 7 ? std::atoi(argv[7]) : 10000;
  size_t read_mb = argc > 8 ? std::strtoul(argv[8], nullptr, 10) : 256;

  nfs_context* nfs = Connect(host, exp, nfsport, mountport);
  std::map<int, Series> creates, renames, unlinks;
  std::vector<double> list_first, list_again, seq_write, seq_read, seq_read16;
  std::vector<char> data(64 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  std::vector<char> buf(1 << 20);

  for (int r = 0; r < rounds; ++r) {
    for (int n : sizes) {
      std::string dir = "/cmp-" + std::to_string(r) + "-" + std::to_string(n);
      if (nfs_mkdir(nfs, dir.c_str()) != 0) Die("mkdir " + dir + ": " + nfs_get_error(nfs));
      auto name = [&](const char* prefix, int i) { return dir + "/" + prefix + std::to_string(i); };
      auto c = Timed(n, [&](int i) {
        nfsfh* fh = nullptr;
        std::string p = name("f", i);
        if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die("create " + p + ": " + nfs_get_error(nfs));
        nfs_close(nfs, fh);
      });
      creates[n].total.push_back(Sum(c));
      creates[n].thousands.push_back(c);
      if (n == listing) {
        list_first.push_back(ListOnce(nfs, dir, n));
        list_again.push_back(ListOnce(nfs, dir, n));
      }
      auto m = Timed(n, [&](int i) {
        std::string from = name("f", i), to = name("g", i);
        if (nfs_rename(nfs, from.c_str(), to.c_str()) != 0) Die("rename " + from + ": " + nfs_get_error(nfs));
      });
      renames[n].total.push_back(Sum(m));
      renames[n].thousands.push_back(m);
      auto u = Timed(n, [&](int i) {
        std::string p = name("g", i);
        if (nfs_unlink(nfs, p.c_str()) != 0) Die("unlink " + p + ": " + nfs_get_error(nfs));
      });
      unlinks[n].total.push_back(Sum(u));
      unlinks[n].thousands.push_back(u);
      if (nfs_rmdir(nfs, dir.c_str()) != 0) Die("rmdir " + dir + ": " + nfs_get_error(nfs));
    }

    if (read_mb > 0) {
      const size_t total = read_mb << 20, chunk = buf.size();
      std::string p = "/cmp-seq-" + std::to_string(r) + ".bin";
      nfsfh* fh = nullptr;
      if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die(std::string("create: ") + nfs_get_error(nfs));
      auto t = Clock::now();
      for (size_t off = 0; off < total; off += chunk) {
        if (nfs_pwrite(nfs, fh, off, chunk, data.data() + (off % data.size())) != static_cast<int>(chunk)) {
          Die(std::string("write: ") + nfs_get_error(nfs));
        }
      }
      seq_write.push_back(Seconds(t));
      nfs_close(nfs, fh);
      nfs_open(nfs, p.c_str(), O_RDONLY, &fh);
      t = Clock::now();
      for (size_t off = 0; off < total; off += chunk) {
        if (nfs_pread(nfs, fh, off, chunk, buf.data()) != static_cast<int>(chunk)) {
          Die(std::string("read: ") + nfs_get_error(nfs));
        }
      }
      seq_read.push_back(Seconds(t));
      seq_read16.push_back(Pipelined(nfs, fh, total, chunk, 16, false, data));
      nfs_close(nfs, fh);
      nfs_unlink(nfs, p.c_str());
    }
  }
  nfs_destroy_context(nfs);

  std::printf("# median of %d rounds\n", rounds);
  for (int n : sizes) PrintSeries("create", n, creates[n]);
  for (int n : sizes) PrintSeries("rename", n, renames[n]);
  for (int n : sizes) PrintSeries("unlink", n, unlinks[n]);
  if (!list_first.empty()) {
    std::printf("list     %6d: %.3f s first, %.3f s again\n", listing, Median(list_first), Median(list_again));
  }
  if (read_mb > 0) {
    double mb = static_cast<double>(read_mb);
    std::printf("seqwrite %6zu MiB: %7.0f MiB/s\n", read_mb, mb / Median(seq_write));
    std::printf("seqread  %6zu MiB: %7.0f MiB/s (1 in flight), %7.0f MiB/s (16 in flight)\n", read_mb,
                mb / Median(seq_read), mb / Median(seq_read16));
  }
  return 0;
}
