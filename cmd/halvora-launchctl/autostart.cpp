/*
 * Keeps an XDG autostart desktop entry for each launch agent loaded into the caller's own GUI
 * domain, so the desktop session reruns this program's bootstrap at login. AutostartDir picks the
 * config folder and AutostartPath turns a sanitized label into a file name inside it.
 * AutostartEntry builds the entry's text, and WriteAutostart feeds it this program's own path and
 * an absolute plist path before writing the file atomically. RemoveAutostart unlinks the file at
 * the same derived path, so both calls must get the same label.
 */
#include "autostart.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/xdg_places.h"

namespace halvora::launchctl {
namespace {

// One argument of an Exec line: quoted, with the characters the format
// reserves inside quotes escaped, and "%" doubled (field codes).
std::string QuoteArg(const std::string& a) {
  // Each argument is wrapped in double quotes. A backslash goes before each of ", `, $ and \, and
  // % is doubled so it is not read as a field code. For example, a%b"c becomes "a%%b\"c".
  std::string q = "\"";
  for (char c : a) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  return q + "\"";
}

// A string value of the entry: backslashes escaped once more.
std::string EscapeValue(const std::string& v) {
  // This runs after QuoteArg on the whole Exec value, so one backslash in an argument ends up as
  // four in the file: QuoteArg makes it two, and this doubles each of them.
  std::string out;
  for (char c : v) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Covers bytes below 0x20 and DEL. A newline inside a value would break the line-based entry, so
// any such value makes AutostartEntry return empty.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so only the n bytes it reports are used. A failure yields
  // empty, and WriteAutostart then writes nothing.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string AutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset XDG_CONFIG_HOME is passed as empty, which leaves the fallback to .config under the
  // home folder to XdgBaseFolder.
  const std::string config = base::XdgBaseFolder(xdg ? xdg : "", ".config", base::HomeDir());
  return config.empty() ? std::string() : base::JoinPath(config, "autostart");
}

std::string AutostartPath(const std::string& label) {
  std::string safe;
  for (char c : label) {
    // Each byte outside [A-Za-z0-9._-] becomes "_", so "com.x/y z" gives
    // halvora-launchctl.com.x_y_z.desktop. Two labels that differ only in such bytes map to the
    // same file.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    safe += ok ? c : '_';
  }
  const std::string dir = AutostartDir();
  if (dir.empty() || safe.empty()) return "";
  return base::JoinPath(dir, "halvora-launchctl." + safe + ".desktop");
}

std::string AutostartEntry(const std::string& program, const std::string& label, const std::string& domain,
                           const std::string& plist) {
  // All four values are checked, including the label, which also appears in Name and Comment.
  for (const auto* v : {&program, &label, &domain, &plist})
    if (HasControl(*v)) return "";
  std::string exec;
  // The nullptr slot stands for the literal sub-command, which is left unquoted. For example,
  // /bin/hv, gui/501 and /p.plist give "/bin/hv" bootstrap "gui/501" "/p.plist".
  for (const auto* a : {&program, static_cast<const std::string*>(nullptr), &domain, &plist}) {
    exec += (exec.empty() ? "" : " ") + (a ? QuoteArg(*a) : std::string("bootstrap"));
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + EscapeValue(label) + "\n"
         "Comment=Loads the launch agent " + EscapeValue(label) + " at login\n"
         "Exec=" + EscapeValue(exec) + "\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void WriteAutostart(const std::string& label, const std::string& domain, const std::string& plist) {
  const std::string path = AutostartPath(label);
  const std::string program = SelfExe();
  if (path.empty() || program.empty()) return;
  std::string absolute = plist;
  // A relative plist path is resolved against the current folder now, because the login session
  // that runs the entry later starts elsewhere.
  if (!absolute.starts_with("/")) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return;
    absolute = base::JoinPath(cwd, plist);
  }
  const std::string text = AutostartEntry(program, label, domain, absolute);
  if (text.empty()) return;
  // If the folder cannot be made, nothing is written. The result of the write itself is ignored.
  if (!base::MakeDirs(AutostartDir(), 0755)) return;
  (void)base::WriteFileAtomic(path, text, 0644);
}

void RemoveAutostart(const std::string& label) {
  const std::string path = AutostartPath(label);
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace halvora::launchctl
