// The script the window injects into every page load (injected_script.js,
// compiled in by the build).
#pragma once

namespace halvora::app {
extern const char kInjectedScript[];
}
