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

std::vector<Status> Provider::DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs) {
  std::vector<Status> out;
  out.reserve(fileIDs.size());
  for (const auto& id : fileIDs) {
    if (ctx.Done()) {
      out.push_back(base::Fail("context canceled", base::ErrorKind::kCancelled));
      continue;
    }
    out.push_back(DeleteFile(ctx, id));
  }
  return out;
}

}  // namespace halvora::gdrive
