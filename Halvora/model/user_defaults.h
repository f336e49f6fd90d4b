// The app's own preferences ("daemonMTime", "theme", …): one JSON object in
// one file, read afresh on every get so the daemon-start task and the window
// never see different values, and replaced atomically on every set. A value
// of another type than the caller expects reads as absent, so a hand-edited
// or older file can never make the app misbehave, only forget.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace halvora::app {

class UserDefaults {
 public:
  explicit UserDefaults(std::string path) : path_(std::move(path)) {}

  std::optional<double> Double(const std::string& key) const;
  std::optional<std::string> String(const std::string& key) const;
  std::optional<bool> Bool(const std::string& key) const;
  // The raw value, for keys holding lists or objects; null when absent.
  nlohmann::json Value(const std::string& key) const;

  // Writes the whole file again with key set (folder 0700, file 0600). A
  // file that does not parse is replaced by one holding just this key.
  base::Status Set(const std::string& key, nlohmann::json value);

  const std::string& path() const { return path_; }

 private:
  nlohmann::json Load() const;
  std::string path_;
  mutable std::mutex mu_;
};

}  // namespace halvora::app
