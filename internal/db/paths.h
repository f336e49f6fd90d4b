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

// The longest name and drive path the drive keeps, in bytes: what a Linux
// program can hand the kernel (NAME_MAX, PATH_MAX). A longer one could be
// stored, but no listing of its folder through the mounted drive would get
// past it.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;

// Why a node named `name` at drive path `path` cannot be kept, or the empty
// text when it can.
std::string NameLengthProblem(std::string_view name, std::string_view path);

}  // namespace halvora::db
