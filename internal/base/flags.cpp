/*
 * Registers named flags bound to the caller's own variables, parses Go-style arguments straight
 * into them, and describes them for a usage message. Each registration records the variable's
 * value at that moment as the flag's default text, so variables must hold their defaults before
 * registering and must outlive Parse. Parse records each name it meets for Given and keeps the
 * arguments after the flags for Args. Usage lists the flags in name order.
 */
#include "base/flags.h"

#include <charconv>

namespace halvora::base {

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  // Registering a name again replaces the earlier entry, default text included.
  flags_[name] = {Type::kString, target, usage, *target};
}
void FlagSet::Int(const std::string& name, int64_t* target, const std::string& usage) {
  flags_[name] = {Type::kInt, target, usage, std::to_string(*target)};
}
void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_[name] = {Type::kBool, target, usage, *target ? "true" : "false"};
}

namespace {
// Only these twelve spellings count; "yes", "on" or the empty value of "-flag=" are refused.
bool ParseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}
}  // namespace

bool FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first argument that is not a flag ends parsing, so in "-v file -x" the "-x" lands in
    // Args; a lone "-" counts as an argument too.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + i, args.end());
      return true;
    }
    if (a == "--") {
      rest_.assign(args.begin() + i + 1, args.end());
      return true;
    }
    // One or two leading dashes mean the same; "---x" and "-=x" are refused below.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *error = "bad flag syntax: " + a;
      return false;
    }
    std::string name = body, value;
    bool has_value = false;
    // Splits at the first '=' only, so "-opt=a=b" sets opt to "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // help and h end parsing with this error even if registered, so the caller prints Usage.
    if (name == "help" || name == "h") {
      *error = "help requested";
      return false;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      *error = "flag provided but not defined: -" + name;
      return false;
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first of Args.
    if (f.type == Type::kBool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        *error = "invalid boolean value \"" + value + "\" for -" + name;
        return false;
      }
      *static_cast<bool*>(f.target) = b;
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          *error = "flag needs an argument: -" + name;
          return false;
        }
        // The next argument is taken even when it starts with a dash, so "-name -x" sets name to
        // "-x".
        value = args[++i];
      }
      if (f.type == Type::kString) {
        *static_cast<std::string*>(f.target) = value;
      } else {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars reads only decimal with an optional minus, so "+5", " 5", "5x" and values
        // beyond int64 all fail.
        if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
          *error = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
          return false;
        }
        *static_cast<int64_t*>(f.target) = n;
      }
    }
    // Given reports a flag named here even when its value equals the default.
    given_.insert(name);
  }
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.type == Type::kString) out += " string";
    if (f.type == Type::kInt) out += " int";
    out += "\n    \t" + f.usage;
    // Empty string and zero int defaults are left out, and a boolean's default is never shown.
    if (f.type == Type::kString && !f.default_text.empty()) out += " (default \"" + f.default_text + "\")";
    if (f.type == Type::kInt && f.default_text != "0") out += " (default " + f.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace halvora::base
