/*
 * Reads and rewrites the [Desktop Entry] group of a desktop entry's text line by line.
 * DesktopEntryKeys gathers that group's plain keys into a map, and DesktopEntryHidden checks the
 * map for either way of switching the entry off. WithHidden copies the text through, drops the
 * group's old Hidden lines and writes one new Hidden line under the first header.
 */
#include "macos/desktop_entry.h"

#include <sstream>

namespace halvora::macos {
namespace {

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " a\n", b is 1 and the last non-space is also at 1, so the one character "a" is kept.
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace

std::map<std::string, std::string> DesktopEntryKeys(std::string_view text) {
  std::map<std::string, std::string> keys;
  std::istringstream in{std::string(text)};
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other header ends the group, and a repeated [Desktop Entry] header starts it again.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    if (key.find('[') != std::string::npos) continue;
    // try_emplace leaves a key already present untouched, so the first of repeated keys wins.
    keys.try_emplace(key, Trim(std::string_view(line).substr(eq + 1)));
  }
  return keys;
}

bool DesktopEntryHidden(const std::map<std::string, std::string>& keys) {
  auto hidden = keys.find("Hidden");
  auto gnome = keys.find("X-GNOME-Autostart-enabled");
  return (hidden != keys.end() && hidden->second == "true") || (gnome != keys.end() && gnome->second == "false");
}

std::string WithHidden(std::string_view text, bool hidden) {
  const std::string setting = hidden ? "Hidden=true\n" : "Hidden=false\n";
  std::istringstream in{std::string(text)};
  std::string line, out;
  bool inEntry = false, placed = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (!t.empty() && t[0] == '[') {
      inEntry = t == "[Desktop Entry]";
      out += line + "\n";
      // Right under the group's header, where a reader meets it first.
      if (inEntry && !placed) {
        out += setting;
        placed = true;
      }
      continue;
    }
    if (inEntry && t.find('=') != std::string::npos) {
      std::string key = Trim(std::string_view(t).substr(0, t.find('=')));
      // Every old Hidden line in the group is dropped, so only the one written under the header
      // remains.
      if (key == "Hidden") continue;
      // GNOME reads its own switch as well; it must not say the opposite.
      if (key == "X-GNOME-Autostart-enabled") {
        out += hidden ? "X-GNOME-Autostart-enabled=false\n" : "X-GNOME-Autostart-enabled=true\n";
        continue;
      }
    }
    out += line + "\n";
  }
  // Text with no [Desktop Entry] header gets that group appended at its end.
  if (!placed) out += "[Desktop Entry]\n" + setting;
  return out;
}

}  // namespace halvora::macos
