// Reading simctl's texts: its times, platform and runtime identifiers and
// version numbers.
#include <charconv>
#include <chrono>
#include <vector>

#include "devtools/xcode.h"

namespace halvora::devtools {

namespace {

// Exactly n digits at s[pos], as a number; -1 otherwise.
int digits(std::string_view s, size_t pos, size_t n) {
  // Checking the length first means s[i] is never read past the end, so a string that is too short
  // gives -1 rather than a partial number.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    // The callers here pass n of 2 or 4, so v stays below 10000 and cannot overflow.
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The whole view must parse as a signed 64-bit integer. Empty text, partly numeric text such as
// "x" or "1a", and out-of-range text all give 0, so versionLess reads "17.x" as "17.0".
int64_t wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Always returns at least one piece: "" gives {""}, "17." gives {"17", ""}, and two separators in
// a row give an empty piece between them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

}  // namespace

// Gives Unix seconds, or 0 when the text strays from the pattern in any way, so the epoch itself
// also gives 0. The local wall time is converted and the zone offset subtracted:
// "2024-01-15T12:22:33+02:00" is 1705321353 before the offset and 1705314153 after.
int64_t ts(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // All six digit reads succeeded, so s holds at least 19 characters and the separator indexes on
  // the next line stay in range.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return 0;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return 0;
  size_t pos = 19;
  // Fractional seconds must have at least one digit after the dot; they are then skipped and do
  // not change the result.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return 0;
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(std::min(pos, s.size()));
  // Only an upper-case "Z" counts; a lower-case "z" or a missing zone falls to the final else and
  // gives 0.
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return 0;
    // The sign applies to the whole offset, so "-05:00" gives -18000, and subtracting it below
    // adds five hours: 05:22:33 becomes 10:22:33 UTC.
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return 0;
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects impossible dates such as February 30. The time fields are checked by range, so a
  // leap second of 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return 0;
  // sys_days counts whole days from 1970-01-01; dates before it give a negative count.
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

// Matching is by case-sensitive substring, tried in this order, and the first hit wins. "xr"
// matches anywhere in the id, so the order of the tests decides ids that contain more than one
// part.
std::string platformName(std::string_view id) {
  auto has = [&](std::string_view part) { return id.find(part) != std::string_view::npos; };
  if (has("iphone") || has("iOS")) return "iOS";
  if (has("watch")) return "watchOS";
  if (has("appletv") || has("tvOS")) return "tvOS";
  if (has("xr") || has("vision")) return "visionOS";
  return "Simulator";
}

// Keeps only the text after the last dot. The part before its first dash is the name, and the
// rest, with dashes turned into dots, is the version: "SimRuntime.watchOS-10-2-1" gives "watchOS
// 10.2.1". With no dash, or a dash in first place, the piece comes back unchanged.
std::string runtimeLabel(std::string_view id) {
  auto dot = id.rfind('.');
  std::string_view last = dot == std::string_view::npos ? id : id.substr(dot + 1);
  auto dash = last.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::string(last);
  std::string rest(last.substr(dash + 1));
  for (char& c : rest)
    if (c == '-') c = '.';
  return std::string(last.substr(0, dash)) + " " + rest;
}

// Parts are compared as numbers, and the shorter list is padded with zeros. So "17.2" < "17.10"
// because 2 < 10, and "17.2" is not less than "17.2.0" because every part is equal.
bool versionLess(std::string_view a, std::string_view b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? wholeNumber(pa[i]) : 0;
    int64_t y = i < pb.size() ? wholeNumber(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace halvora::devtools
