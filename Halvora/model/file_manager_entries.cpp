/*
 * Builds the file managers' copy-link entries and installs or removes them. EntryPlaces::ForHome
 * picks the folders, EntryFiles renders the two Nautilus scripts and the KDE menu, and
 * ThunarWithEntries splices two action blocks into the user's shared uca.xml after first stripping
 * earlier ones through ThunarWithoutEntries. InstallFileManagerEntries writes each file atomically
 * and stops at the first failure. RemoveFileManagerEntries deletes the separate files and rewrites
 * uca.xml only when something of ours was in it. Our Thunar blocks are recognised only by the
 * unique-id prefix, so every id in kActions must start with it.
 */
#include "Halvora/model/file_manager_entries.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Halvora/model/login_item.h"
#include "Halvora/model/share_links.h"
#include "base/files.h"
#include "base/xdg_places.h"

namespace halvora::app {
namespace {

// Any Thunar action whose unique-id starts with this prefix counts as ours and is removed, even
// one the user made.
constexpr char kThunarIdPrefix[] = "halvora-";

struct Action {
  const char* title;
  const char* flag;
  const char* id;  // Thunar's unique id and KDE's action name
};
// Each entry yields one Nautilus script named by its title, one KDE desktop action and one Thunar
// action; a row added here appears in all three.
const Action kActions[] = {
    {kCopyLinkTitle, kCopyLinkFlag, "halvora-copy-drive-link"},
    {kCopyPublicLinkTitle, kCopyPublicLinkFlag, "halvora-copy-public-drive-link"},
};

// An unset variable is passed on as an empty string, and base::XdgBaseFolder chooses between it
// and home plus fallback.
std::string XdgDir(const char* variable, const std::string& home, const char* fallback) {
  const char* xdg = std::getenv(variable);
  return base::XdgBaseFolder(xdg ? xdg : "", fallback, home);
}

// Catches bytes 0x00 to 0x1f and DEL; the cast to unsigned char stops UTF-8 bytes of 0x80 and
// above from reading as negative and being caught too.
bool HasControl(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Each entry format puts the command on one line, so a newline in the path would cut that line
// short.
base::Status CheckProgram(const std::string& program) {
  if (program.empty() || program[0] != '/') return base::Fail("the app's path is not absolute: " + program);
  if (HasControl(program)) return base::Fail("the app's path holds a control character; no file manager entry can run it");
  return {};
}

// One word for a POSIX shell: inside single quotes nothing is special but
// the quote itself.
std::string ShellQuote(const std::string& s) {
  // Example: ab'c becomes 'ab'\''c', which closes the quote, adds an escaped quote and reopens it.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Covers all five predefined entities, so the result fits both element text and attribute values.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Nautilus runs a script in the folder it shows and names the selected
// files relative to it; the app that takes them over may run in any other
// folder, so each name is made absolute here first. A URI (a remote
// location) is passed on as it is.
std::string NautilusScript(const std::string& program, const char* flag) {
  // The loop rotates "$@": each pass appends the possibly rewritten name and shifts the original
  // off, so after n passes only the new names remain, in order. The "--" keeps the app from
  // reading a name such as -rf as an option.
  return std::string("#!/bin/sh\n") +
         "# Written by Halvora (halvora-app --remove-file-manager-entries removes it).\n"
         "here=$(pwd -P) || exit 1\n"
         "for f do\n"
         "  case $f in\n"
         "    /* | *://*) ;;\n"
         "    *) f=$here/$f ;;\n"
         "  esac\n"
         "  set -- \"$@\" \"$f\"\n"
         "  shift\n"
         "done\n"
         "exec " + ShellQuote(program) + " " + flag + " -- \"$@\"\n";
}

// The action blocks of uca.xml, each from "<action>" to its "</action>".
struct Block {
  size_t begin, end;
};
// An <action> with no closing tag ends the scan, leaving it and everything after it untouched; 9
// is the length of "</action>".
std::vector<Block> ActionBlocks(const std::string& xml) {
  std::vector<Block> blocks;
  size_t at = 0;
  while ((at = xml.find("<action>", at)) != std::string::npos) {
    const size_t close = xml.find("</action>", at);
    if (close == std::string::npos) break;
    blocks.push_back({at, close + 9});
    at = close + 9;
  }
  return blocks;
}

bool IsOurs(const std::string& xml, const Block& b) {
  const std::string block = xml.substr(b.begin, b.end - b.begin);
  return block.find(std::string("<unique-id>") + kThunarIdPrefix) != std::string::npos;
}

}  // namespace

// The braces fill nautilusScripts, kdeServiceMenu and thunarActions in that order, so it must
// match the struct's field order.
EntryPlaces EntryPlaces::ForHome(const std::string& home) {
  const std::string data = XdgDir("XDG_DATA_HOME", home, ".local/share");
  const std::string config = XdgDir("XDG_CONFIG_HOME", home, ".config");
  return {base::JoinPath(data, "nautilus/scripts"), base::JoinPath(data, "kio/servicemenus/halvora-copy-link.desktop"),
          base::JoinPath(config, "Thunar/uca.xml")};
}

base::Result<std::vector<EntryFile>> EntryFiles(const EntryPlaces& places, const std::string& program) {
  if (auto s = CheckProgram(program); !s) return base::Fail(s.error());
  auto exec = DesktopExecArg(program);
  if (!exec) return base::Fail(exec.error());
  std::vector<EntryFile> files;
  std::string kde =
      "[Desktop Entry]\n"
      "Type=Service\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "MimeType=all/allfiles;\n"
      "Actions=";
  // Actions= names each id followed by ';', matching the [Desktop Action id] groups appended
  // below.
  for (const auto& a : kActions) kde += std::string(a.id) + ";";
  kde += "\n";
  for (const auto& a : kActions) {
    files.push_back({base::JoinPath(places.nautilusScripts, a.title), NautilusScript(program, a.flag), true});
    kde += std::string("\n[Desktop Action ") + a.id + "]\nName=" + a.title + "\nIcon=edit-copy\nExec=" + *exec + " " +
           a.flag + " -- %F\n";
  }
  // KDE runs service menus from this folder only when they are executable.
  files.push_back({places.kdeServiceMenu, kde, true});
  return files;
}

base::Result<std::string> ThunarWithEntries(const std::string& existing, const std::string& program) {
  if (auto s = CheckProgram(program); !s) return base::Fail(s.error());
  // Stripping our old blocks first means a second install replaces them rather than adding copies.
  // Text with no </actions> at all is replaced by a new file.
  std::string xml = ThunarWithoutEntries(existing);
  if (xml.find("</actions>") == std::string::npos) {
    xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n";
  }
  // Thunar puts the selected files' paths, quoted, in place of %F and
  // splits the line as a shell would; a literal % is written %%.
  std::string quoted_program;
  // Doubling happens after quoting, so a folder named 100% reaches Thunar as '100%%' and comes
  // back as one word.
  for (char c : ShellQuote(program)) {
    quoted_program += c;
    if (c == '%') quoted_program += '%';
  }
  std::string ours;
  for (const auto& a : kActions) {
    ours += std::string("<action>\n\t<icon>edit-copy</icon>\n\t<name>") + a.title + "</name>\n\t<unique-id>" + a.id +
            "</unique-id>\n\t<command>" + XmlEscape(quoted_program + " " + a.flag + " -- %F") +
            "</command>\n\t<description></description>\n\t<patterns>*</patterns>\n"
            "\t<audio-files/>\n\t<image-files/>\n\t<other-files/>\n\t<text-files/>\n\t<video-files/>\n</action>\n";
  }
  // The check above guarantees that a closing tag exists here.
  xml.insert(xml.rfind("</actions>"), ours);
  return xml;
}

std::string ThunarWithoutEntries(const std::string& existing) {
  std::string xml = existing;
  const auto blocks = ActionBlocks(existing);
  // Offsets come from the unchanged existing text, so erasing from the last block backwards keeps
  // the earlier offsets valid. Taking the newline after each block restores the user's text
  // exactly.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!IsOurs(existing, *it)) continue;
    size_t end = it->end;
    if (end < xml.size() && xml[end] == '\n') ++end;
    xml.erase(it->begin, end - it->begin);
  }
  return xml;
}

base::Status InstallFileManagerEntries(const std::string& home, const std::string& program) {
  const EntryPlaces places = EntryPlaces::ForHome(home);
  auto files = EntryFiles(places, program);
  if (!files) return base::Fail(files.error());
  for (const auto& f : *files) {
    // Missing parent folders are created with mode 0700.
    if (auto s = base::MakeDirs(f.path.substr(0, f.path.rfind('/')), 0700); !s) return s;
    if (auto s = base::WriteFileAtomic(f.path, f.content, f.executable ? 0755 : 0644); !s) return s;
  }
  // A missing or unreadable uca.xml counts as empty, which yields a new file holding only our
  // actions.
  auto existing = base::ReadFile(places.thunarActions);
  auto thunar = ThunarWithEntries(existing ? *existing : std::string(), program);
  if (!thunar) return base::Fail(thunar.error());
  if (auto s = base::MakeDirs(places.thunarActions.substr(0, places.thunarActions.rfind('/')), 0700); !s) return s;
  return base::WriteFileAtomic(places.thunarActions, *thunar, 0644);
}

base::Status RemoveFileManagerEntries(const std::string& home) {
  const EntryPlaces places = EntryPlaces::ForHome(home);
  std::vector<std::string> paths = {places.kdeServiceMenu};
  for (const auto& a : kActions) paths.push_back(base::JoinPath(places.nautilusScripts, a.title));
  for (const auto& p : paths) {
    // A file that is already gone is no failure. Any other error stops here, leaving the rest in
    // place.
    if (std::remove(p.c_str()) != 0 && errno != ENOENT) return base::FailErrno(p, errno);
  }
  if (auto existing = base::ReadFile(places.thunarActions)) {
    const std::string kept = ThunarWithoutEntries(*existing);
    // The file is rewritten only when one of our blocks was removed.
    if (kept != *existing) return base::WriteFileAtomic(places.thunarActions, kept, 0644);
  }
  return {};
}

}  // namespace halvora::app
