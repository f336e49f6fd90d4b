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

}  // namespace halvora::gdrive
