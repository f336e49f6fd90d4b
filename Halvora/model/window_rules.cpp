/*
 * Maps theme and titlebar setting strings, and drag message bodies, to fixed choices, with any
 * unknown value falling to a default. LoadFailures counts failed loads against a restart budget.
 */
#include "Halvora/model/window_rules.h"

namespace halvora::app {

Appearance AppearanceFor(const std::string& theme) {
  if (theme == "dark") return Appearance::kDark;
  if (theme == "light") return Appearance::kLight;
  return Appearance::kSystem;
}

TitlebarAction TitlebarActionFor(const std::string& setting) {
  if (setting == "minimize") return TitlebarAction::kMinimize;
  if (setting == "none") return TitlebarAction::kNone;
  return TitlebarAction::kMaximize;
}

bool DragFromMessage(const nlohmann::json& body) { return body.is_boolean() && body.get<bool>(); }

LoadFailures::Step LoadFailures::OnFailure(bool cancelled) {
  if (cancelled) return Step::kIgnore;
  // The count grows only on a restart. After kMaxRestarts restarts, every further failure gives up
  // until OnLoaded or Reset clears it.
  if (restarts_ >= kMaxRestarts) return Step::kGiveUp;
  ++restarts_;
  return Step::kRestart;
}

}  // namespace halvora::app
