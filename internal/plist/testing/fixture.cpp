// Runs the fixture script through the command runner.
#include "plist/testing/fixture.h"

#include "cmdrun/runner.h"

namespace halvora::plist::testing {
namespace {

// Runs python3 on the fixture script, args after it and input on standard input; an unsuccessful
// exit becomes an error carrying its description and standard error, otherwise standard output is
// returned.
base::Result<std::string> RunTool(std::vector<std::string> args, std::string input) {
  cmdrun::Command c;
  c.argv = {"python3", HALVORA_PLIST_FIXTURE_TOOL};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.input = std::move(input);
  auto out = cmdrun::SystemRunner().Run(c);
  if (!out) return base::Fail(out.error());
  if (!out->ok()) return base::Fail("plist fixture: " + out->Describe() + ": " + out->err);
  return out->out;
}

// A Python string literal: the paths come from a scratch folder, but a
// fixture may name odd files on purpose.
std::string PyString(const std::string& s) {
  // Backslash and quote get a backslash, bytes below 0x20 become \xHH, others pass through
  // unchanged; a newline, 0x0a, becomes \x0a from hex[0] and hex[10].
  std::string q = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      q += "\\x";
      q += hex[c >> 4];
      q += hex[c & 15];
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "'";
}

}  // namespace

base::Status WritePlists(const std::vector<Fixture>& fixtures) {
  std::string list = "[";
  for (const Fixture& f : fixtures) {
    // The value is spliced in as Python code, unquoted; the trailing comma after each tuple is
    // valid in a Python list.
    list += "(" + PyString(f.path) + ", " + (f.format == Format::kXml ? "'xml'" : "'binary'") + ", " + f.value + "),\n";
  }
  list += "]";
  auto r = RunTool({"write"}, list);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<std::string>> PythonJson(const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"json"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto r = RunTool(args, "");
  if (!r) return base::Fail(r.error());
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line: "a\nb\n" gives {"a", "b"}, and empty output gives no
  // lines.
  while (start < r->size()) {
    size_t nl = r->find('\n', start);
    if (nl == std::string::npos) nl = r->size();
    lines.push_back(r->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace halvora::plist::testing
