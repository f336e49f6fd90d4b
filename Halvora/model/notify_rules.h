// Whether a fresh snapshot is worth a notification: low space (once a day),
// a disk filling up (every 3 days) or a large clean-up (again only after 3
// days or once it grew by half), never more than one every 6 hours. Pure:
// the saved state comes in and the values to save go out, and the clock is
// the caller's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Halvora/model/status_snapshot.h"
#include "Halvora/model/user_defaults.h"

namespace halvora::app {

inline constexpr char kNotifyKey[] = "notifyRecommendations";

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> tab;  // the dashboard page a click opens
};

struct NotifyDecision {
  std::optional<Notification> post;
  // Defaults keys and values to store; empty when nothing is posted.
  std::vector<std::pair<std::string, nlohmann::json>> save;
};

// saved: the stored values of "notifyRecommendations", "lastNotification",
// "lastLowDisk", "lastForecast" and "notifiedRecs" (any other keys are
// ignored); a value of another type reads as absent. now: seconds since 1970.
// disk: the name the texts use for this computer's disk (macos::Words().disk).
NotifyDecision NotifyIfUseful(const RecSnapshot& s, const nlohmann::json& saved, double now, const std::string& disk);

// The switch: on unless a Boolean false is stored.
bool NotifyEnabled(const UserDefaults& defaults);

// Reads the saved state from the defaults file, decides, and stores what the
// decision says. Returns the notification to post.
std::optional<Notification> NotifyIfUseful(const RecSnapshot& s, UserDefaults& defaults, double now,
                                           const std::string& disk);

}  // namespace halvora::app
