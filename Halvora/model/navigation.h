// What the window lets the web view load, and the script that moves the
// dashboard to a tab.
#pragma once

#include <string>
#include <string_view>

namespace halvora::app {

// True for about:, blob: and data: addresses, and for http addresses whose
// host is exactly 127.0.0.1 or localhost with the dashboard's port written
// out. Everything else leaves the app for the default browser.
bool IsLocal(std::string_view url, int port = 8787);

// `location.hash = "<tab>";` with the tab as a JSON string literal, so
// whatever text a caller got from the daemon stays one string: quotes and
// backslashes escaped, and <, >, &, U+2028 and U+2029 as \u escapes.
std::string NavigateScript(std::string_view tab);

}  // namespace halvora::app
