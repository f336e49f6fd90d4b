// Deterministic mutation of RPC call records for fuzzing the server's
// decoding: well-formed seed calls for every MOUNT and NFS procedure, and a
// mutator that flips bits, overwrites words with lengths that tend to wrap
// a bounds check, cuts, inserts, repeats and splices. The same seed gives
// the same inputs, so any failure can be replayed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace halvora::nfs3::testing {

// One well-formed call per procedure (and a few credential shapes), aimed
// at the in-memory fake's root folder (inode 1) and its first file
// (inode 2, "/f").
std::vector<std::vector<char>> SeedRecords();

class RecordMutator {
 public:
  explicit RecordMutator(uint64_t seed, std::vector<std::vector<char>> seeds)
      : rng_(seed), seeds_(std::move(seeds)) {}

  // The next input: a seed with one to several mutations applied.
  const std::vector<char>& Next();

 private:
  void MutateOnce(std::vector<char>& r);
  uint32_t Interesting();
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  std::mt19937_64 rng_;
  std::vector<std::vector<char>> seeds_;
  std::vector<char> cur_;
};

}  // namespace halvora::nfs3::testing
