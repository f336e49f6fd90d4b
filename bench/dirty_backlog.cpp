// What the upload pass holds while it works through a backlog: the waiting
// files listed as whole rows, against their inodes alone. Makes a store of
// N files waiting for upload under folders of 1,000 (paths as a checkout's),
// then lists them both ways and prints the heap each list holds and the
// time it took.
//   cmake --build build --target dirty_backlog && ./build/bench/dirty_backlog [N]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "db/sqlite.h"
#include "db/store.h"

namespace {

size_t HeapInUse() { return mallinfo2().uordblks; }

template <class F>
void Measure(const char* what, long n, F list) {
  const size_t before = HeapInUse();
  const auto t0 = std::chrono::steady_clock::now();
  auto got = list();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const size_t held = HeapInUse() - before;
  if (!got || static_cast<long>(got->size()) != n) {
    std::fprintf(stderr, "%s: listed %zu of %ld\n", what, got ? got->size() : 0, n);
    std::exit(1);
  }
  std::printf("%-28s %10.1f MB held  %8.0f bytes a file  %8.1f ms\n", what, held / 1e6, double(held) / n, ms);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvora;
  const long n = argc > 1 ? std::atol(argv[1]) : 300'000;
  const std::string dir = *base::MakeTempDir("hv-backlog-");
  (void)base::MakeDirs(dir + "/blobs", 0700);
  {
    auto store = std::move(*db::Open(dir + "/metadata.db", dir + "/blobs"));
    {
      // Bulk rows in one transaction on a connection of our own: the set-up
      // is not what is measured.
      auto c = std::move(*db::sqlite::Conn::Open(dir + "/metadata.db"));
      sqlite3_busy_timeout(c->raw(), 5000);
      (void)c->Exec("BEGIN IMMEDIATE");
      int64_t folder = 1;
      std::string folder_path;
      for (long i = 0; i < n; ++i) {
        if (i % 1000 == 0) {
          folder_path = "/src/module-" + std::to_string(i / 1000) + "/internal";
          auto s = c->Query(
              "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state)"
              " VALUES (1, ?1, ?2, 1, 0, 493, 1700000000, 1700000000, 'DIRTY') RETURNING inode",
              folder_path, folder_path);
          (void)s->Step();
          folder = s->Int(0);
          (void)s->Exec();
        }
        const std::string name = "source_file_" + std::to_string(i) + ".cpp";
        (void)c->Exec(
            "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state, local_blob)"
            " VALUES (?1, ?2, ?3, 0, 4096, 420, ?4, ?4, 'DIRTY', ?5)",
            folder, name, folder_path + "/" + name, int64_t{1700000000} + i,
            dir + "/blobs/" + std::to_string(i + 2));
      }
      (void)c->Exec("COMMIT");
    }
    std::printf("%ld files waiting for upload\n", n);
    Measure("whole rows", n, [&] { return store->ListDirtyCandidates(0); });
    Measure("inodes alone", n, [&] { return store->ListDirtyCandidateInodes(0); });
  }
  (void)base::RemoveAll(dir);
}
