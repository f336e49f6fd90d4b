// Lenient readers of Google's JSON fields and a strict RFC 3339 reader, so a
// malformed answer degrades to "missing" instead of throwing.
#include "gdrive/google_json.h"

#include <cctype>
#include <charconv>
#include <ctime>

namespace halvora::gdrive {

// Returns "" when j is not an object, the key is missing or its value is not a string; numbers and
// booleans are never turned into text.
std::string JSONText(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<int64_t> JSONInt64(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // Accepts three forms: a JSON integer as is, a JSON float truncated toward zero (3.9 gives 3),
  // or a decimal string such as "1234".
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (!it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars skips no whitespace and takes no leading "+", so " 12", "+5", "12a" and an
  // out-of-range "99999999999999999999" all give nullopt, as does "".
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Only a real JSON true counts; the string "true" or the number 1 give false.
bool JSONBool(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// Reads exactly n ASCII digits starting at pos; on failure *out is left untouched. Example:
// Digits("2024-", 0, 4) gives 2024.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The shortest accepted text is "YYYY-MM-DDTHH:MM:SSZ", 20 characters, so the size check makes
  // every index up to 19 valid. Digits checks its own bounds.
  if (!Digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &M) || s[7] != '-' ||
      !Digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &m) || s[16] != ':' || !Digits(s, 17, 2, &sec))
    return std::nullopt;
  // A second of 60 is allowed for a leap second; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 1e8 ns: ".5" gives 500000000 and ".123" gives 123000000.
    // After nine digits the scale reaches 0, so further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digit after it is rejected.
    if (pos == start) return std::nullopt;
  }
  // A zone ("Z" or an offset) is required, so a bare local time is never accepted.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // Only the "+HH:MM" form is accepted. The pos + 3 check keeps s[pos + 3] in range when the
    // text ends early.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om))
      return std::nullopt;
    // "+02:00" gives 7200 seconds. Subtracting it below turns 12:00+02:00 into 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, unlike mktime, so the host's time zone never enters.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero. The correction below floors instead: ns = -1 gives secs -1 and
  // frac 999999999, i.e. 1969-12-31T23:59:59.999999999Z.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z";
  return out;
}

}  // namespace halvora::gdrive
