// The setup window's three steps as plain state: what a probe, a status
// read and the app's own mount request do to them, and which footer button
// and row texts follow. The GTK window only draws this.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Halvora/model/service_state.h"

namespace halvora::app {

struct StepState {
  enum class Kind { kWorking, kFailed, kWaiting, kDone };
  Kind kind = Kind::kWaiting;
  std::string text;  // what is happening (working) or the reason (failed)

  static StepState Working(std::string t) { return {Kind::kWorking, std::move(t)}; }
  static StepState Failed(std::string t) { return {Kind::kFailed, std::move(t)}; }
  static StepState Waiting() { return {}; }
  static StepState Done() { return {Kind::kDone, {}}; }
  bool operator==(const StepState&) const = default;
};

inline constexpr char kStartingStep[] = "Starting\u2026";
inline constexpr char kMountingStep[] = "Mounting your drive\u2026";
inline constexpr char kMountFailed[] = "The drive didn\u2019t mount.";

// The daemon's /api/mount may first wait for a mount already in progress and
// then for the mount program, so the app waits longer than both together.
inline constexpr std::chrono::seconds kMountRequestTimeout{70};
inline constexpr std::chrono::seconds kRefreshInterval{2};

struct SetupState {
  StepState service;
  StepState driver;
  bool mounted = false;
  bool cloudConnected = false;
};

// A status body read as the window reads it: a JSON object, else nothing.
std::optional<nlohmann::json> StatusObject(const std::string& body);

// The probe's answer. Down: the service shows "Starting…" (an earlier
// working text stays) and nothing else changes. Up: the service is done.
void ApplyProbe(SetupState& s, bool up);

// A status read after a successful probe; nothing (unreadable) changes
// nothing. A failure the user was shown stays until the status says the
// drive is mounted or mounting, or names a newer error: a status with no
// error does not mean the mount worked.
void ApplyStatus(SetupState& s, const std::optional<nlohmann::json>& status);

// The service row as every window shows the service: done while it runs,
// "Starting…" while it starts, working again while it cannot be reached,
// failed with the daemon's own reason after a failed start.
StepState ServiceStep(const ServiceState& s);

// The Mount or Try Again button was pressed.
void BeginMount(SetupState& s);

// The mount request ended (replyBody empty on a transport failure or
// time-out) and the status was read again.
void FinishMount(SetupState& s, const std::string& replyBody, const std::optional<nlohmann::json>& status);

// The driver row's button.
enum class DriverButton { kNone, kMount, kTryAgain };
DriverButton DriverButtonFor(const SetupState& s);
// Mount is usable only once the service answers.
bool DriverButtonEnabled(const SetupState& s);

struct FooterButton {
  std::string title;
  bool connectNow = false;  // the finish choice: open the dashboard's setup page
  bool isDefault = false;   // Return presses it; otherwise Escape does
};
FooterButton FooterFor(const SetupState& s);

// Texts that depend on the state; the others are fixed in the window.
std::string DriverDetail(bool mounted);
std::string CloudDetail(bool connected);
StepState CloudStep(bool connected);

inline constexpr char kSetupTitle[] = "Set up Halvora";
inline constexpr char kSetupSubtitle[] =
    "A few things so your computer can keep files in the cloud and show them in your file manager.";
inline constexpr char kServiceTitle[] = "Background service";
inline constexpr char kServiceDetail[] = "Keeps tiering and cleanup running, even when this window is closed.";
inline constexpr char kDriverTitle[] = "Drive";
inline constexpr char kCloudTitle[] = "Google Drive";
inline constexpr char kSetupFooterNote[] =
    "No drivers or security changes: Halvora serves the drive itself and mounts it with FUSE.";
inline constexpr int kSetupWidth = 520;
inline constexpr int kSetupHeight = 470;

}  // namespace halvora::app
