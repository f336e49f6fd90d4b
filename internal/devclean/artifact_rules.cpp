// The artifact rules: 16 folder names, 20 rules. A name may have several
// rules because one folder name means different things to different tools
// ("build" is Flutter's, Gradle's, a web bundler's or CMake's); the first
// rule whose marker is present decides the rebuild hint.
#include "devclean/artifact_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace halvora::devclean {
namespace {

// Any one of markers found in the parent folder selects rebuild as the hint.
struct Rule {
  std::vector<const char*> markers;
  const char* rebuild;
};

// A folder name and its rules, tried in listed order.
struct NamedRules {
  std::string_view name;
  std::vector<Rule> rules;
};

// kGradle is shared by "build" and ".gradle"; kPython is shared by ".venv" and "venv".
const std::vector<const char*> kGradle = {"build.gradle", "build.gradle.kts", "settings.gradle",
                                          "settings.gradle.kts"};
const std::vector<const char*> kPython = {"pyproject.toml", "requirements.txt", "setup.py", "uv.lock"};

const std::vector<NamedRules>& ArtifactRules() {
  // Order decides ties. A "build" folder beside both pubspec.yaml and package.json gets "flutter
  // build", because that rule is listed first. The table is built once, on the first call.
  static const std::vector<NamedRules> rules = {
      {"node_modules", {{{"package.json"}, "npm install"}}},
      {"build",
       {{{"pubspec.yaml"}, "flutter build"},
        {kGradle, "gradle build"},
        {{"package.json"}, "npm run build"},
        {{"CMakeLists.txt"}, "cmake --build"}}},
      {".dart_tool", {{{"pubspec.yaml"}, "flutter pub get"}}},
      {"dist", {{{"package.json"}, "npm run build"}}},
      {".next", {{{"package.json"}, "next build"}}},
      {".nuxt", {{{"package.json"}, "nuxt build"}}},
      {".svelte-kit", {{{"package.json"}, "vite build"}}},
      {".turbo", {{{"package.json", "turbo.json"}, "turbo run build"}}},
      {".parcel-cache", {{{"package.json"}, "parcel build"}}},
      {".angular", {{{"angular.json"}, "ng build"}}},
      {"target", {{{"Cargo.toml"}, "cargo build"}, {{"pom.xml"}, "mvn package"}}},
      {".venv", {{kPython, "uv sync / pip install"}}},
      {"venv", {{kPython, "pip install -r requirements.txt"}}},
      {"Pods", {{{"Podfile"}, "pod install"}}},
      {".gradle", {{kGradle, "gradle sync"}}},
      {"vendor", {{{"composer.json"}, "composer install"}}},
  };
  return rules;
}

// A linear scan with exact, case-sensitive comparison, returning the first entry with that name.
const NamedRules* Find(std::string_view name) {
  for (const auto& r : ArtifactRules())
    if (r.name == name) return &r;
  return nullptr;
}

// Returns {false, ""} for an unknown name or when no marker exists. Otherwise exists is called
// rule by rule, marker by marker, stopping at the first hit.
std::pair<bool, std::string> Match(std::string_view name, const std::function<bool(const char*)>& exists) {
  const NamedRules* nr = Find(name);
  if (nr == nullptr) return {false, {}};
  for (const Rule& rule : nr->rules)
    for (const char* marker : rule.markers)
      if (exists(marker)) return {true, rule.rebuild};
  return {false, {}};
}

}  // namespace

bool IsArtifactName(std::string_view name) { return Find(name) != nullptr; }

// A slash is added unless parentDir already ends in one: "/a" with "package.json" gives
// "/a/package.json", and an empty parent gives "/package.json". stat follows links, and any
// existing entry counts, file or folder.
std::pair<bool, std::string> IsArtifactDir(const std::string& parentDir, std::string_view name) {
  return Match(name, [&](const char* marker) {
    struct stat st;
    std::string p = parentDir;
    if (p.empty() || p.back() != '/') p += '/';
    p += marker;
    return ::stat(p.c_str(), &st) == 0;
  });
}

// The same test relative to an open folder descriptor. Flags 0 means links are followed, as with
// stat.
std::pair<bool, std::string> IsArtifactDirAt(int parentFd, std::string_view name) {
  return Match(name, [&](const char* marker) {
    struct stat st;
    return ::fstatat(parentFd, marker, &st, 0) == 0;
  });
}

}  // namespace halvora::devclean
