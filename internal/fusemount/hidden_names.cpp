// Hidden names: the prefix, then the file id as 16 hex digits, so that two
// files never share one; a file hidden for its removal has a suffix too.
// A daemon that knows no suffix still reads either as a hidden name.
#include "fusemount/hidden_names.h"

#include <cstdio>

namespace halvora::fusemount {

namespace {

constexpr std::string_view kRemovedSuffix = "-removed";

}  // namespace

std::string HiddenName(uint64_t fileid, HiddenFor why) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fileid));
  std::string name = std::string(kHiddenPrefix) + buf;
  if (why == HiddenFor::kRemoved) name += kRemovedSuffix;
  return name;
}

bool IsHiddenName(std::string_view name) { return name.starts_with(kHiddenPrefix); }

bool IsHiddenNameOf(std::string_view name, uint64_t fileid) {
  return name == HiddenName(fileid, HiddenFor::kReplaced) || name == HiddenName(fileid, HiddenFor::kRemoved);
}

bool IsHiddenForRemoval(std::string_view name) { return IsHiddenName(name) && name.ends_with(kRemovedSuffix); }

}  // namespace halvora::fusemount
