// Runs the developer scan once over the roots given on the command line and
// prints what it found, for bench/dev_scan.sh to time against find and du.
#include <cstdio>
#include <string>
#include <vector>

#include "devclean/dev_scan.h"

int main(int argc, char** argv) {
  std::vector<std::string> roots(argv + 1, argv + argc);
  auto r = halvora::devclean::Scan({}, roots);
  if (!r) {
    std::fprintf(stderr, "scan: %s\n", r.error().message().c_str());
    return 1;
  }
  long long artifacts = 0;
  size_t count = 0;
  for (const auto& it : r->Items) {
    if (it.Kind != "artifact") continue;
    artifacts += it.Bytes;
    ++count;
  }
  std::printf("artifacts=%zu artifact_bytes=%lld projects=%zu duration_ms=%lld\n", count, artifacts,
              r->Projects.size(), static_cast<long long>(r->DurationMs));
  return 0;
}
