/*
 * Bus keeps its subscriber queues in a set guarded by a shared mutex. Subscribe and Unsubscribe
 * lock it exclusively, while Publish and SubscriberCount share it, so several publishers can run
 * at once. Publish dates the event and offers a copy to each queue with TrySend.
 */
#include "events/bus.h"

#include <ctime>
#include <mutex>

namespace halvora::events {

nlohmann::ordered_json ToJSON(const Event& e) {
  nlohmann::ordered_json j;
  j["type"] = e.Type;
  if (!e.Path.empty()) j["path"] = e.Path;
  j["message"] = e.Message;
  if (e.Progress != 0) j["progress"] = e.Progress;
  if (e.Bytes != 0) j["bytes"] = e.Bytes;
  j["timestamp"] = e.Timestamp;
  if (e.Data) j["data"] = *e.Data;
  return j;
}

Subscription Bus::Subscribe() {
  auto q = std::make_shared<Queue>(kQueueSize);
  std::unique_lock lock(mu_);
  subs_.insert(q);
  return q;
}

void Bus::Unsubscribe(const Subscription& q) {
  std::unique_lock lock(mu_);
  if (subs_.erase(q) > 0) q->Close();
}

void Bus::Publish(Event e) {
  // A Timestamp of 0 means unset. The event is taken by value, so only the published copy is
  // stamped and the caller's own event keeps 0.
  if (e.Timestamp == 0) e.Timestamp = static_cast<int64_t>(std::time(nullptr));
  std::shared_lock lock(mu_);
  for (const auto& q : subs_) q->TrySend(e);
}

size_t Bus::SubscriberCount() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

}  // namespace halvora::events
