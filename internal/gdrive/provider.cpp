/*
 * Shared pieces for every provider: the JSON form of a quota, a short decimal size for messages,
 * and a one-by-one DeleteFiles that any provider without its own batched delete inherits.
 */
#include "gdrive/provider.h"

#include <cstdio>
#include <iterator>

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

std::string ShortBytes(int64_t n) {
  // Decimal steps of 1000: 4,400,000,000,000 is divided four times to 4.4 and printed "4.4 TB".
  // Anything below 1000, negative included, stays in bytes, and "EB" is the last unit however
  // large n is.
  static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(units)) v /= 1000, ++u;
  char buf[32];
  if (u == 0) {
    // Below 1000 the exact integer is printed, so 812 reads "812 bytes" and not "812.0 bytes".
    std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

std::vector<Status> Provider::DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs) {
  std::vector<Status> out;
  out.reserve(fileIDs.size());
  for (const auto& id : fileIDs) {
    // Once the context is done, every remaining id still gets its own kCancelled answer, so the
    // result stays one answer per id, in order.
    if (ctx.Done()) {
      out.push_back(base::Fail("context canceled", base::ErrorKind::kCancelled));
      continue;
    }
    out.push_back(DeleteFile(ctx, id));
  }
  return out;
}

}  // namespace halvora::gdrive
