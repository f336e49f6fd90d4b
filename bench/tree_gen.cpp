// Seeded trees for the disk tools' benchmarks; the same seed gives the same
// tree, byte for byte.
//
//   tree_gen dupes <dir> [seed] [big-KiB]   20,000 files: 1,000 duplicate
//       sets of 2-5 copies and 300 near-miss pairs (150 differ in the middle
//       byte, 150 in the last), all 1 to 1.25 times big-KiB (1024: about
//       5 GB in all; 2816: about 13 GB), the rest smaller. No hidden files,
//       skipped folder names, bundle extensions or hard links. Writes
//       <dir>.manifest: one line per set, its sorted paths joined by tabs.
//   tree_gen dupes-small <dir> [seed]   160,000 files in 1,600 folders,
//       about 1.4 GB: 60 duplicate sets of 2-5 copies and 20 near-miss pairs
//       of 1-1.25 MiB among files of 0-10 KiB, where listing the tree costs
//       more than comparing it. Writes <dir>.manifest as above.
//   tree_gen space <dir> [seed] [files]   files (200,000) of 0-8 KiB, 20 to a
//       folder, in folders three levels deep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rng {
  uint64_t x;
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

std::string Bytes(Rng& r, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = r.Next();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

bool Write(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return off == data.size();
}

void Dirs(const std::string& root, int n) {
  ::mkdir(root.c_str(), 0755);
  for (int i = 0; i < n; ++i) ::mkdir((root + "/d" + std::to_string(i)).c_str(), 0755);
}

struct DupesShape {
  int folders = 200, files = 20000, sets = 1000, traps = 150;
  uint64_t smallMax = 64 << 10;
};

int Dupes(const std::string& root, uint64_t seed, size_t big, const DupesShape& shape) {
  const int kFolders = shape.folders, kFiles = shape.files, kSets = shape.sets, kTraps = shape.traps;
  Rng r{seed * 2654435761ULL + 1};
  Dirs(root, kFolders);
  int made = 0;
  auto place = [&](const std::string& stem) {
    return root + "/d" + std::to_string(r.Below(kFolders)) + "/" + stem + "_" + std::to_string(made++) + ".bin";
  };
  auto bigSize = [&] { return big + r.Below(big / 4 + 1); };
  std::vector<std::vector<std::string>> sets;
  for (int s = 0; s < kSets; ++s) {
    std::string data = Bytes(r, bigSize());
    std::vector<std::string> set;
    int copies = 2 + static_cast<int>(r.Below(4));
    for (int c = 0; c < copies; ++c) {
      set.push_back(place("set"));
      if (!Write(set.back(), data)) return 1;
    }
    std::sort(set.begin(), set.end());
    sets.push_back(set);
  }
  for (int t = 0; t < 2 * kTraps; ++t) {
    std::string data = Bytes(r, bigSize());
    if (!Write(place("trap"), data)) return 1;
    data[t < kTraps ? data.size() / 2 : data.size() - 1] ^= 0x5a;
    if (!Write(place("trap"), data)) return 1;
  }
  while (made < kFiles) {
    if (!Write(place("small"), Bytes(r, r.Below(shape.smallMax)))) return 1;
  }
  std::sort(sets.begin(), sets.end());
  std::ofstream m(root + ".manifest");
  for (const auto& set : sets) {
    for (size_t i = 0; i < set.size(); ++i) m << (i ? "\t" : "") << set[i];
    m << "\n";
  }
  return m ? 0 : 1;
}

int Space(const std::string& root, uint64_t seed, int files) {
  // 10 x 10 top folders, each with enough folders of 20 files below.
  const int leaves = std::max(1, files / 2000);
  Rng r{seed * 2654435761ULL + 7};
  ::mkdir(root.c_str(), 0755);
  for (int a = 0; a < 10; ++a) {
    std::string pa = root + "/a" + std::to_string(a);
    ::mkdir(pa.c_str(), 0755);
    for (int b = 0; b < 10; ++b) {
      std::string pb = pa + "/b" + std::to_string(b);
      ::mkdir(pb.c_str(), 0755);
      for (int c = 0; c < leaves; ++c) {
        std::string pc = pb + "/c" + std::to_string(c);
        ::mkdir(pc.c_str(), 0755);
        for (int f = 0; f < 20; ++f) {
          if (!Write(pc + "/f" + std::to_string(f), Bytes(r, r.Below(8 << 10)))) return 1;
        }
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tree_gen dupes|dupes-small|space <dir> [seed] [big-KiB|files]\n");
    return 2;
  }
  std::string kind = argv[1], root = argv[2];
  uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
  if (kind == "dupes") {
    size_t big_kib = argc > 4 ? std::stoull(argv[4]) : 1024;
    if (big_kib < 1024) {
      std::fprintf(stderr, "big-KiB must be at least 1024, the finders' floor\n");
      return 2;
    }
    return Dupes(root, seed, big_kib << 10, DupesShape{});
  }
  if (kind == "dupes-small") {
    return Dupes(root, seed, 1024 << 10,
                 DupesShape{.folders = 1600, .files = 160000, .sets = 60, .traps = 10, .smallMax = 10 << 10});
  }
  if (kind == "space") return Space(root, seed, argc > 4 ? std::stoi(argv[4]) : 200000);
  std::fprintf(stderr, "unknown tree %s\n", kind.c_str());
  return 2;
}
