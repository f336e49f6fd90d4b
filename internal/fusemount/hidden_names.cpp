// Hidden names: the prefix, then the file id as 16 hex digits, so that two
// files never share one.
#include "fusemount/hidden_names.h"

#include <cstdio>

namespace halvora::fusemount {

std::string HiddenName(uint64_t fileid) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fileid));
  return std::string(kHiddenPrefix) + buf;
}

bool IsHiddenName(std::string_view name) { return name.starts_with(kHiddenPrefix); }

bool IsHiddenNameOf(std::string_view name, uint64_t fileid) { return name == HiddenName(fileid); }

}  // namespace halvora::fusemount
