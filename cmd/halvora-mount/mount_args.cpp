// Parsing of halvora-mount's command line (see mount_args.h).
#include "mount_args.h"

#include <charconv>
#include <string_view>

namespace halvora::nfsmount {
namespace {

// Reads the whole value as a decimal port in 1..65535. An empty value, trailing text ("12x" stops
// at 'x' and fails the end check), or an out-of-range number ("0", "70000") gives a kInvalid error
// that names the option.
base::Result<int> ParsePort(std::string_view name, std::string_view value) {
  int port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
    return base::Fail("bad " + std::string(name) + " option: \"" + std::string(value) + "\"",
                      base::ErrorKind::kInvalid);
  }
  return port;
}

// Applies one comma-free piece of an -o list to out. A piece without '=' has an empty value, so
// valued options given bare fail, and flag options ignore any value.
base::Status ApplyOption(std::string_view opt, MountArgs& out) {
  std::string_view name = opt, value;
  bool has_value = false;
  if (auto eq = opt.find('='); eq != std::string_view::npos) {
    name = opt.substr(0, eq);
    value = opt.substr(eq + 1);
    has_value = true;
  }
  if (name == "port" || name == "mountport") {
    // A bare "port" reaches ParsePort with an empty value and fails there.
    auto port = ParsePort(name, has_value ? value : std::string_view{});
    if (!port) return std::unexpected(port.error());
    (name == "port" ? out.port : out.mount_port) = *port;
    return {};
  }
  if (name == "vers" || name == "nfsvers") {
    // Only the exact text "3" passes; a bare "vers" or "vers=3.0" is refused.
    if (value != "3") {
      return base::Fail("only NFS version 3 is supported, not \"" + std::string(value) + "\"",
                        base::ErrorKind::kInvalid);
    }
    return {};
  }
  if (name == "portfile") {
    if (value.empty() || value[0] != '/') {
      return base::Fail("portfile must be an absolute path, not \"" + std::string(value) + "\"",
                        base::ErrorKind::kInvalid);
    }
    out.port_file = std::string(value);
    return {};
  }
  // Only "udp" is refused; "tcp" falls through to the ignored list.
  if (name == "udp") return base::Fail("only TCP is supported", base::ErrorKind::kInvalid);
  if (name == "ro" || name == "rdonly") {
    out.read_only = true;
    return {};
  }
  // Options apply in order, so the last of ro/rdonly/rw wins.
  if (name == "rw") {
    out.read_only = false;
    return {};
  }
  if (name == "servergrace" || name == "conns") {
    int v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // conns must be 1..64; servergrace is whole seconds, 0..3600, stored in a milliseconds field.
    const int lo = name == "conns" ? 1 : 0, hi = name == "conns" ? 64 : 3600;
    if (ec != std::errc() || end != value.data() + value.size() || v < lo || v > hi) {
      return base::Fail("bad " + std::string(name) + " option: \"" + std::string(value) + "\"",
                        base::ErrorKind::kInvalid);
    }
    if (name == "conns") {
      out.connections = v;
    } else {
      out.server_grace = std::chrono::seconds(v);
    }
    return {};
  }
  // Any name not matched above is kept whole, value included, for example "hard" or "noacl".
  out.ignored.emplace_back(opt);
  return {};
}

}  // namespace

std::string Usage() {
  return "usage: halvora-mount [-f] [-o options] host:/export mount_path\n";
}

// Flags and positionals may come in any order, and -o may repeat. Option pieces apply left to
// right, so a later piece overrides an earlier one.
base::Result<MountArgs> ParseMountArgs(const std::vector<std::string>& args) {
  MountArgs out;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string list;
    if (a == "-o") {
      if (i + 1 >= args.size()) return base::Fail("-o needs an option list", base::ErrorKind::kInvalid);
      list = args[++i];
    } else if (a.starts_with("-o")) {
      list = a.substr(2);
    } else if (a == "-f") {
      out.foreground = true;
      continue;
    } else if (a.size() > 1 && a[0] == '-') {
      return base::Fail("unknown flag " + a, base::ErrorKind::kInvalid);
    } else {
      positional.push_back(a);
      continue;
    }
    size_t start = 0;
    // The <= bound also handles the text after the last comma. Empty pieces from ",," or a
    // trailing comma are skipped, so "ro,,rw" applies ro, then rw.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      // The view points into list, which outlives this ApplyOption call; what ApplyOption stores,
      // it copies into std::string.
      std::string_view opt(list.data() + start, comma - start);
      if (!opt.empty()) {
        if (auto st = ApplyOption(opt, out); !st) return std::unexpected(st.error());
      }
      start = comma + 1;
    }
  }
  if (positional.size() != 2) {
    return base::Fail("expected a source and a mount path", base::ErrorKind::kInvalid);
  }
  out.source = positional[0];
  out.mount_path = positional[1];
  auto colon = out.source.find(':');
  // Splits at the first colon, which needs a host before it and a '/' right after it. So ":/x" and
  // "h:x" fail, while "Halvora:/Halvora" gives export_path "/Halvora".
  if (colon == std::string::npos || colon == 0 || colon + 1 >= out.source.size() ||
      out.source[colon + 1] != '/') {
    return base::Fail("source must look like host:/export, not \"" + out.source + "\"",
                      base::ErrorKind::kInvalid);
  }
  out.export_path = out.source.substr(colon + 1);
  if (out.mount_path.empty() || out.mount_path[0] != '/') {
    return base::Fail("mount path must be absolute: \"" + out.mount_path + "\"",
                      base::ErrorKind::kInvalid);
  }
  // The source ends up in the mount table's option string, where a comma
  // would start a new option.
  if (out.source.find_first_of(",\\ \t\n") != std::string::npos) {
    return base::Fail("source may not contain commas, backslashes or blanks",
                      base::ErrorKind::kInvalid);
  }
  // This runs after every option, so mountport falls back to the NFS port however the two were
  // ordered.
  if (out.mount_port == 0) out.mount_port = out.port;
  return out;
}

}  // namespace halvora::nfsmount
