// Every event the bus publishes during a test, collected on a thread of its
// own so a test can wait for one and count them afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "events/bus.h"

namespace halvora::server::testing {

class EventLog {
 public:
  explicit EventLog(std::shared_ptr<events::Bus> bus) : bus_(std::move(bus)), sub_(bus_->Subscribe()) {
    reader_ = std::jthread([this](std::stop_token stop) {
      while (auto e = sub_->Receive(stop)) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*e));
        cv_.notify_all();
      }
    });
  }
  ~EventLog() {
    reader_.request_stop();
    bus_->Unsubscribe(sub_);
  }

  std::vector<events::Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<events::Event> OfType(const std::string& type) const {
    std::vector<events::Event> out;
    for (auto& e : All())
      if (e.Type == type) out.push_back(e);
    return out;
  }
  // Waits for an event that pred accepts; false after timeout, which only
  // ends a hang (a busy machine is slow, not wrong).
  bool WaitFor(const std::function<bool(const events::Event&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  bool WaitForType(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    return WaitFor([&](const events::Event& e) { return e.Type == type; }, timeout);
  }

 private:
  std::shared_ptr<events::Bus> bus_;
  events::Subscription sub_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<events::Event> events_;
  std::jthread reader_;
};

}  // namespace halvora::server::testing
