// The launch agent's plist is written by hand rather than through a plist
// library so that its layout stays ours and stable (four spaces per level,
// keys in a fixed order) whatever library version is installed. Every value goes
// through XmlText: a mount or cache path may well contain "&" or "<", and a
// plist with them raw is not a plist at all.
#include "macos/launch_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "macos/platform.h"

namespace halvora::macos {
namespace {

constexpr char kPlistName[] = "com.halvora.daemon.plist";

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not characters.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    i += len;
  }
  return true;
}

base::Result<std::string> XmlText(std::string_view v) {
  if (!ValidUtf8(v)) {
    return base::Fail("launch agent: value is not valid UTF-8", base::ErrorKind::kInvalid);
  }
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A raw carriage return would come back as a line feed.
      case '\r': out += "&#13;"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n') {
          return base::Fail("launch agent: value holds a control character", base::ErrorKind::kInvalid);
        }
        out += ch;
    }
  }
  return out;
}

class PlistWriter {
 public:
  void Line(int level, std::string_view text) {
    out_.append(static_cast<size_t>(level) * 4, ' ');
    out_ += text;
    out_ += '\n';
  }
  base::Status String(int level, std::string_view value) {
    auto text = XmlText(value);
    if (!text) return base::Fail(text.error());
    Line(level, "<string>" + *text + "</string>");
    return {};
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Runs launchctl with one verb and the plist path. A launchctl that cannot be
// found or started fails the same way as one that exits non-zero, so callers
// that ignore the unload ignore both.
base::Status Launchctl(const Platform& p, const std::string& verb, const std::string& plist) {
  auto tool = p.find_tool("launchctl");
  if (!tool) return base::Fail(tool.error().Wrap("launchctl " + verb));
  auto out = p.runner->Run({.argv = {*tool, verb, plist}});
  if (!out) return base::Fail(out.error().Wrap("launchctl " + verb));
  if (out->ok()) return {};
  std::string msg = "launchctl " + verb + ": " + out->Describe();
  std::string err = out->err;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (!err.empty()) msg += ": " + err;
  return base::Fail(msg);
}

std::string AgentPath(const Platform& p) {
  std::string rel = std::string("Library/LaunchAgents/") + kPlistName;
  std::string home = p.home_dir();
  if (home.empty()) return rel;
  return base::JoinPath(home, rel);
}

}  // namespace

std::string LaunchAgentPath() { return AgentPath(*CurrentPlatform()); }

bool IsLaunchAgentInstalled() {
  struct stat st;
  return ::stat(LaunchAgentPath().c_str(), &st) == 0;
}

base::Result<std::string> LaunchAgentPlist(const std::string& executable, const std::string& mount_path,
                                           const std::string& cache_dir, int64_t stale_days,
                                           const std::string& listen_addr) {
  PlistWriter w;
  w.Line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  w.Line(0, R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  w.Line(0, R"(<plist version="1.0">)");
  w.Line(0, "<dict>");
  w.Line(1, "<key>Label</key>");
  if (auto s = w.String(1, kLaunchAgentLabel); !s) return base::Fail(s.error());
  w.Line(1, "<key>ProgramArguments</key>");
  w.Line(1, "<array>");
  std::vector<std::string> args = {executable, "--mount", mount_path, "--cache", cache_dir,
                                   "--stale-days", std::to_string(stale_days)};
  if (!listen_addr.empty()) args.insert(args.end(), {"--listen", listen_addr});
  args.insert(args.end(), {"--auto-mount", "--no-browser"});
  for (const std::string& arg : args) {
    if (auto s = w.String(2, arg); !s) return base::Fail(s.error());
  }
  w.Line(1, "</array>");
  w.Line(1, "<key>RunAtLoad</key>");
  w.Line(1, "<true/>");
  w.Line(1, "<key>KeepAlive</key>");
  w.Line(1, "<true/>");
  w.Line(1, "<key>StandardOutPath</key>");
  if (auto s = w.String(1, cache_dir + "/daemon.out.log"); !s) return base::Fail(s.error());
  w.Line(1, "<key>StandardErrorPath</key>");
  if (auto s = w.String(1, cache_dir + "/daemon.err.log"); !s) return base::Fail(s.error());
  w.Line(0, "</dict>");
  w.Line(0, "</plist>");
  return w.Take();
}

base::Status InstallLaunchAgent(const std::string& executable, const std::string& mount_path,
                                const std::string& cache_dir, int64_t stale_days, const std::string& listen_addr) {
  auto platform = CurrentPlatform();
  auto text = LaunchAgentPlist(executable, mount_path, cache_dir, stale_days, listen_addr);
  if (!text) return base::Fail(text.error());
  std::string path = AgentPath(*platform);
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto s = base::MakeDirs(dir, 0755); !s) return s;
  if (auto s = base::WriteFileAtomic(path, *text, 0644); !s) return s;
  // Nothing may be loaded yet, so a failed unload says nothing.
  (void)Launchctl(*platform, "unload", path);
  return Launchctl(*platform, "load", path);
}

base::Status UninstallLaunchAgent() {
  auto platform = CurrentPlatform();
  std::string path = AgentPath(*platform);
  (void)Launchctl(*platform, "unload", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::FailErrno("remove " + path, errno);
  return {};
}

}  // namespace halvora::macos
