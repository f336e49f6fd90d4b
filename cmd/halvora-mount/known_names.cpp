// Names of folders this mount made itself (see known_names.h).
#include "known_names.h"

#include <algorithm>

namespace halvora::nfsmount {

void KnownNames::MadeEmpty(const std::string& dir, Clock::time_point made_at) {
  std::lock_guard lock(mu_);
  // Stale folders are worth nothing; sweep them now and then.
  if (folders_.size() >= 4096) std::erase_if(folders_, [&](const auto& kv) { return !Fresh(kv.second, made_at); });
  // Assignment replaces any earlier entry for dir, so a folder made again starts with no names and
  // a fresh time; the sweep above runs only once 4096 entries are held.
  folders_[dir] = Folder{made_at, {}};
}

void KnownNames::MayExist(const std::string& dir, const std::string& name) {
  std::lock_guard lock(mu_);
  // Names are kept only for folders recorded by MadeEmpty; in any other folder nothing is kept, so
  // its lookups still go to the server.
  if (auto it = folders_.find(dir); it != folders_.end()) it->second.names.insert(name);
}

void KnownNames::Gone(const std::string& dir, const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = folders_.find(dir); it != folders_.end()) it->second.names.erase(name);
}

namespace {

bool PlainAscii(const std::string& name) {
  // A byte of a multibyte UTF-8 name is 0x80 or above (negative if char is signed), so such a name
  // fails this test.
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

bool KnownNames::SurelyMissing(const std::string& dir, const std::string& name, Clock::time_point now) {
  if (!PlainAscii(name)) return false;
  std::lock_guard lock(mu_);
  auto it = folders_.find(dir);
  if (it == folders_.end()) return false;
  if (!Fresh(it->second, now)) {
    // Erased here, so a later call with an earlier now still returns false.
    folders_.erase(it);
    return false;
  }
  return !it->second.names.contains(name);
}

}  // namespace halvora::nfsmount
