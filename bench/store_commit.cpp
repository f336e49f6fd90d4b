// What one write of the metadata store costs: Store::CreateNode of files in
// one folder and spread over 1,000 folders, and Store::UpdateAfterWrite of
// files just made (with Store::GetNodeByPath of them, the read beside it),
// on a new store and on one already holding a few hundred thousand rows.
// Each call runs inside a pin of the calling thread's connection, as the
// NFS server's quick calls do.
//
//   cmake --build build --target store_commit
//   ./build/bench/store_commit [-rows 0,200000] [-n 5000] [-reps 5] [-only create1|spread|update|lookup|steps]
//                              [-page-size N] [-deep BYTES]
//
// Each repetition makes n new files (or updates n); the figure is the mean
// time of one call in a repetition, and the median and best repetition are
// printed. The store is made in a temporary folder under $TMPDIR (/tmp by
// default) and removed at the end. -page-size makes the database file at
// that page size before the store first opens it (to compare page sizes
// without rebuilding). -only steps times the statements of a create one by
// one on a connection of the bench's own, so that the commit's share shows
// apart from the statements'. -deep puts every folder the bench makes
// under a chain of folders whose path is at least that long, so that every
// path index key is that long too.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "db/sqlite.h"
#include "db/store.h"

namespace halvora::db {
namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::vector<long> rows = {0, 200'000};
  int n = 5000;
  int reps = 5;
  std::string only;
  int page_size = 0;
  int deep = 0;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  std::vector<double> per_call;  // µs, one a repetition
  void Print(const char* what, long rows) const {
    std::vector<double> v = per_call;
    std::sort(v.begin(), v.end());
    std::printf("%-34s rows %-8ld median %7.1f µs  best %7.1f µs  worst %7.1f µs\n", what, rows, v[v.size() / 2],
                v.front(), v.back());
    std::fflush(stdout);
  }
};

void Fail(const std::string& why) {
  std::fprintf(stderr, "store_commit: %s\n", why.c_str());
  std::exit(1);
}

// rows files in folders of 1,000 under /fill, in one transaction on a
// connection of the bench's own: the set-up is not what is measured.
void Fill(const std::string& db, long rows) {
  if (rows <= 0) return;
  auto c = std::move(*sqlite::Conn::Open(db));
  sqlite3_busy_timeout(c->raw(), 5000);
  (void)c->Exec("BEGIN IMMEDIATE");
  auto add = [&](int64_t parent, const std::string& name, const std::string& path, bool is_dir) {
    auto s = c->Query(
        "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state, local_blob)"
        " VALUES (?1, ?2, ?3, ?4, 1234, 420, 1700000000, 1700000000, 'SYNCED', '') RETURNING inode",
        parent, name, path, is_dir);
    if (!s) Fail(s.error().message());
    (void)s->Step();
    int64_t id = s->Int(0);
    (void)s->Exec();
    return id;
  };
  int64_t top = add(1, "fill", "/fill", true);
  int64_t folder = 0;
  std::string folder_path;
  for (long i = 0; i < rows; ++i) {
    if (i % 1000 == 0) {
      folder_path = "/fill/folder " + std::to_string(i / 1000);
      folder = add(top, folder_path.substr(6), folder_path, true);
    }
    std::string name = "photo " + std::to_string(i) + ".jpg";
    add(folder, name, folder_path + "/" + name, false);
  }
  if (auto s = c->Exec("COMMIT"); !s) Fail(s.error().message());
  (void)c->ExecScript("PRAGMA wal_checkpoint(TRUNCATE);");
}

int64_t MakeFolder(Store& store, int64_t parent, const std::string& path) {
  auto made = store.CreateNode(
      Node{.ParentID = parent, .Name = path.substr(path.rfind('/') + 1), .Path = path, .IsDir = true, .Mode = 0755});
  if (!made) Fail("mkdir " + path + ": " + made.error().message());
  return made->Inode;
}

// n creates, the i-th in folders[i % folders.size()]; their inodes go to
// made when it is given.
double Creates(Store& store, const std::vector<std::pair<int64_t, std::string>>& folders, int n, int rep,
               std::vector<int64_t>* made) {
  std::vector<Node> nodes;
  nodes.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto& [parent, path] = folders[i % folders.size()];
    std::string name = "r" + std::to_string(rep) + " file " + std::to_string(i) + ".txt";
    nodes.push_back(Node{.ParentID = parent, .Name = name, .Path = path + "/" + name, .Mode = 0644});
  }
  auto t0 = Clock::now();
  for (Node& node : nodes) {
    auto pin = store.PinReads();
    auto r = store.CreateNode(std::move(node));
    if (!r) Fail("create: " + r.error().message());
    if (made) made->push_back(r->Inode);
  }
  return Micros(Clock::now() - t0) / n;
}

