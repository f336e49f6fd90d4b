// launchctl's text formats. The expressions are the ones the formats were
// described with (Go syntax), hence RE2.
#include "startup/launchctl_text.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

namespace halvora::startup {
namespace {

// Each match is a quoted label and its state. FindAndConsume moves the input past every match, so
// each pair in the text is taken in turn.
const RE2& DisabledRe() {
  static const RE2 re(R"re("([^"]+)" => (enabled|disabled|true|false))re");
  return re;
}
// (?m) lets ^ match at every line start, so an indented "pid = N" on any line counts; only the
// first is used.
const RE2& PidRe() {
  static const RE2 re(R"((?m)^\s*pid = (\d+))");
  return re;
}
// The whole label must be letters, digits, '.', '_', '@' or '-'. An empty label fails because +
// needs one character.
const RE2& LabelRe() {
  static const RE2 re(R"(^[A-Za-z0-9._@-]+$)");
  return re;
}

// A decimal number like strconv.Atoi reads it; 0 for anything else,
// including one too large for 64 bits.
int64_t Atoi(std::string_view s) {
  // from_chars rejects a leading '+', so it is dropped first; "-5" still reads as -5.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing bytes ("12x"), an overflow or a lone "-" all give 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Each line is split on runs of whitespace, and only lines with exactly three fields count: the
// first is the pid, the third the label.
std::map<std::string, int64_t> ParseList(std::string_view text) {
  std::map<std::string, int64_t> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) fields.push_back(line.substr(b, i - b));
    }
    // A later line with the same label overwrites the earlier one.
    if (fields.size() == 3) out[std::string(fields[2])] = Atoi(fields[0]);
  }
  return out;
}

std::map<std::string, bool> ParseDisabled(std::string_view text) {
  std::map<std::string, bool> out;
  re2::StringPiece in(text.data(), text.size());
  std::string label, state;
  while (RE2::FindAndConsume(&in, DisabledRe(), &label, &state)) {
    // Any state other than "disabled" or "true" means on. A label that appears twice keeps its
    // last state.
    out[label] = state == "disabled" || state == "true";
  }
  return out;
}

int64_t ParsePid(std::string_view text) {
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), PidRe(), &digits)) return 0;
  return Atoi(digits);
}

bool SafeLabel(std::string_view label) {
  return RE2::FullMatch(re2::StringPiece(label.data(), label.size()), LabelRe());
}

}  // namespace halvora::startup
