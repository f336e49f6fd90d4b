// A mutual-exclusion lock per text key, made when first wanted and freed
// when its last user lets go, so keys that come and go (cloud file ids) do
// not pile up in memory.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace halvora::vfs {

class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex* km, std::string key) : km_(km), key_(std::move(key)) { km_->Lock(key_); }
    ~Guard() { km_->Unlock(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex* km_;
    std::string key_;
  };

  void Lock(const std::string& key) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    ++e.users;
    cv_.wait(lock, [&] { return !e.held; });
    e.held = true;
  }
  void Unlock(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
    cv_.notify_all();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    bool held = false;
    int users = 0;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;  // references stay valid across rehashing
};

}  // namespace halvora::vfs
