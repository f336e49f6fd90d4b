// The places the space map never enters: the user's private data, which the
// system guards and which a scan must not trip over, the Trash and the
// drive's own mount.
#include "base/files.h"
#include "spacemap/spacemap.h"

namespace halvora::spacemap {
namespace {

constexpr const char* kUnderLibrary[] = {
    "Containers",
    "Group Containers",
    "Mail",
    "Messages",
    "Safari",
    "CloudStorage",
    "Mobile Documents",
    "Calendars",
    "Reminders",
    "HomeKit",
    "Cookies",
    "Suggestions",
    "Biome",
    "IdentityServices",
    "Accounts",
    "Metadata/CoreSpotlight",
    "Application Support/AddressBook",
    "Application Support/CallHistoryDB",
    "Application Support/CallHistoryTransactions",
    "Application Support/com.apple.TCC",
    "Application Support/Knowledge",
    "Application Support/FaceTime",
    "Application Support/MobileSync",
    "Application Support/com.apple.sharedfilelist",
};

}  // namespace

std::vector<std::string> Protected(const std::string& mount) {
  std::vector<std::string> out;
  std::string h = home ? home() : std::string();
  if (!h.empty()) {
    for (const char* rel : kUnderLibrary) out.push_back(base::JoinPath(h, std::string("Library/") + rel));
    out.push_back(base::JoinPath(h, ".Trash"));
  }
  if (!mount.empty()) out.push_back(mount);
  return out;
}

}  // namespace halvora::spacemap
