// Lock files are tried before manifests because a lock file names the
// package manager the project really uses (a yarn project also has a
// package.json, and npm install there would rewrite its dependency tree).
#include "devclean/restore_command.h"

#include <sys/stat.h>

#include "base/files.h"

namespace halvora::devclean {
namespace {

std::string VenvCommand(std::string_view name, const char* install) {
  std::string n(name);
  return "python3 -m venv " + n + " && " + n + install;
}

}  // namespace

std::string RestoreCommand(const std::string& parent, std::string_view name) {
  auto has = [&](std::string_view file) {
    struct stat st;
    return ::stat(base::JoinPath(parent, file).c_str(), &st) == 0;
  };
  if (name == "node_modules") {
    if (has("pnpm-lock.yaml")) return "pnpm install";
    if (has("yarn.lock")) return "yarn install";
    if (has("bun.lockb") || has("bun.lock")) return "bun install";
    if (has("package.json")) return "npm install";
    return {};
  }
  if (name == ".venv" && (has("uv.lock") || has("pyproject.toml"))) return "uv sync";
  if (name == ".venv" || name == "venv") {
    if (has("requirements.txt")) return VenvCommand(name, "/bin/pip install -r requirements.txt");
    if (has("pyproject.toml")) return VenvCommand(name, "/bin/pip install -e .");
    return {};
  }
  if (name == "Pods") return has("Podfile") ? "pod install" : "";
  if (name == "vendor") return has("composer.json") ? "composer install" : "";
  if (name == ".dart_tool") return has("pubspec.yaml") ? "flutter pub get" : "";
  return {};
}

}  // namespace halvora::devclean
