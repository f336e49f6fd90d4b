// A mutual-exclusion lock per key, made when first wanted and freed when its
// last user lets go, so keys that come and go (inodes, cloud file ids) do
// not pile up in memory: the map holds only keys someone holds or waits for.
//
// Unlike std::mutex, a key may be unlocked by another thread than the one
// that locked it (a pass that hands its file to a worker), and unlocking a
// key nobody holds is ignored.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace halvora::base {

template <class Key>
class BasicKeyedMutex {
 public:
  class Guard {
   public:
    Guard(BasicKeyedMutex* km, Key key) : km_(km), key_(std::move(key)) { km_->Lock(key_); }
    ~Guard() { km_->Unlock(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BasicKeyedMutex* km_;
    Key key_;
  };

  void Lock(const Key& key) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];  // references stay valid across rehashing
    ++e.users;
    if (e.held) {
      ++e.waiting;
      e.cv.wait(lock, [&] { return !e.held; });
      --e.waiting;
    }
    e.held = true;
  }

  // Takes the key's lock only if nobody holds or waits for it.
  bool TryLock(const Key& key) {
    std::lock_guard lock(mu_);
    auto [it, made] = entries_.try_emplace(key);
    if (!made) return false;  // an entry exists only while someone holds the key
    it->second.held = true;
    it->second.users = 1;
    return true;
  }

  void Unlock(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.held) return;
    it->second.held = false;
    if (--it->second.users == 0) {
      entries_.erase(it);
      return;
    }
    // Only this key's waiters wake: with thousands of keys in use a shared
    // wake-up would stampede every waiter on every unlock.
    if (it->second.waiting > 0) it->second.cv.notify_one();
  }

  // Callers waiting for the key's lock (for tests that must know one is).
  int Waiting(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.waiting;
  }

  // Keys held or waited for.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::condition_variable cv;
    bool held = false;
    int users = 0;    // the holder and everyone waiting
    int waiting = 0;  // waiting only
  };
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry> entries_;
};

using KeyedMutex = BasicKeyedMutex<std::string>;

}  // namespace halvora::base
