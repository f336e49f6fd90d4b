/*
 * Turns what the setup window learns (a probe answer, a status body, the reply to its own mount
 * request) into the window's three rows and its buttons. ApplyProbe touches only the service row,
 * while ApplyStatus sets the driver row and the two flags. BeginMount and FinishMount bracket the
 * app's own mount request, and while the driver row is working ApplyStatus leaves it alone. The
 * JSON readers treat a missing key or a value of the wrong type as false or empty.
 */
#include "Halvora/model/setup_steps.h"

namespace halvora::app {
namespace {

// True only for a boolean that is present and true; a string "true" or the number 1 reads as
// false.
bool BoolAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string TextAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a static empty object when mount is missing or is not an object, so callers can look
// keys up without checking, and the returned reference stays valid after the call.
const nlohmann::json& MountOf(const nlohmann::json& status) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto it = status.find("mount");
  return it != status.end() && it->is_object() ? *it : kEmpty;
}

}  // namespace

std::optional<nlohmann::json> StatusObject(const std::string& body) {
  // With exceptions off, bad input parses to a discarded value, which is not an object; arrays,
  // strings and null are refused the same way.
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

void ApplyProbe(SetupState& s, bool up) {
  if (up) {
    s.service = StepState::Done();
  } else if (s.service.kind != StepState::Kind::kWorking) {
    s.service = StepState::Working(kStartingStep);
  }
}

void ApplyStatus(SetupState& s, const std::optional<nlohmann::json>& status) {
  if (!status) return;
  const auto& mount = MountOf(*status);
  s.mounted = BoolAt(mount, "mounted");
  s.cloudConnected = BoolAt(*status, "gdrive_connected");
  const std::string lastError = TextAt(mount, "last_error");
  // The order matters: mounted beats mounting, which beats the app's own request, which beats the
  // daemon's error. So a status with mounted true and last_error set still gives Done.
  if (s.mounted) {
    s.driver = StepState::Done();
  } else if (BoolAt(mount, "mounting")) {
    s.driver = StepState::Working(kMountingStep);
  } else if (s.driver.kind == StepState::Kind::kWorking) {
    // The app's own mount request is still out.
  } else if (!lastError.empty()) {
    s.driver = StepState::Failed(lastError);
  } else if (s.driver.kind != StepState::Kind::kFailed) {
    s.driver = StepState::Waiting();
  }
}

StepState ServiceStep(const ServiceState& s) {
  switch (s.phase) {
    case ServiceState::Phase::kRunning:
      return StepState::Done();
    case ServiceState::Phase::kStarting:
      return StepState::Working(kStartingStep);
    case ServiceState::Phase::kUnreachable:
      return StepState::Working(kUnreachableShort + std::string(" \u2014 retrying\u2026"));
    case ServiceState::Phase::kFailed:
      return StepState::Failed(s.reason.empty() ? std::string(kNotStartedShort)
                                                : std::string(kNotStartedShort) + ": " + s.reason);
  }
  // Reached only when phase holds a value outside the enum.
  return StepState::Waiting();
}

void BeginMount(SetupState& s) { s.driver = StepState::Working(kMountingStep); }

void FinishMount(SetupState& s, const std::string& replyBody, const std::optional<nlohmann::json>& status) {
  // A status that says mounted wins over any reply, even an error or a time-out.
  if (status && BoolAt(MountOf(*status), "mounted")) {
    s.mounted = true;
    s.driver = StepState::Done();
    return;
  }
  // The fallback text is kept unless the reply is a JSON object whose error is a string; an empty
  // body from a time-out parses to a discarded value and keeps the fallback.
  std::string reason = kMountFailed;
  auto reply = nlohmann::json::parse(replyBody, nullptr, false);
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) reason = it->get<std::string>();
  }
  s.driver = StepState::Failed(reason);
}

DriverButton DriverButtonFor(const SetupState& s) {
  switch (s.driver.kind) {
    case StepState::Kind::kWaiting: return DriverButton::kMount;
    case StepState::Kind::kFailed: return DriverButton::kTryAgain;
    default: return DriverButton::kNone;
  }
}

bool DriverButtonEnabled(const SetupState& s) {
  // Try Again is enabled whatever the service row shows, Mount waits for the service row to be
  // Done, and no button means not enabled.
  if (DriverButtonFor(s) == DriverButton::kMount) return s.service.kind == StepState::Kind::kDone;
  return DriverButtonFor(s) == DriverButton::kTryAgain;
}

FooterButton FooterFor(const SetupState& s) {
  // Until the drive is mounted the footer only offers to skip, and Escape presses it.
  if (s.driver.kind == StepState::Kind::kDone) {
    if (s.cloudConnected) return {"Done", false, true};
    return {"Connect Google Drive", true, true};
  }
  return {"Skip for Now", false, false};
}

std::string DriverDetail(bool mounted) {
  return mounted ? "Mounted at ~/Halvora." : "Shows your computer and Google Drive as one drive. Built in, nothing to install.";
}

std::string CloudDetail(bool connected) {
  return connected ? "Connected." : "Sign in to use your Google Drive storage. You can do this next.";
}

StepState CloudStep(bool connected) { return connected ? StepState::Done() : StepState::Waiting(); }

}  // namespace halvora::app
