// Whether the daemon still answers, heard on its event stream: the stream
// carries a heartbeat, so a daemon stopped with its socket still open (a
// hung or suspended process) falls silent here, where a status request
// would simply wait. A thread of its own keeps one stream open, reports
// each opening as alive and each end (refused, cut off, or silent for a
// few heartbeats) as lost, and tries again a few seconds later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvora::app {

class LivenessWatch {
 public:
  // report runs on the watch's thread.
  LivenessWatch(std::string eventsURL, std::function<void(bool alive)> report,
                std::chrono::milliseconds retry = std::chrono::seconds(3));
  ~LivenessWatch();
  LivenessWatch(const LivenessWatch&) = delete;
  LivenessWatch& operator=(const LivenessWatch&) = delete;

 private:
  void Run();
  // One stream, open until it ends or the watch stops.
  void Listen();

  std::string url_;
  std::function<void(bool)> report_;
  std::chrono::milliseconds retry_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace halvora::app
