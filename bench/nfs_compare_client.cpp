// The client half of the side-by-side benchmark (bench/nfs_compare.sh): the
// same libnfs requests against any NFS v3 server, so the drive and a peer
// server are measured alike. Per round, in a fresh folder for each size:
// N creates, then (at the listing size) a READDIRPLUS listing taken twice,
// then N renames within the folder, then N unlinks, each timed per thousand
// to show whether the cost grows with the folder; then a sequential write
// and read of a large file. Prints, per server, one line per figure: the
// median over the rounds.
//
//   nfs_compare_client [--rounds=5] [--sizes=1000,10000,50000] [--listing=10000]
//                      [--read-mb=256] [--pause=0] [--clients=4 --folders=1000 --spread=20000]
//                      name=host:export:nfsport:mountport[:pid]...
// --pause waits that many seconds between the renames and the unlinks, so a
// server that uploads settled files in the background is at it when the
// unlinks come.
// --keep only creates, in a fresh folder each round, and keeps the files, so
// the store grows round by round (a million files in ten rounds of 100,000);
// each round's rate and the server's memory are printed as it ends.
// --clients runs, after the rest of each round, that many clients at once,
// each on a connection of its own, making --spread files in all across
// --folders folders (client k takes every k-th folder), and reports the
// creates a second of all of them together; --clients=1 gives the same work
// done by one client.
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
  std::vector<double> total;         // seconds per round
  std::vector<Thousands> thousands;  // per round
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

// One server under test: "name=host:export:nfsport:mountport[:pid]"; with
// a pid, the server's CPU time per round is reported too.
struct Server {
  std::string name, host, exp;
  int nfsport = 0, mountport = 0, pid = 0;
  nfs_context* nfs = nullptr;
  std::map<int, Series> creates, renames, unlinks;
  std::vector<double> list_first, list_again, seq_write, seq_read, seq_read16, cpu;
  std::vector<nfs_context*> clients;  // --clients connections of their own
  std::vector<double> spread;         // seconds per round
};

Server ParseServer(const std::string& spec) {
  Server s;
  size_t eq = spec.find('=');
  if (eq == std::string::npos) Die("server spec " + spec + ": want name=host:export:nfsport:mountport[:pid]");
  s.name = spec.substr(0, eq);
  std::vector<std::string> f;
  std::stringstream ss(spec.substr(eq + 1));
  std::string item;
  while (std::getline(ss, item, ':')) f.push_back(item);
  if (f.size() < 4) Die("server spec " + spec + ": want name=host:export:nfsport:mountport[:pid]");
  s.host = f[0];
  s.exp = f[1];
  s.nfsport = std::atoi(f[2].c_str());
  s.mountport = std::atoi(f[3].c_str());
  if (f.size() > 4) s.pid = std::atoi(f[4].c_str());
  return s;
}

// User plus system CPU seconds the process has used; 0 when unknown.
double CpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  if (p == nullptr) return 0;
  std::stringstream ss(p + 2);
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Plan {
  std::vector<int> sizes;
  int listing = 10000;
  size_t read_mb = 256;
  int pause = 0;
  bool keep = false;
  int clients = 0;
  int folders = 1000;
  int spread = 20000;
};

// The server's resident memory in MiB (0 when unknown).
long RssMiB(int pid) {
  if (pid <= 0) return 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  }
  std::fclose(f);
  return kb / 1024;
}

// --clients at once, creates across many folders (see the top of the file).
double Spread(Server& sv, const Plan& plan, int r) {
  const std::string top = "/spread-" + std::to_string(r);
  nfs_context* nfs = sv.nfs;
  if (nfs_mkdir(nfs, top.c_str()) != 0) Die(sv.name + ": mkdir " + top + ": " + nfs_get_error(nfs));
  for (int f = 0; f < plan.folders; ++f) {
    std::string d = top + "/d" + std::to_string(f);
    if (nfs_mkdir(nfs, d.c_str()) != 0) Die(sv.name + ": mkdir " + d + ": " + nfs_get_error(nfs));
  }
  const int n = static_cast<int>(sv.clients.size());
  auto t = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      nfs_context* c = sv.clients[static_cast<size_t>(k)];
      // Client k makes files k, k + n, k + 2n, ...; file i goes to folder
      // i % folders, so the clients never share a folder at one moment
      // unless there are fewer folders than clients.
      for (int i = k; i < plan.spread; i += n) {
        std::string p = top + "/d" + std::to_string(i % plan.folders) + "/f" + std::to_string(i);
        nfsfh* fh = nullptr;
        if (nfs_creat(c, p.c_str(), 0644, &fh) != 0) Die(sv.name + ": create " + p + ": " + nfs_get_error(c));
        nfs_close(c, fh);
      }
    });
  }
  for (auto& th : threads) th.join();
  return Seconds(t);
}

