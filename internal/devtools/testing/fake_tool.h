// Fake command-line tools for the Docker and Xcode tests: a sh script that
// logs its argument vector and answers each expected command line with
// recorded output. The script's search path is the tools' own, which in a
// test points into a scratch tree, so it uses only shell builtins and
// absolute paths.
#pragma once

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "walk/testing/tree.h"

namespace halvora::devtools::testing {

// For a command line (the arguments joined by spaces): what goes to
// standard output and error, the exit status, or a long sleep instead.
struct Answer {
  std::string args;
  std::string out;
  std::string err;
  int code = 0;
  bool hang = false;
};

inline std::string shQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Writes the script at path. Every run appends its arguments to log, one a
// line, then "--"; extra_log lines (such as "DEVELOPER_DIR=$DEVELOPER_DIR")
// are written after the arguments. A hanging answer first starts a
// background sleep whose pid goes to path + ".pid", so a test can see that
// the whole process group went.
inline std::string WriteFakeTool(const std::string& path, const std::string& log, const std::vector<Answer>& answers,
                                 const std::vector<std::string>& extra_log = {}) {
  std::ostringstream s;
  s << "#!/bin/sh\n";
  s << "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done;";
  for (const auto& e : extra_log) s << " printf '%s\\n' \"" << e << "\";";
  s << " printf -- '--\\n'; } >> " << shQuote(log) << "\n";
  s << "case \"$*\" in\n";
  for (const auto& a : answers) {
    s << "  " << shQuote(a.args) << ")\n";
    if (a.hang) {
      s << "    printf '%s' " << shQuote(a.out) << "\n";
      s << "    /bin/sleep 600 & printf '%s\\n' \"$!\" > " << shQuote(path + ".pid") << "\n";
      s << "    exec /bin/sleep 600;;\n";
      continue;
    }
    s << "    printf '%s' " << shQuote(a.out) << "\n";
    s << "    printf '%s' " << shQuote(a.err) << " >&2\n";
    s << "    exit " << a.code << ";;\n";
  }
  s << "esac\n";
  s << "printf 'fake: unexpected %s\\n' \"$*\" >&2\nexit 99\n";
  return walk::testing::File(path, s.str(), 0755);
}

// The logged runs, each a list of lines.
inline std::vector<std::vector<std::string>> ReadRuns(const std::string& log) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> cur;
  while (std::getline(in, line)) {
    if (line == "--") {
      runs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return runs;
}

// Whether the process is gone (or only a zombie waiting to be reaped).
inline bool ProcessGone(pid_t pid) {
  // A process that ends between the open and the read fails the read (ESRCH).
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string& text = *stat;
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

}  // namespace halvora::devtools::testing
