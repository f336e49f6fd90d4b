// A small bounded queue with close semantics, the stand-in for a buffered
// channel: the event bus gives each subscriber one, and the background loops
// use one-slot instances as wake-up triggers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace halvora::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Offers a value without waiting; false when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when the channel is or becomes closed, or stop is requested.
  bool Send(T value, std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { std::lock_guard l(mu_); cv_.notify_all(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || stop.stop_requested(); });
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Empty once the channel is closed and drained, or when
  // stop is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { std::lock_guard l(mu_); cv_.notify_all(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || stop.stop_requested(); });
    return PopLocked(lock);
  }

  // As Receive, giving up after timeout.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { std::lock_guard l(mu_); cv_.notify_all(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_ || stop.stop_requested(); });
    return PopLocked(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // After Close no value is accepted; values already queued can still be read.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True when closed and nothing is left to read.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A one-slot wake-up: Notify never blocks and coalesces while one is pending.
template <class T = bool>
using Trigger = Channel<T>;

}  // namespace halvora::base
