// Property-list fixtures for tests, written by Python's plistlib so that the
// reader under test is checked against an independent writer, and that
// writer's own reading of a file as JSON to cross-check against. Each call
// is one interpreter run, so a test writes its fixtures in one batch.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace halvora::plist::testing {

enum class Format { kXml, kBinary };

struct Fixture {
  std::string path;
  Format format = Format::kXml;
  // A Python expression: "{'Label': 'a', 'RunAtLoad': True}"; datetime, nan
  // and inf are in scope.
  std::string value;
};

// Writes every fixture, creating the folders above each.
base::Status WritePlists(const std::vector<Fixture>& fixtures);
inline base::Status WritePlist(const std::string& path, Format format, const std::string& value) {
  return WritePlists({{path, format, value}});
}

// plistlib's reading of each file as compact JSON with every number a
// float, or "REFUSED" for a document that has no JSON form.
base::Result<std::vector<std::string>> PythonJson(const std::vector<std::string>& paths);

}  // namespace halvora::plist::testing
