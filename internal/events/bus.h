// The in-process hub that fans each published event out to every current
// subscriber. Publishing never blocks: a subscriber whose 64-event queue is
// full simply misses the event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/channel.h"

namespace halvora::events {

struct Event {
  std::string Type;
  std::string Path;
  std::string Message;
  int Progress = 0;
  int64_t Bytes = 0;
  int64_t Timestamp = 0;
  std::optional<nlohmann::ordered_json> Data;
};

// "type", "path" (when not empty), "message", "progress" (when not 0),
// "bytes" (when not 0), "timestamp", "data" (when present).
nlohmann::ordered_json ToJSON(const Event& e);

using Queue = base::Channel<Event>;
using Subscription = std::shared_ptr<Queue>;

inline constexpr size_t kQueueSize = 64;

class Bus {
 public:
  Subscription Subscribe();
  // Removes and closes the queue; a queue not in the set is ignored.
  void Unsubscribe(const Subscription& q);
  void Publish(Event e);
  size_t SubscriberCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<Subscription> subs_;
};

}  // namespace halvora::events
