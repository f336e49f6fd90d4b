// Size texts as docker prints them: decimal units from its summary tables,
// binary ones from some engines and older clients.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "devtools/docker.h"
#include "devtools/shared.h"

namespace halvora::devtools {

namespace {

int64_t unitFactor(std::string_view unit) {
  struct Unit {
    std::string_view name;
    int64_t factor;
  };
  static constexpr Unit kUnits[] = {
      {"B", 1},
      {"kB", 1000},
      {"KB", 1000},
      {"MB", 1000 * 1000},
      {"GB", 1000LL * 1000 * 1000},
      {"TB", 1000LL * 1000 * 1000 * 1000},
      {"PB", 1000LL * 1000 * 1000 * 1000 * 1000},
      {"KiB", 1LL << 10},
      {"MiB", 1LL << 20},
      {"GiB", 1LL << 30},
      {"TiB", 1LL << 40},
      {"PiB", 1LL << 50},
  };
  for (const auto& u : kUnits)
    if (u.name == unit) return u.factor;
  return 1;
}

// A plain decimal fraction ("12", "1.5", ".5"); anything else reads 0, as
// "1.2.3" would.
double readDecimal(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

int64_t parseDockerSize(std::string_view text) {
  static const RE2 kSize(R"(^([0-9.]+)\s*([kKMGTP]?i?B))");
  std::string number, unit;
  if (!RE2::PartialMatch(trimSpace(text), kSize, &number, &unit)) return 0;
  // Rounded, not truncated: 8.2 * 1e6 is 8199999.999... in binary.
  double bytes = std::round(readDecimal(number) * static_cast<double>(unitFactor(unit)));
  if (bytes >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

}  // namespace halvora::devtools
