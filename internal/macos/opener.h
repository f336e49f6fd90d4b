// Opening a folder in the desktop's file manager or an address in the
// user's browser, as the dashboard's "Show in Finder" button, the daemon's
// start-up and the settings links do. The opener is started and left to run.
#pragma once

#include <string>

#include "base/error.h"

namespace halvora::macos {

// Both start the desktop opener with the one argument and do not wait; the
// error is that of finding or starting it.
base::Status OpenInFinder(const std::string& path);
base::Status OpenURL(const std::string& url);

}  // namespace halvora::macos
