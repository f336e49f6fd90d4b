// Runs the duplicate finder on one folder and prints its sets the way
// jdupes does: each set's paths one per line, a blank line after each set.
//   dupes_scan <dir>
#include <cstdio>

#include "dupes/dupes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dupes_scan <dir>\n");
    return 2;
  }
  using namespace halvora;
  auto r = dupes::Scan(base::Context::Background(), {argv[1]}, {}, {}, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  for (const dupes::Group& g : (*r)->Groups) {
    for (const dupes::File& f : g.Files) std::printf("%s\n", f.Path.c_str());
    std::printf("\n");
  }
  return 0;
}
