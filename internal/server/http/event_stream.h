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
// The heartbeat: keeps proxies from closing a quiet stream, and tells the
// client the daemon still answers. Its period in milliseconds is the
// answer's kPingHeader, so a client knows how long a silence may last.
inline constexpr std::string_view kPingFrame = ": ping\n\n";
inline constexpr char kPingHeader[] = "X-Halvora-Ping-Ms";

// "data: " + the event's JSON + "\n\n".
std::string EventFrame(const events::Event& e);

}  // namespace halvora::server
