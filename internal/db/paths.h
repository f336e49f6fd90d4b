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

}  // namespace halvora::db
