// The stages of one scan, shared by scan.cpp and its tests: listing the
// candidates, hashing them, and comparing the size buckets on a few threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "dupes/dupes.h"

namespace halvora::dupes::detail {

struct Entry {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  Stamp stamp;
};

struct Hashed {
  Entry entry;
  std::string md5;  // lower case
};

// Walks the roots in order; the listed files in walk order, and the count
// of folders that could not be read. False when the context ended the
// listing.
bool List(const base::Context& ctx, const std::vector<std::string>& roots,
          const std::vector<std::string>& skip, std::vector<Entry>* out, int64_t* unreadable,
          const ProgressFunc& progress);

// A fingerprint of the first 64 KiB, and of the last 64 KiB too when the
// file is longer than 128 KiB; none when the file cannot be read. Equal
// samples give equal fingerprints. Unequal ones may, rarely, share one: the
// fingerprint only rules files out, it never makes them duplicates.
std::optional<uint64_t> SampleKey(const std::string& path, int64_t size);
// Lower-case hex MD5 of the whole file, read in 1 MiB blocks with the
// context checked before each. Empty on failure or cancellation.
std::string FullMD5(const base::Context& ctx, const std::string& path);

// Reads files listed at this size in step and compares them byte for byte,
// taking the MD5 once per distinct content. finish(i, md5) is called once
// for each file: md5 empty when the file cannot be read, no longer has that
// size, or (unless hashLone) no other of the files has its content. False
// when the context ended the comparison or finish returned false.
bool CompareInStep(const base::Context& ctx, const std::vector<std::string>& paths, int64_t size,
                   bool hashLone, const std::function<bool(size_t, std::string)>& finish);

// Hashes the candidate buckets (at most four at a time) and groups the
// results by MD5. Buckets whose size is in cloudSizes are hashed whole.
std::map<std::string, std::vector<Entry>> Compare(const base::Context& ctx,
                                                  std::vector<std::vector<Entry>> buckets,
                                                  const std::vector<bool>& hashWhole,
                                                  const ProgressFunc& progress);

// The display folder of a local copy: the home folder written as "~".
std::string DisplayFolder(const std::string& path, const std::string& home);

}  // namespace halvora::dupes::detail