double Lookups(Store& store, const std::vector<std::string>& paths) {
  auto t0 = Clock::now();
  for (const std::string& p : paths) {
    auto pin = store.PinReads();
    if (auto n = store.GetNodeByPath(p); !n) Fail("lookup " + p + ": " + n.error().message());
  }
  return Micros(Clock::now() - t0) / static_cast<double>(paths.size());
}

double Updates(Store& store, const std::vector<int64_t>& inodes, int rep) {
  auto t0 = Clock::now();
  int64_t i = 0;
  for (int64_t inode : inodes) {
    ++i;
    auto pin = store.PinReads();
    if (auto s = store.UpdateAfterWrite(inode, 4096 + rep * 1000 + i, 1'800'000'000 + i); !s)
      Fail("update: " + s.error().message());
  }
  return Micros(Clock::now() - t0) / static_cast<double>(inodes.size());
}

// The statements of one create, timed one by one on a connection of our
// own (the same statements, the same order, the same transaction), with the
// pages each commit adds to the log.
void Steps(const std::string& db, int64_t parent, const std::string& folder, int n, long rows) {
  auto c = std::move(*sqlite::Conn::Open(db));
  sqlite3_busy_timeout(c->raw(), 5000);
  (void)c->ExecScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  // The store's own log keeping, roughly: the log starts over once it is
  // long, so that it does not grow through the run.
  static int log_pages = 0;
  sqlite3_wal_hook(
      c->raw(),
      [](void*, sqlite3* h, const char* name, int pages) {
        log_pages = pages;
        if (pages >= 15'000 &&
            sqlite3_wal_checkpoint_v2(h, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_OK)
          log_pages = 0;
        return SQLITE_OK;
      },
      nullptr);
  enum { kBegin, kInsert, kBlob, kTouch, kCommit, kSteps };
  const char* names[kSteps] = {"BEGIN IMMEDIATE", "INSERT ... RETURNING", "UPDATE local_blob", "UPDATE folder times",
                               "COMMIT"};
  double sum[kSteps] = {};
  long frames = 0, commits = 0;
  int last = -1;
  for (int i = 0; i < n; ++i) {
    std::string name = "step file " + std::to_string(i) + ".txt";
    Clock::time_point t[kSteps + 1];
    t[0] = Clock::now();
    if (auto s = c->Exec("BEGIN IMMEDIATE"); !s) Fail(s.error().message());
    t[1] = Clock::now();
    int64_t inode = 0;
    {
      auto s = c->Query(
          "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state,"
          " gdrive_id, md5_hash, local_blob, pinned, origin_path)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) RETURNING inode",
          parent, name, folder + "/" + name, false, 0, 0644, 1'800'000'000, 1'800'000'000, "DIRTY", "", "", "", false,
          "");
      if (!s) Fail(s.error().message());
      (void)s->Step();
      inode = s->Int(0);
      if (auto d = s->Exec(); !d) Fail(d.error().message());
    }
    t[2] = Clock::now();
    if (auto s = c->Exec("UPDATE nodes SET local_blob = ?1 WHERE inode = ?2", "/blobs/" + std::to_string(inode), inode);
        !s)
      Fail(s.error().message());
    t[3] = Clock::now();
    if (auto s = c->Exec("UPDATE nodes SET mtime = ?1, ctime = ?1 WHERE inode = ?2 AND is_dir = 1", 1'800'000'000 + i,
                         parent);
        !s)
      Fail(s.error().message());
    t[4] = Clock::now();
    if (auto s = c->Exec("COMMIT"); !s) Fail(s.error().message());
    t[5] = Clock::now();
    for (int k = 0; k < kSteps; ++k) sum[k] += Micros(t[k + 1] - t[k]);
    if (last >= 0 && log_pages > last) {  // not across a restart
      frames += log_pages - last;
      ++commits;
    }
    last = log_pages;
  }
  std::printf("steps of one create, rows %ld, %d creates in one folder (mean µs):\n", rows, n);
  double all = 0;
  for (int k = 0; k < kSteps; ++k) {
    std::printf("  %-24s %7.1f\n", names[k], sum[k] / n);
    all += sum[k] / n;
  }
  std::printf("  %-24s %7.1f\n  pages to the log per commit: %.1f\n", "in all", all,
              commits ? static_cast<double>(frames) / commits : 0.0);
  std::fflush(stdout);
}

void Run(const Args& a, long rows) {
  auto dir = base::MakeTempDir("hv-store-commit-");
  if (!dir) Fail("temp dir: " + dir.error().message());
  const std::string db = *dir + "/metadata.db";
  (void)base::MakeDirs(*dir + "/blobs", 0700);
  if (a.page_size > 0) {
    auto c = std::move(*sqlite::Conn::Open(db));
    (void)c->ExecScript("PRAGMA page_size = " + std::to_string(a.page_size) +
                        "; PRAGMA journal_mode = WAL; CREATE TABLE bench_made(x); DROP TABLE bench_made;");
  }
  {
    auto store = Open(db, *dir + "/blobs");
    if (!store) Fail("open: " + store.error().message());
  }
  Fill(db, rows);
  auto store = std::move(*Open(db, *dir + "/blobs"));
  {
    auto c = std::move(*sqlite::Conn::Open(db));
    auto q = c->Query("PRAGMA page_size");
    (void)q->Step();
    std::printf("store of %ld rows, page size %lld, in %s\n", rows, static_cast<long long>(q->Int(0)), dir->c_str());
  }
  const bool all = a.only.empty();
  int64_t base = 1;
  std::string base_path;
  while (static_cast<int>(base_path.size()) < a.deep) {
    base_path += "/" + std::string(100, static_cast<char>('a' + base_path.size() / 101 % 26));
    base = MakeFolder(*store, base, base_path);
  }
  if (a.only == "steps") {
    int64_t f = MakeFolder(*store, base, base_path + "/steps");
    store.reset();
    Steps(db, f, base_path + "/steps", a.n, rows);
    (void)base::RemoveAll(*dir);
    return;
  }
  Figures one, spread, update, lookup;
  std::vector<std::pair<int64_t, std::string>> folders;
  if (all || a.only == "spread") {
    int64_t top = MakeFolder(*store, base, base_path + "/spread");
    for (int i = 0; i < 1000; ++i) {
      std::string p = base_path + "/spread/folder " + std::to_string(i);
      folders.emplace_back(MakeFolder(*store, top, p), p);
    }
  }
  for (int rep = 0; rep < a.reps; ++rep) {
    if (all || a.only == "create1" || a.only == "update" || a.only == "lookup") {
      std::string p = base_path + "/one " + std::to_string(rep);
      std::vector<std::pair<int64_t, std::string>> in_one = {{MakeFolder(*store, base, p), p}};
      std::vector<int64_t> made;
      made.reserve(a.n);
      double t = Creates(*store, in_one, a.n, rep, &made);
      if (all || a.only == "create1") one.per_call.push_back(t);
      if (all || a.only == "update") update.per_call.push_back(Updates(*store, made, rep));
      if (all || a.only == "lookup") {
        std::vector<std::string> paths;
        for (int i = 0; i < a.n; ++i)
          paths.push_back(p + "/r" + std::to_string(rep) + " file " + std::to_string(i) + ".txt");
        lookup.per_call.push_back(Lookups(*store, paths));
      }
    }
    if (all || a.only == "spread") spread.per_call.push_back(Creates(*store, folders, a.n, rep, nullptr));
  }
  if (!one.per_call.empty()) one.Print("CreateNode, one folder", rows);
  if (!spread.per_call.empty()) spread.Print("CreateNode, 1,000 folders", rows);
  if (!update.per_call.empty()) update.Print("UpdateAfterWrite", rows);
  if (!lookup.per_call.empty()) lookup.Print("GetNodeByPath", rows);
  store.reset();
  (void)base::RemoveAll(*dir);
}

std::vector<long> Longs(const char* s) {
  std::vector<long> out;
  for (const char* p = s; *p != '\0';) {
    char* end = nullptr;
    out.push_back(std::strtol(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') Fail("bad number list: " + std::string(s));
  }
  return out;
}

}  // namespace
}  // namespace halvora::db

int main(int argc, char** argv) {
  using namespace halvora::db;
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "-rows")
      a.rows = Longs(v);
    else if (k == "-n")
      a.n = std::atoi(v);
    else if (k == "-reps")
      a.reps = std::atoi(v);
    else if (k == "-only")
      a.only = v;
    else if (k == "-page-size")
      a.page_size = std::atoi(v);
    else if (k == "-deep")
      a.deep = std::atoi(v);
    else
      Fail("unknown option " + k);
  }
  if (a.n <= 0 || a.reps <= 0) Fail("-n and -reps must be positive");
  for (long rows : a.rows) Run(a, rows);
  return 0;
}
