// The tables and word rules that decide what counts as a leftover and how a
// group is named.
#include "appclean/leftovers.h"

#include <re2/re2.h>

#include <array>
#include <cctype>

#include "appclean/places.h"

namespace halvora::appclean {
namespace {

// Matched by plain prefix against the lower-cased identifier. Entries without a trailing dot also
// catch longer words, so "com.github.cli" covers "com.github.clipboard". The array length must
// equal the number of entries.
constexpr std::array<std::string_view, 22> kSkipPrefixes = {
    "com.apple.",      "com.halvora.",  "group.",           "systemgroup.",        "org.cups.",
    "com.openssh.",    "org.swift.",    "org.llvm.",        "org.python.",         "org.nodejs.",
    "org.rust-lang.",  "org.golang.",   "com.oracle.java.", "org.gradle.",         "org.homebrew.",
    "sh.brew.",        "com.github.cli", "org.gnu.",        "com.github.electron", "org.sparkle-project.",
    "com.squirrel.",   "com.electron.",
};

// Parts that name no vendor, compared as whole lower-case pieces.
constexpr std::array<std::string_view, 26> kGenericParts = {
    "com", "org",  "net", "io", "co", "app", "dev", "mac", "macos", "osx", "github", "apps", "software",
    "inc", "ai",   "me",  "de", "uk", "us",  "fr",  "jp",  "cn",    "tv",  "sh",     "info", "llc",
};

}  // namespace

// HTTPStorages appears twice: once for entries of any name and once for .binarycookies files.
// leftoverID rejects .binarycookies names for the first entry, so each cookie file is claimed only
// by the second.
std::vector<LeftoverPlace> leftoverPlaces() {
  return {
      {LibraryDir("Application Support"), "support", ""},
      {LibraryDir("Caches"), "cache", ""},
      {LibraryDir("Preferences"), "settings", ".plist"},
      {LibraryDir("Saved Application State"), "state", ".savedState"},
      {LibraryDir("HTTPStorages"), "web", ""},
      {LibraryDir("HTTPStorages"), "web", ".binarycookies"},
      {LibraryDir("WebKit"), "web", ""},
      {LibraryDir("Logs"), "logs", ""},
      {LibraryDir("LaunchAgents"), "agent", ".plist"},
  };
}

// With a suffix, the name must end with it and loses it: "com.acme.editor.plist" gives
// "com.acme.editor". Without one, a name whose last dot-part contains "plist", or one ending in
// .binarycookies, belongs to another place and is refused; any other name is returned whole.
std::optional<std::string> leftoverID(const LeftoverPlace& place, std::string_view name) {
  if (!place.suffix.empty()) {
    if (!name.ends_with(place.suffix)) return std::nullopt;
    return std::string(name.substr(0, name.size() - place.suffix.size()));
  }
  if (auto dot = name.rfind('.'); dot != std::string_view::npos &&
                                  name.substr(dot).find("plist") != std::string_view::npos) {
    return std::nullopt;
  }
  if (name.ends_with(".binarycookies")) return std::nullopt;
  return std::string(name);
}

bool isReverseDNS(std::string_view id) {
  // Two leading parts of letters, digits and hyphens, then at least one more part that may also
  // hold underscores and spaces: "com.acme" fails, "com.ac_me.editor" fails, "com.acme.My App_2"
  // passes. The pattern is compiled once.
  static const RE2 kPattern(R"(^[A-Za-z0-9-]+\.[A-Za-z0-9-]+(\.[A-Za-z0-9_ -]+)+$)");
  return RE2::FullMatch(id, kPattern);
}

bool isSkippedID(std::string_view lowerID) {
  for (std::string_view p : kSkipPrefixes) {
    if (lowerID.starts_with(p)) return true;
  }
  return false;
}

// "com.acme.editor" lower-cases and splits into com and acme; com is generic, so the result is
// {acme}. "io.ab.tool" gives nothing: io is generic and ab is under three characters.
std::vector<std::string> vendorParts(std::string_view id) {
  std::string l = Lower(id);
  std::vector<std::string> pieces;
  size_t start = 0;
  // At most three pieces; only the first two are looked at.
  for (int i = 0; i < 2; ++i) {
    size_t dot = l.find('.', start);
    if (dot == std::string::npos) {
      pieces.push_back(l.substr(start));
      break;
    }
    pieces.push_back(l.substr(start, dot - start));
    start = dot + 1;
  }
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    if (p.size() < 3) continue;
    bool generic = false;
    for (std::string_view g : kGenericParts) generic = generic || p == g;
    if (!generic) out.push_back(p);
  }
  return out;
}

// Endings are stripped in the listed order, each at most once: "zed-software-inc" loses -inc and
// then -software, giving "Zed". Only the text after the last dot is kept, so "com.ab.x-tool-app"
// becomes "X-tool". A word that already has a capital, such as "macPaw", is left as it is.
std::string guessName(std::string_view key) {
  std::string w(key);
  for (std::string_view end : {"-project", "-app", "-inc", "-software", "-ltd", "-llc"}) {
    if (w.ends_with(end)) w.resize(w.size() - end.size());
  }
  if (auto dot = w.rfind('.'); dot != std::string::npos) w = w.substr(dot + 1);
  bool upper = false;
  for (char c : w) upper = upper || std::isupper(static_cast<unsigned char>(c));
  if (!w.empty() && !upper) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

}  // namespace halvora::appclean
