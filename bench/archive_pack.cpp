// One side of bench/archive_vs_tar.sh: the folder archive's own code path on
// a folder, timed by the script from outside.
//
//   archive_pack pack <folder> <archive.tar.gz>   pack (everything kept, as
//                                                 for an app), read back,
//                                                 MD5 of the archive
//   archive_pack unpack <archive.tar.gz> <dest>   unpack into dest
//
// Prints the entry count and the MD5 (pack) so the script can check both
// sides made the same thing.
#include <cstdio>
#include <cstring>
#include <string>

#include "tiering/daemon.h"
#include "tiering/tar_gz.h"

using namespace halvora;

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "pack") != 0 && std::strcmp(argv[1], "unpack") != 0)) {
    std::fprintf(stderr, "usage: %s pack <folder> <archive.tar.gz> | unpack <archive.tar.gz> <dest>\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "unpack") == 0) {
    auto s = tiering::extractTarGz(argv[2], argv[3]);
    if (!s) {
      std::fprintf(stderr, "unpack: %s\n", s.error().message().c_str());
      return 1;
    }
    return 0;
  }
  base::Context ctx;
  auto packed = tiering::writeTarGz(ctx, argv[2], argv[3], true, [](int64_t) {});
  if (!packed) {
    std::fprintf(stderr, "pack: %s\n", packed.error().message().c_str());
    return 1;
  }
  auto read = tiering::verifyTarGz(argv[3]);
  if (!read || *read != *packed) {
    std::fprintf(stderr, "verify: %s\n", read ? "entry count differs" : read.error().message().c_str());
    return 1;
  }
  auto md5 = tiering::computeFileMD5(argv[3]);
  if (!md5) {
    std::fprintf(stderr, "md5: %s\n", md5.error().message().c_str());
    return 1;
  }
  std::printf("%lld entries %s\n", static_cast<long long>(*packed), md5->c_str());
  return 0;
}
