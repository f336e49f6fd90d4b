// The drive's NFS file handles. A handle is 9 bytes: a kind byte, then a
// big-endian 64-bit number. Drive files and folders carry their inode, so a
// handle resolves with one store lookup and survives restarts; Finder's junk
// files, which have no node, carry a key hashed from their path, and the
// side store remembers which path a key stands for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvora::vfs {

inline constexpr uint8_t kHandleNode = 1;
inline constexpr uint8_t kHandleJunk = 2;
inline constexpr size_t kHandleSize = 9;
// What the adapter tells the server it can keep resolvable: handles live in
// the store and the side store, not in memory, so this is only a hint.
inline constexpr int kHandleLimit = 1 << 20;

// The 64-bit FNV-1a hash of the path's bytes with the top bit set, so a junk
// key never looks like a small number.
uint64_t JunkKey(std::string_view path);

std::vector<uint8_t> EncodeHandle(uint8_t kind, uint64_t value);

struct DecodedHandle {
  uint8_t kind = 0;
  uint64_t value = 0;
};
// A handle of the wrong length or an unknown kind fails with kBadHandle.
base::Result<DecodedHandle> DecodeHandle(std::span<const uint8_t> handle);

// A drive path as the elements a handle target names: "/" trimmed from both
// ends, then split at "/"; the root gives no elements.
std::vector<std::string> SplitDrivePath(std::string_view path);

}  // namespace halvora::vfs
