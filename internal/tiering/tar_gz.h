// The folder archive's file format: a POSIX tar stream (ustar headers, pax
// extended headers only where a name or value needs them) compressed with
// gzip at level 1, written and read through libarchive. Only the engine's
// archive code includes this.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "tiering/skipped_entries.h"

namespace halvora::tiering {

// One entry as it was when packed. The final check compares the folder with
// these, so a file that arrived or changed after it was read keeps the
// folder on disk.
struct PackedEntry {
  mode_t kind = 0;  // S_IFDIR, S_IFREG or S_IFLNK
  int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  ino_t ino = 0;
};

// Keyed by the path relative to the archived folder ("" for the folder).
using PackedList = std::unordered_map<std::string, PackedEntry>;

// Packs src into archivePath (created 0600) and flushes it to disk. With
// keepAll off, rebuildable artifact folders below src are left out. onBytes
// gets the bytes of file data packed so far, at most every 300 ms (the first
// file always reports). packed, when given, receives every entry written.
// src is reached as a removal reaches it (devclean::OpenParent) and nothing
// below it is followed: links are packed as links. A file with several
// names inside src is packed once; its other names are hard-link entries to
// the first. Pipes, sockets and devices hold nothing a tar can carry: they
// are left out and, when skipped is given, named there. A file replaced
// since the walk looked at it, or (with owner given) one that is not
// owner's, fails the packing. Answers the number of entries written.
base::Result<int64_t> writeTarGz(const base::Context& ctx, const std::string& src, const std::string& archivePath,
                                 bool keepAll, const std::function<void(int64_t)>& onBytes,
                                 PackedList* packed = nullptr, SkippedList* skipped = nullptr,
                                 std::optional<uid_t> owner = std::nullopt);

// Reads the whole archive back, contents and gzip checksum included, and
// answers the number of entries.
base::Result<int64_t> verifyTarGz(const std::string& archivePath);

// Unpacks archivePath into dest (made 0755), dropping each entry's first
// path component. Nothing is created outside dest, whatever the archive
// holds: every name is resolved below a descriptor of dest without
// following links. A hard link is made only to a file this unpack created
// earlier; devices, pipes, sockets and hard links to anything else are not
// made, and are named in skipped when given.
base::Status extractTarGz(const std::string& archivePath, const std::string& dest, SkippedList* skipped = nullptr);

// The same into the folder leaf of the open folder parent (shown in errors
// as shown). Every file is created new, never through what stands at its
// name. With owner given and this process root, what is unpacked belongs to
// owner's user and group.
base::Status extractTarGzAt(const std::string& archivePath, int parent, const std::string& leaf,
                            const std::string& shown, const struct stat* owner = nullptr,
                            SkippedList* skipped = nullptr);

// What the archive's entries take once unpacked, as their headers say;
// reading stops as soon as the sum passes stopAbove.
base::Result<int64_t> unpackedSize(const std::string& archivePath, int64_t stopAbove);

// The relative path of the first entry of folder that is not what was
// packed: one modified after start, or (with a packed list) a folder, file or
// link that was not packed, or a file or link whose size, times or inode
// moved. Empty when nothing changed. Artifact folders are skipped as the
// packing skips them.
std::string changedSince(const std::string& folder, std::chrono::system_clock::time_point start, bool keepAll,
                         const PackedList* packed = nullptr);

}  // namespace halvora::tiering
