// The offload batch's record as the dashboard polls it, and the runner that
// keeps it: one batch at a time in the whole daemon, its record kept after
// it ends until the next one starts. Every change goes through the runner's
// mutex, which is never held while another lock is taken or the cloud is
// called; readers get copies.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/bus.h"

namespace halvora::server {

struct offloadJob {
  bool Active = false;
  int CurrentIndex = 0;  // 1-based
  int TotalFiles = 0;
  std::string FileName;
  std::string FilePath;
  int64_t FileBytes = 0;
  int FileProgress = 0;
  int64_t CompletedBytes = 0;
  int64_t TotalBytes = 0;
  int64_t SpeedBps = 0;
  int64_t EtaSeconds = 0;
  std::string StageMessage;
  int Offloaded = 0;
  std::vector<std::string> Errors;  // omitted when empty
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;  // omitted while 0
};

nlohmann::ordered_json ToJSON(const offloadJob& j);

class offloadRunner {
 public:
  offloadJob snapshot() const;
  void update(const std::function<void(offloadJob&)>& change);
  // Starts a fresh batch unless one is active; false when one is.
  bool tryStart(int targets, int64_t totalBytes, int64_t now);

  // The file in work, whose progress the mirror follows: the engine's
  // stage events name its Mac path, its upload events its drive path.
  void follow(const std::string& macPath, const std::string& drivePath);
  // Folds one bus event into the record when it is about the file in
  // work and the batch is active.
  void mirror(const events::Event& e);

 private:
  mutable std::mutex mu_;
  offloadJob job_;
  std::string followMac_;
  std::string followDrive_;
};

}  // namespace halvora::server