void RunRound(Server& sv, const Plan& plan, int r, const std::vector<char>& data, std::vector<char>& buf) {
  nfs_context* nfs = sv.nfs;
  double cpu0 = CpuSeconds(sv.pid);
  for (int n : plan.sizes) {
    std::string dir = "/cmp-" + std::to_string(r) + "-" + std::to_string(n);
    if (nfs_mkdir(nfs, dir.c_str()) != 0) Die(sv.name + ": mkdir " + dir + ": " + nfs_get_error(nfs));
    auto name = [&](const char* prefix, int i) { return dir + "/" + prefix + std::to_string(i); };
    auto c = Timed(n, [&](int i) {
      nfsfh* fh = nullptr;
      std::string p = name("f", i);
      if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die(sv.name + ": create " + p + ": " + nfs_get_error(nfs));
      nfs_close(nfs, fh);
    });
    sv.creates[n].total.push_back(Sum(c));
    sv.creates[n].thousands.push_back(c);
    if (plan.keep) {
      std::printf("%s round %d: %d creates, %.0f /s, server memory %ld MiB\n", sv.name.c_str(), r + 1, n,
                  n / Sum(c), RssMiB(sv.pid));
      std::fflush(stdout);
      continue;
    }
    if (n == plan.listing) {
      sv.list_first.push_back(ListOnce(nfs, dir, n));
      sv.list_again.push_back(ListOnce(nfs, dir, n));
    }
    auto m = Timed(n, [&](int i) {
      std::string from = name("f", i), to = name("g", i);
      if (nfs_rename(nfs, from.c_str(), to.c_str()) != 0) Die(sv.name + ": rename " + from + ": " + nfs_get_error(nfs));
    });
    sv.renames[n].total.push_back(Sum(m));
    sv.renames[n].thousands.push_back(m);
    if (plan.pause > 0) ::sleep(static_cast<unsigned>(plan.pause));
    auto u = Timed(n, [&](int i) {
      std::string p = name("g", i);
      if (nfs_unlink(nfs, p.c_str()) != 0) Die(sv.name + ": unlink " + p + ": " + nfs_get_error(nfs));
    });
    sv.unlinks[n].total.push_back(Sum(u));
    sv.unlinks[n].thousands.push_back(u);
    if (nfs_rmdir(nfs, dir.c_str()) != 0) Die(sv.name + ": rmdir " + dir + ": " + nfs_get_error(nfs));
  }

  if (plan.read_mb > 0) {
    const size_t total = plan.read_mb << 20, chunk = buf.size();
    std::string p = "/cmp-seq-" + std::to_string(r) + ".bin";
    nfsfh* fh = nullptr;
    if (nfs_creat(nfs, p.c_str(), 0644, &fh) != 0) Die(sv.name + ": create: " + nfs_get_error(nfs));
    auto t = Clock::now();
    for (size_t off = 0; off < total; off += chunk) {
      if (nfs_pwrite(nfs, fh, off, chunk, data.data() + (off % data.size())) != static_cast<int>(chunk)) {
        Die(sv.name + ": write: " + nfs_get_error(nfs));
      }
    }
    sv.seq_write.push_back(Seconds(t));
    nfs_close(nfs, fh);
    nfs_open(nfs, p.c_str(), O_RDONLY, &fh);
    t = Clock::now();
    for (size_t off = 0; off < total; off += chunk) {
      if (nfs_pread(nfs, fh, off, chunk, buf.data()) != static_cast<int>(chunk)) {
        Die(sv.name + ": read: " + nfs_get_error(nfs));
      }
    }
    sv.seq_read.push_back(Seconds(t));
    sv.seq_read16.push_back(Pipelined(nfs, fh, total, chunk, 16, false, data));
    nfs_close(nfs, fh);
    nfs_unlink(nfs, p.c_str());
  }
  if (sv.pid > 0) sv.cpu.push_back(CpuSeconds(sv.pid) - cpu0);
  if (plan.clients > 0) sv.spread.push_back(Spread(sv, plan, r));
}

