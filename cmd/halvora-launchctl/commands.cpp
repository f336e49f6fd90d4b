// Which sub-command runs, and the target forms they share.
#include "commands.h"

#include <charconv>
#include <functional>
#include <map>

namespace halvora::launchctl {
namespace {

// from_chars takes no sign or leading space, must use up the whole string and fails on values
// beyond unsigned. So "501" passes, while "", "-1", " 5" and "501x" do not.
bool IsUid(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool ValidDomain(const std::string& domain) {
  if (domain == "system") return true;
  // Only the text after the first matching prefix is checked, so "gui/" alone fails.
  for (std::string_view prefix : {"gui/", "user/"}) {
    if (domain.starts_with(prefix)) return IsUid(std::string_view(domain).substr(prefix.size()));
  }
  return false;
}

bool MayChange(const std::string& domain, const Io& io) {
  // This compares decimal text, so "gui/0501" passes ValidDomain but is refused to uid 501.
  if (io.uid == 0) return true;
  const std::string uid = std::to_string(io.uid);
  return domain == "gui/" + uid || domain == "user/" + uid;
}

bool SplitTarget(const std::string& target, std::string& domain, std::string& label) {
  // The split is at the last slash: "gui/501/com.x" gives gui/501 and com.x. A trailing slash or
  // no slash fails, and a label can never hold a slash.
  size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 >= target.size()) return false;
  domain = target.substr(0, slash);
  label = target.substr(slash + 1);
  return ValidDomain(domain);
}

int Dispatch(const std::vector<std::string>& args, State& state, Io& io) {
  using Fn = std::function<int(const std::vector<std::string>&, State&, Io&)>;
  // The map is built once. enable and disable share SetOverride and differ only in its flag.
  static const std::map<std::string, Fn> commands = {
      {"list", List},
      {"print-disabled", PrintDisabled},
      {"print", Print},
      {"enable", [](const auto& a, State& s, Io& io) { return SetOverride(a, s, io, false); }},
      {"disable", [](const auto& a, State& s, Io& io) { return SetOverride(a, s, io, true); }},
      {"bootstrap", Bootstrap},
      {"bootout", Bootout},
      {"kickstart", Kickstart},
      {"load", Load},
      {"unload", Unload},
  };
  if (args.empty()) {
    io.err += "Usage: launchctl <subcommand> ... | help [subcommand]\n";
    return 64;
  }
  auto it = commands.find(args[0]);
  if (it == commands.end()) {
    io.err += "Unrecognized subcommand: " + args[0] + "\n";
    return 64;
  }
  // The handler gets the arguments without the sub-command's name. An unknown or missing
  // sub-command exits with 64.
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), state, io);
}

}  // namespace halvora::launchctl
