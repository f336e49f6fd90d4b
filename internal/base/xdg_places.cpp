// The XDG base folders and user-dirs.dirs. The file is a shell fragment
// written by xdg-user-dirs-update and edited by hand; only its one form of
// line is understood, NAME="value", with the value either "$HOME/..." or an
// absolute path, because nothing else can be expanded without a shell.
#include "base/xdg_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"

namespace halvora::base {
namespace {

constexpr off_t kMaxUserDirsBytes = 64 << 10;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool HasDotDot(std::string_view p) {
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(at, slash - at) == "..") return true;
    at = slash + 1;
  }
  return false;
}

// The value of one line, unquoted and unescaped, with a leading $HOME
// replaced by home; nullopt when it is not of the one understood form.
std::optional<std::string> Value(std::string_view raw, std::string_view home) {
  bool quoted = false;
  if (!raw.empty() && raw.front() == '"') {
    if (raw.size() < 2 || raw.back() != '"') return std::nullopt;
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  std::string out;
  if (raw.starts_with("$HOME") || raw.starts_with("${HOME}")) {
    const size_t n = raw.starts_with("${HOME}") ? 7 : 5;
    if (raw.size() > n && raw[n] != '/') return std::nullopt;  // $HOMEDIR is another variable
    out = home;
    raw.remove_prefix(n);
  } else if (raw.empty() || raw.front() != '/') {
    return std::nullopt;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      if (++i == raw.size()) return std::nullopt;
      out += raw[i];
      continue;
    }
    // Anything the shell would expand or split is beyond what can be read
    // here without running it.
    if (c == '$' || c == '`' || c == '"' || (!quoted && (c == ' ' || c == '\t' || c == '\'' || c == ';')))
      return std::nullopt;
    out += c;
  }
  if (out.find('\0') != std::string::npos || HasDotDot(out)) return std::nullopt;
  return out;
}

// Whether the folder path v is home or above it, both clean and absolute.
bool PathHolds(const std::string& v, const std::string& home) {
  return v == "/" || (!home.empty() && (home == v || home.starts_with(v + "/")));
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

bool IsHomeOrAbove(const struct stat& folder, std::string_view home) {
  if (home.empty() || home.front() != '/') return false;
  std::string at = Resolved(std::string(home));
  if (at.empty()) at = CleanPath(home);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) return true;
    if (at == "/") return false;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
}

bool HoldsHome(std::string_view folder, std::string_view home) {
  if (folder.empty() || folder.front() != '/') return false;
  const bool homeKnown = !home.empty() && home.front() == '/';
  const std::string cleanHome = homeKnown ? CleanPath(home) : std::string();
  const std::string v = CleanPath(folder);
  if (PathHolds(v, cleanHome)) return true;
  if (!homeKnown) return false;
  const std::string realFolder = Resolved(v);
  if (realFolder.empty()) return false;  // not there: nothing it could lead to
  const std::string realHome = Resolved(cleanHome);
  if (PathHolds(realFolder, cleanHome) || (!realHome.empty() && PathHolds(realFolder, realHome))) return true;
  struct stat st {};
  return ::stat(realFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsHomeOrAbove(st, cleanHome);
}

std::string XdgBaseFolder(std::string_view value, std::string_view fallback, std::string_view home) {
  const bool homeKnown = !home.empty() && home.front() == '/';
  const std::string cleanHome = homeKnown ? CleanPath(home) : std::string();
  if (!value.empty() && value.front() == '/') {
    const std::string v = CleanPath(value);
    if (!HoldsHome(v, cleanHome)) return v;
  }
  if (!homeKnown) return {};
  return JoinPath(cleanHome, fallback);
}

std::map<std::string, std::string> ParseUserDirs(std::string_view text, std::string_view home) {
  std::map<std::string, std::string> out;
  if (home.empty() || home.front() != '/') return out;
  const std::string cleanHome = CleanPath(home);
  if (cleanHome == "/") return out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = Trim(text.substr(at, nl - at));
    at = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (!key.starts_with("XDG_") || !key.ends_with("_DIR") || key.size() <= 8) continue;
    std::string_view name = key.substr(4, key.size() - 8);
    bool plain = true;
    for (char c : name) plain = plain && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain) continue;
    auto v = Value(line.substr(eq + 1), cleanHome);
    if (!v) {
      out.erase(std::string(name));
      continue;
    }
    const std::string folder = CleanPath(*v);
    // The home itself is how the file says the folder is not used.
    if (!folder.starts_with(cleanHome + "/")) {
      out.erase(std::string(name));
      continue;
    }
    out[std::string(name)] = folder;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ReadUserDirs(const std::string& configHome,
                                                                const std::string& home) {
  if (configHome.empty() || configHome.front() != '/' || home.empty() || home.front() != '/') return std::nullopt;
  struct stat hs {};
  if (::stat(home.c_str(), &hs) != 0) return std::nullopt;
  const std::string path = JoinPath(configHome, "user-dirs.dirs");
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
  // A link (a dotfiles checkout) is read only with the rights of the home's
  // owner: then it shows nothing its owner could not read anyway.
  if (fd < 0 && errno == ELOOP && ::geteuid() == hs.st_uid) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) return std::nullopt;
  KeepAccessTime(fd);
  struct stat st {};
  std::optional<std::map<std::string, std::string>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxUserDirsBytes &&
      (st.st_uid == hs.st_uid || st.st_uid == 0)) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = ParseUserDirs(text, home);
  }
  ::close(fd);
  return out;
}

std::string_view DefaultUserDirName(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"DESKTOP", "Desktop"}, {"DOCUMENTS", "Documents"},     {"DOWNLOAD", "Downloads"}, {"MUSIC", "Music"},
      {"PICTURES", "Pictures"}, {"PUBLICSHARE", "Public"}, {"TEMPLATES", "Templates"}, {"VIDEOS", "Videos"},
  };
  auto it = kNames.find(name);
  return it == kNames.end() ? std::string_view() : it->second;
}

}  // namespace halvora::base
