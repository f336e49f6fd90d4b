#include "Halvora/model/login_item.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/files.h"

namespace halvora::app {
namespace {

std::string Trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string LoginItemPath(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config = (xdg && xdg[0] == '/') ? std::string(xdg) : base::JoinPath(home, ".config");
  return base::JoinPath(config, "autostart/halvora-app.desktop");
}

bool LoginItemEnabled(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  bool main_group = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Trim(line.substr(0, eq)) == "Hidden" && Trim(line.substr(eq + 1)) == "true") return false;
  }
  return true;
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
