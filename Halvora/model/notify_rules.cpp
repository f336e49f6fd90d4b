#include "Halvora/model/notify_rules.h"

namespace halvora::app {
namespace {

using nlohmann::json;

constexpr double kAnyGap = 21600;       // 6 hours between any two
constexpr double kLowGap = 86400;       // low space once a day
constexpr double kRepeatGap = 259200;   // filling up, or the same item, every 3 days
constexpr int64_t kLargeItem = 1073741824;

double TimeOf(const json& saved, const char* key) {
  auto it = saved.find(key);
  if (it == saved.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

NotifyDecision NotifyIfUseful(const RecSnapshot& s, const json& saved_in, double now, const std::string& disk) {
  NotifyDecision d;
  const json saved = saved_in.is_object() ? saved_in : json::object();
  if (auto it = saved.find(kNotifyKey); it != saved.end() && it->is_boolean() && !it->get<bool>()) return d;
  if (now - TimeOf(saved, "lastNotification") <= kAnyGap) return d;

  if (s.LowOnSpace() && now - TimeOf(saved, "lastLowDisk") > kLowGap) {
    Notification n{disk + " is running low on space", FormatBytes(s.free_bytes) + " left.", std::nullopt};
    if (!s.items.empty()) {
      const auto& t = s.items.front();
      n.body += " " + t.title + " to get back " + FormatBytes(t.bytes) + ".";
      n.tab = t.tab;
    }
    d.post = std::move(n);
    d.save.emplace_back("lastLowDisk", now);
  } else if (s.forecast && s.forecast->Warning() && now - TimeOf(saved, "lastForecast") > kRepeatGap) {
    d.post = Notification{disk + " is filling up",
                          s.forecast->Text() + ", losing about " + FormatBytes(s.forecast->per_day) +
                              " a day. See what\u2019s using the space.",
                          std::string("space")};
    d.save.emplace_back("lastForecast", now);
  } else {
    json recs = json::object();
    if (auto it = saved.find("notifiedRecs"); it != saved.end() && it->is_object()) recs = *it;
    for (const auto& r : s.items) {
      if (r.bytes < kLargeItem) continue;
      auto e = recs.find(r.id);
      const bool due = e == recs.end() || !e->is_array() || e->size() != 2 || !(*e)[0].is_number() ||
                       !(*e)[1].is_number() || now - (*e)[0].get<double>() >= kRepeatGap ||
                       static_cast<double>(r.bytes) > 1.5 * (*e)[1].get<double>();
      if (!due) continue;
      d.post = Notification{"You can free " + FormatBytes(r.bytes), r.title + ": " + r.body, r.tab};
      recs[r.id] = json::array({now, static_cast<double>(r.bytes)});
      d.save.emplace_back("notifiedRecs", std::move(recs));
      break;
    }
    if (!d.post) return d;
  }
  d.save.emplace_back("lastNotification", now);
  return d;
}

bool NotifyEnabled(const UserDefaults& defaults) { return defaults.Bool(kNotifyKey).value_or(true); }

std::optional<Notification> NotifyIfUseful(const RecSnapshot& s, UserDefaults& defaults, double now,
                                           const std::string& disk) {
  json saved = json::object();
  for (const char* key : {kNotifyKey, "lastNotification", "lastLowDisk", "lastForecast", "notifiedRecs"}) {
    auto v = defaults.Value(key);
    if (!v.is_null()) saved[key] = std::move(v);
  }
  auto d = NotifyIfUseful(s, saved, now, disk);
  for (auto& [key, value] : d.save) (void)defaults.Set(key, std::move(value));
  return std::move(d.post);
}

}  // namespace halvora::app
