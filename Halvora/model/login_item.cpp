#include "Halvora/model/login_item.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "macos/desktop_entry.h"

namespace halvora::app {

std::string LoginItemPath(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config = (xdg && xdg[0] == '/') ? std::string(xdg) : base::JoinPath(home, ".config");
  return base::JoinPath(config, "autostart/halvora-app.desktop");
}

bool LoginItemEnabled(const std::string& path) {
  auto text = base::ReadFile(path);
  return text && !macos::DesktopEntryHidden(macos::DesktopEntryKeys(*text));
}

base::Result<std::string> DesktopExecArg(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail("the app's path holds a control character and cannot be started at login");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a string value, whose backslashes are escaped.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Status SetLoginItem(const std::string& path, bool enabled, const std::string& program) {
  if (!enabled) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return base::FailErrno(path, errno);
    return {};
  }
  auto exec = DesktopExecArg(program);
  if (!exec) return base::Fail(exec.error());
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = base::MakeDirs(path.substr(0, slash), 0700); !s) return s;
  }
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Halvora\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return base::WriteFileAtomic(path, entry, 0644);
}

}  // namespace halvora::app
