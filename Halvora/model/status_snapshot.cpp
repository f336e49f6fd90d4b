/*
 * Decodes the daemon's recommendations reply into a RecSnapshot, all or nothing, and formats byte
 * counts. Small readers report a missing or mistyped value by returning false, and
 * DecodeRecSnapshot then gives up on the whole reply. The snapshot's methods derive the figures
 * and warnings. FormatBytes picks a unit, then FixedHalfUp rounds from the full decimal expansion.
 */
#include "Halvora/model/status_snapshot.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace halvora::app {
namespace {

using nlohmann::json;

// Reads fail by returning false; the caller gives up on the whole reply.
bool ReadInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  // The JSON library stores a non-negative integer as unsigned, so byte counts usually take the
  // second branch. Floats, booleans and strings fail, and an unsigned value above the int64
  // maximum fails rather than wrapping.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool ReadOptionalInt(const json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  // Missing and null both mean no value; a present value of another type still fails.
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return true;
  }
  int64_t v = 0;
  if (!ReadInt(obj, key, v)) return false;
  out = v;
  return true;
}

bool ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool DecodeForecast(const json& j, Forecast& f) {
  if (!j.is_object() || !ReadString(j, "status", f.status) || !ReadInt(j, "per_day", f.per_day)) return false;
  auto it = j.find("days_left");
  // days_left accepts any JSON number, while per_day must be an integer.
  if (it == j.end() || !it->is_number()) return false;
  f.days_left = it->get<double>();
  return true;
}

bool DecodeItem(const json& j, Recommendation& r) {
  return j.is_object() && ReadString(j, "id", r.id) && ReadString(j, "title", r.title) &&
         ReadString(j, "body", r.body) && ReadInt(j, "bytes", r.bytes) && ReadString(j, "tab", r.tab);
}

// Rounds the exact decimal value of v to `decimals` places, halves up.
// printf alone would round an exact half to even ("1.2" for 1.25) where the
// web app writes "1.3".
std::string FixedHalfUp(double v, int decimals) {
  // Every double below 2^53 has an exact expansion within 60 places, so the
  // digit after the kept ones decides the rounding on its own.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.60f", v);
  std::string s(buf);
  const auto dot = s.find('.');
  const size_t keep = dot + (decimals > 0 ? 1 + decimals : 0);  // end of the kept text
  // With decimals 0, the dot itself is cut and the digit after it decides. For example, 1.25 to
  // one place keeps "1.2", sees '5' and gives "1.3".
  const char next = s[decimals > 0 ? keep : dot + 1];
  std::string out = s.substr(0, keep);
  if (next >= '5') {
    // The carry moves leftward and skips the dot. For example, 9.96 to one place keeps "9.9", both
    // nines become 0 and a 1 is prepended, giving "10.0".
    int i = static_cast<int>(out.size()) - 1;
    for (; i >= 0; --i) {
      if (out[i] == '.') continue;
      if (out[i] == '9') {
        out[i] = '0';
        continue;
      }
      ++out[i];
      break;
    }
    if (i < 0) out.insert(out.begin(), '1');
  }
  return out;
}

}  // namespace

bool Forecast::Warning() const { return status == "filling" && days_left <= 14; }

std::string Forecast::Text() const {
  const double n = std::round(days_left);  // halves away from zero
  // Rounding comes first: 1.4 days gives the within-a-day text, and 1.5 becomes 2 days.
  if (n <= 1) return "At this rate, full within a day";
  return "At this rate, full in about " + std::to_string(static_cast<long long>(n)) + " days";
}

double RecSnapshot::FreeFraction() const {
  if (total_bytes <= 0) return 1;
  return static_cast<double>(free_bytes) / static_cast<double>(total_bytes);
}

int64_t RecSnapshot::Reclaimable() const {
  int64_t sum = 0;
  for (const auto& r : items) sum += r.bytes;
  return sum;
}

// A zero cloud total counts as no cloud; the combined figures add a missing cloud value as 0.
bool RecSnapshot::HasCloud() const { return cloud_total_bytes && *cloud_total_bytes > 0; }
int64_t RecSnapshot::CombinedFree() const { return free_bytes + cloud_free_bytes.value_or(0); }
int64_t RecSnapshot::CombinedTotal() const { return total_bytes + cloud_total_bytes.value_or(0); }
std::string RecSnapshot::CloudName() const { return cloud_name.empty() ? "the cloud" : cloud_name; }
bool RecSnapshot::LowOnSpace() const { return total_bytes > 0 && FreeFraction() < 0.1; }
bool RecSnapshot::Warning() const { return LowOnSpace() || (forecast && forecast->Warning()); }

std::optional<RecSnapshot> DecodeRecSnapshot(std::string_view text) {
  // Parsing without exceptions marks malformed text as discarded, so it returns nothing instead of
  // throwing.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  RecSnapshot s;
  // A missing or null forecast leaves none, but one that fails to decode fails the whole reply.
  if (auto it = doc.find("forecast"); it != doc.end() && !it->is_null()) {
    Forecast f;
    if (!DecodeForecast(*it, f)) return std::nullopt;
    s.forecast = std::move(f);
  }
  if (!ReadInt(doc, "free_bytes", s.free_bytes) || !ReadInt(doc, "total_bytes", s.total_bytes) ||
      !ReadInt(doc, "freed_total", s.freed_total) || !ReadOptionalInt(doc, "cloud_total_bytes", s.cloud_total_bytes) ||
      !ReadOptionalInt(doc, "cloud_free_bytes", s.cloud_free_bytes)) {
    return std::nullopt;
  }
  // cloud_name alone is soft: if it is absent or not a string, it stays empty and the reply still
  // counts.
  if (auto name = doc.find("cloud_name"); name != doc.end() && name->is_string()) s.cloud_name = name->get<std::string>();
  auto scanning = doc.find("scanning");
  if (scanning == doc.end() || !scanning->is_boolean()) return std::nullopt;
  s.scanning = scanning->get<bool>();
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  for (const auto& j : *items) {
    Recommendation r;
    if (!DecodeItem(j, r)) return std::nullopt;
    s.items.push_back(std::move(r));
  }
  return s;
}

std::string FormatBytes(int64_t b) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // Zero and negative counts print "0 B", which also keeps them away from the logarithm below.
  if (b < 1) return "0 B";
  const double d = static_cast<double>(b);
  const int e = static_cast<int>(std::floor(std::log(d) / 6.931471805599453));
  const int u = std::min(e, 4);
  const double v = d / std::pow(1024.0, u);
  // Plain bytes and values of 100 or more get no decimal, so 500 GiB prints "500 GB" and 40 GiB
  // "40.0 GB".
  const bool whole = v >= 100 || e == 0;
  return FixedHalfUp(v, whole ? 0 : 1) + " " + kUnits[u];
}

}  // namespace halvora::app
