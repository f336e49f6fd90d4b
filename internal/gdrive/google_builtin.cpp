// The OAuth client built into this program. No client secret lives in the
// source: a build supplies the pair through the CMake cache variables
// HALVORA_GOOGLE_CLIENT_ID and HALVORA_GOOGLE_CLIENT_SECRET, and a build
// without them has no built-in sign-in (a user-supplied client still works).
#include <string>

#include "gdrive/google_client.h"

#ifndef HALVORA_BUILTIN_CLIENT_ID
#define HALVORA_BUILTIN_CLIENT_ID ""
#endif
#ifndef HALVORA_BUILTIN_CLIENT_SECRET
#define HALVORA_BUILTIN_CLIENT_SECRET ""
#endif

namespace halvora::gdrive {

namespace {
std::string Trimmed(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}
}  // namespace

std::string DefaultClientID() { return HALVORA_BUILTIN_CLIENT_ID; }
std::string DefaultClientSecret() { return HALVORA_BUILTIN_CLIENT_SECRET; }

bool HasBuiltIn() { return !Trimmed(DefaultClientID()).empty() && !Trimmed(DefaultClientSecret()).empty(); }

}  // namespace halvora::gdrive