void Report(const Server& sv, const Plan& plan, int rounds) {
  std::printf("== %s (median of %d rounds)\n", sv.name.c_str(), rounds);
  for (int n : plan.sizes) PrintSeries("create", n, sv.creates.at(n));
  if (!plan.keep) {
    for (int n : plan.sizes) PrintSeries("rename", n, sv.renames.at(n));
    for (int n : plan.sizes) PrintSeries("unlink", n, sv.unlinks.at(n));
  }
  if (!sv.list_first.empty()) {
    std::printf("list     %6d: %.3f s first, %.3f s again\n", plan.listing, Median(sv.list_first),
                Median(sv.list_again));
  }
  if (plan.read_mb > 0) {
    double mb = static_cast<double>(plan.read_mb);
    std::printf("seqwrite %6zu MiB: %7.0f MiB/s\n", plan.read_mb, mb / Median(sv.seq_write));
    std::printf("seqread  %6zu MiB: %7.0f MiB/s (1 in flight), %7.0f MiB/s (16 in flight)\n", plan.read_mb,
                mb / Median(sv.seq_read), mb / Median(sv.seq_read16));
  }
  if (!sv.cpu.empty()) std::printf("server CPU per round: %.2f s\n", Median(sv.cpu));
  if (!sv.spread.empty()) {
    const double med = Median(sv.spread);
    std::printf("create by %d clients across %d folders %6d: %7.0f /s  (%.3f s)\n", plan.clients, plan.folders,
                plan.spread, plan.spread / med, med);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Options first, then one spec per server.
  int rounds = 5;
  Plan plan;
  plan.sizes = {1000, 10000, 50000};
  std::vector<Server> servers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* opt) -> const char* {
      std::string prefix = std::string(opt) + "=";
      return a.starts_with(prefix) ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("--rounds")) {
      rounds = std::atoi(v);
    } else if (const char* v = value("--sizes")) {
      plan.sizes.clear();
      std::stringstream ss(v);
      std::string item;
      while (std::getline(ss, item, ',')) plan.sizes.push_back(std::atoi(item.c_str()));
    } else if (const char* v = value("--listing")) {
      plan.listing = std::atoi(v);
    } else if (const char* v = value("--pause")) {
      plan.pause = std::atoi(v);
    } else if (a == "--keep") {
      plan.keep = true;
    } else if (const char* v = value("--read-mb")) {
      plan.read_mb = std::strtoul(v, nullptr, 10);
    } else if (const char* v = value("--clients")) {
      plan.clients = std::atoi(v);
    } else if (const char* v = value("--folders")) {
      plan.folders = std::atoi(v);
    } else if (const char* v = value("--spread")) {
      plan.spread = std::atoi(v);
    } else {
      servers.push_back(ParseServer(a));
    }
  }
  if (servers.empty()) {
    Die("usage: nfs_compare_client [--rounds=5] [--sizes=1000,10000,50000] [--listing=10000] [--read-mb=256]"
        " [--pause=0] [--keep] [--clients=4 --folders=1000 --spread=20000] name=host:export:nfsport:mountport[:pid]...");
  }
  for (auto& sv : servers) {
    sv.nfs = Connect(sv.host, sv.exp, sv.nfsport, sv.mountport);
    for (int k = 0; k < plan.clients; ++k) sv.clients.push_back(Connect(sv.host, sv.exp, sv.nfsport, sv.mountport));
  }
  std::vector<char> data(64 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  std::vector<char> buf(1 << 20);
  // The servers take turns round by round, so on a shared machine both
  // see the same load.
  for (int r = 0; r < rounds; ++r) {
    for (auto& sv : servers) RunRound(sv, plan, r, data, buf);
  }
  for (auto& sv : servers) {
    nfs_destroy_context(sv.nfs);
    for (nfs_context* c : sv.clients) nfs_destroy_context(c);
    Report(sv, plan, rounds);
  }
  return 0;
}
