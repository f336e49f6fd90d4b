// Runs the duplicate finder on one folder and prints its sets the way
// jdupes does: each set's paths one per line, a blank line after each set.
//   dupes_scan [--phases] <dir>
// --phases also prints to stderr when the listing ended (the first
// comparing report, to within one file) and when the scan ended.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dupes/dupes.h"

int main(int argc, char** argv) {
  bool phases = argc == 3 && std::strcmp(argv[1], "--phases") == 0;
  if (argc != 2 && !phases) {
    std::fprintf(stderr, "usage: dupes_scan [--phases] <dir>\n");
    return 2;
  }
  using namespace halvora;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::mutex mu;
  double listed = -1;
  int64_t total = 0;
  dupes::ProgressFunc progress;
  if (phases) {
    progress = [&](const dupes::Progress& p) {
      std::lock_guard l(mu);
      if (p.Phase == "comparing" && listed < 0) listed = since();
      total = p.Total;
    };
  }
  auto r = dupes::Scan(base::Context::Background(), {argv[argc - 1]}, {}, {}, progress);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (phases) {
    std::fprintf(stderr, "listed %lld files in %.3f s; compared %lld candidates, scan done at %.3f s\n",
                 static_cast<long long>((*r)->Scanned), listed, static_cast<long long>(total), since());
  }
  for (const dupes::Group& g : (*r)->Groups) {
    for (const dupes::File& f : g.Files) std::printf("%s\n", f.Path.c_str());
    std::printf("\n");
  }
  return 0;
}
