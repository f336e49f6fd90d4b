/*
 * Every read and every write go through Load, which parses the whole file afresh. If the file is
 * missing, unreadable, not JSON or not an object, Load gives an empty object. The typed getters
 * return nothing when the stored value has another JSON type. Set holds the mutex across load,
 * change and write, so two sets in one process never lose each other's key.
 */
#include "Halvora/model/user_defaults.h"

#include "base/files.h"

namespace halvora::app {

nlohmann::json UserDefaults::Load() const {
  auto text = base::ReadFile(path_);
  if (!text) return nlohmann::json::object();
  // The false argument makes a parse error return a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  return doc;
}

nlohmann::json UserDefaults::Value(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto doc = Load();
  auto it = doc.find(key);
  return it == doc.end() ? nlohmann::json() : *it;
}

std::optional<double> UserDefaults::Double(const std::string& key) const {
  auto v = Value(key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::string> UserDefaults::String(const std::string& key) const {
  auto v = Value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> UserDefaults::Bool(const std::string& key) const {
  auto v = Value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

base::Status UserDefaults::Set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  auto doc = Load();
  doc[key] = std::move(value);
  const auto slash = path_.rfind('/');
  // slash > 0 skips a path directly under the root, which has no folder to make.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = base::MakeDirs(path_.substr(0, slash), 0700); !s) return s;
  }
  return base::WriteFileAtomic(path_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                               0600);
}

}  // namespace halvora::app
