// The frames of the live event stream at /api/events. Each is a text block
// ending in a blank line; none carries an event name, id or retry field, so
// the browser's EventSource delivers them all as plain messages.
#pragma once

#include <string>
#include <string_view>

#include "events/bus.h"

namespace halvora::server {

// First on every stream, always this exact text.
inline constexpr std::string_view kGreetingFrame =
    "data: {\"type\":\"connected\",\"message\":\"Live stream connected\"}\n\n";
// Keeps proxies and the browser from closing a quiet stream.
inline constexpr std::string_view kPingFrame = ": ping\n\n";

// "data: " + the event's JSON + "\n\n".
std::string EventFrame(const events::Event& e);

}  // namespace halvora::server
