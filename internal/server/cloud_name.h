// How the pages, the menu and the notifications name the cloud in use. The
// simulated cloud is a folder of this machine and is called so; Google
// Drive is named as itself only while an account is signed in, since
// nothing reaches it otherwise.
#pragma once

#include <string>
#include <string_view>

#include "macos/platform_words.h"

namespace halvora::server {

inline std::string CloudDisplayName(std::string_view providerName, bool signedIn) {
  if (providerName == "gdrive") return signedIn ? "Google Drive" : "Google Drive (not signed in)";
  if (providerName == "simulated") return "Simulated cloud on this " + macos::Words().computer;
  return "";
}

}  // namespace halvora::server
