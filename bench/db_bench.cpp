// The metadata store's hot lookups on a drive of 100,000 nodes: a node by
// path (every NFS LOOKUP and most dashboard calls) and the listing of a
// folder of 10,000 children (an NFS READDIR of a big folder).
//
// Aims: under 20 µs per lookup, under 20 ms per 10,000-child listing.
// The reported median is over the repetitions; each repetition's time is
// the mean of its iterations. Run:
//   cmake --build build --target db_bench && ./build/bench/db_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "db/sqlite.h"
#include "db/store.h"

namespace halvora::db {
namespace {

constexpr int kBigFolder = 10'000;  // children of /big
constexpr int kFolders = 90;        // /dNN, each with 1,000 files
constexpr int kPerFolder = 1'000;

struct Drive {
  std::string dir;
  std::unique_ptr<Store> store;
  std::vector<std::string> paths;
  int64_t big = 0;
  int64_t small = 0;

  Drive() {
    dir = *base::MakeTempDir("hv-db-bench-");
    (void)base::MakeDirs(dir + "/blobs", 0700);
    store = std::move(*Open(dir + "/metadata.db", dir + "/blobs"));
    big = store->CreateNode(Node{.ParentID = 1, .Name = "big", .Path = "/big", .IsDir = true, .Mode = 0755})->Inode;
    // Bulk rows in one transaction on a connection of our own: the set-up
    // is not what is measured.
    auto c = std::move(*sqlite::Conn::Open(dir + "/metadata.db"));
    sqlite3_busy_timeout(c->raw(), 5000);
    (void)c->Exec("BEGIN IMMEDIATE");
    auto add = [&](int64_t parent, const std::string& name, const std::string& path, bool is_dir) {
      auto s = c->Query(
          "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state, local_blob)"
          " VALUES (?1, ?2, ?3, ?4, 1234, 420, 1700000000, 1700000000, 'SYNCED', '/blobs/x') RETURNING inode",
          parent, name, path, is_dir);
      (void)s->Step();
      int64_t id = s->Int(0);
      (void)s->Exec();
      return id;
    };
    for (int i = 0; i < kBigFolder; ++i) {
      std::string name = "file-" + std::to_string(i) + ".dat";
      add(big, name, "/big/" + name, i % 50 == 0);
      paths.push_back("/big/" + name);
    }
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = "/d" + std::to_string(f);
      int64_t id = add(1, folder.substr(1), folder, true);
      if (f == 0) small = id;
      for (int i = 0; i < kPerFolder - 1; ++i) {
        std::string name = "doc " + std::to_string(i) + ".txt";
        add(id, name, folder + "/" + name, false);
        paths.push_back(folder + "/" + name);
      }
    }
    (void)c->Exec("COMMIT");
    std::fprintf(stderr, "drive of %lld nodes in %s\n", static_cast<long long>(paths.size() + kFolders + 2),
                 dir.c_str());
  }
  ~Drive() {
    store.reset();
    (void)base::RemoveAll(dir);
  }
};

Drive& TheDrive() {
  static Drive d;
  return d;
}

void BM_GetNodeByPath(benchmark::State& state) {
  Drive& d = TheDrive();
  std::mt19937 rng(42 + state.thread_index());
  std::uniform_int_distribution<size_t> pick(0, d.paths.size() - 1);
  for (auto _ : state) {
    auto n = d.store->GetNodeByPath(d.paths[pick(rng)]);
    if (!n) state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GetNodeByPath)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetNodeByPath)->Threads(4)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_GetNodeByPathNFDInput(benchmark::State& state) {
  // A path in NFD form costs one normalisation more.
  Drive& d = TheDrive();
  (void)d.store->CreateNode(Node{.ParentID = d.small, .Name = "R\xC3\xA9sum\xC3\xA9.pdf",
                                 .Path = "/d0/R\xC3\xA9sum\xC3\xA9.pdf", .Mode = 0644});
  const std::string nfd = "/d0/Re\xCC\x81sume\xCC\x81.pdf";
  for (auto _ : state) {
    auto n = d.store->GetNodeByPath(nfd);
    if (!n) state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GetNodeByPathNFDInput)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_ListChildren10k(benchmark::State& state) {
  Drive& d = TheDrive();
  for (auto _ : state) {
    auto kids = d.store->ListChildren(d.big);
    if (!kids || kids->size() != static_cast<size_t>(kBigFolder)) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(kids);
  }
}
BENCHMARK(BM_ListChildren10k)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_ListChildren1k(benchmark::State& state) {
  Drive& d = TheDrive();
  for (auto _ : state) {
    auto kids = d.store->ListChildren(d.small);
    benchmark::DoNotOptimize(kids);
  }
}
BENCHMARK(BM_ListChildren1k)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora::db

BENCHMARK_MAIN();
