#include "gdrive/provider.h"

namespace halvora::gdrive {

nlohmann::ordered_json ToJSON(const QuotaInfo& q) {
  nlohmann::ordered_json j;
  j["limit_bytes"] = q.LimitBytes;
  j["used_bytes"] = q.UsedBytes;
  j["free_bytes"] = q.FreeBytes;
  j["user_email"] = q.UserEmail;
  j["provider"] = q.Provider;
  return j;
}

std::shared_ptr<Provider> ActiveProvider(std::string_view providerMode, const std::shared_ptr<Provider>& google,
                                         const std::shared_ptr<Provider>& simulated) {
  if (providerMode == "gdrive" && google && google->IsAuthenticated()) return google;
  return simulated;
}

}  // namespace halvora::gdrive
