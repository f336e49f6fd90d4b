// Runs the space map with its home folder set to one folder (and no
// /Applications) and prints the bytes and files it measured there.
//   spacemap_scan <dir>
#include <cstdio>

#include "devclean/system_root.h"
#include "spacemap/spacemap.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: spacemap_scan <dir>\n");
    return 2;
  }
  using namespace halvora;
  std::string dir = argv[1];
  spacemap::home = [dir] { return dir; };
  devclean::systemRoot = [dir] { return dir + "/.no-system-root"; };
  auto r = spacemap::Scan(base::Context::Background(), {}, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  for (const spacemap::Node& n : (*r)->Root.Children) {
    if (n.Name == "Home") std::printf("bytes %lld files %lld\n", static_cast<long long>(n.Bytes),
                                      static_cast<long long>(n.Files));
  }
  return 0;
}
