// The canonical form of drive paths and names: Unicode normal form C, so
// that a name typed in NFD form (as macOS often sends it) and the same name
// in NFC form are one node.
#pragma once

#include <string>
#include <string_view>

namespace halvora::db {

// The text in Unicode normal form C. Bytes that are not valid UTF-8 are kept
// as they are; the valid stretches around them are still normalised.
std::string NFC(std::string_view s);

// The canonical drive path: NFC, a leading "/", no trailing "/". The empty
// text gives "/"; a text of only slashes ("//") gives the empty text, which
// names no node.
std::string NormalizePath(std::string_view p);

// The longest name the drive keeps, in bytes: what a Linux program can hand
// the kernel as one name (NAME_MAX). A longer one could be stored, but no
// listing of its folder through the mounted drive would get past it. A
// drive path has no limit of its own: programs reach deep folders one name
// at a time, as on a local disk, and nothing of the drive needs a whole
// path in one system call.
inline constexpr size_t kMaxNameBytes = 255;

// Why a node named `name` cannot be kept, or the empty text when it can.
std::string NameLengthProblem(std::string_view name);

}  // namespace halvora::db
