// Files answered with their modification time and conditional requests.
#include "server/http/file_answer.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>

#include <httplib.h>

#include "base/files.h"

namespace halvora::server {
namespace {

// gmtime_r fills the local tm rather than shared static storage, so concurrent workers can format
// dates at once.
std::string HTTPDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  // The whole header must match the format; trailing text or a different date form yields nullopt
  // and the request is answered in full.
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the parsed fields as UTC, matching the GMT that HTTPDate writes.
  return ::timegm(&tm);
}

}  // namespace

bool serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const std::string& contentType) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const time_t mtime = st.st_mtim.tv_sec;
  if (req.has_header("If-Modified-Since")) {
    // Only whole seconds are compared, so a file changed at 10:00:00.7 with If-Modified-Since
    // 10:00:00 still gets 304.
    if (auto since = ParseHTTPDate(req.get_header_value("If-Modified-Since")); since && mtime <= *since) {
      res.status = 304;
      res.set_header("Last-Modified", HTTPDate(mtime));
      return true;
    }
  }
  auto data = base::ReadFile(path);
  // A file that passed stat but cannot be read returns false with no status or headers set.
  if (!data) return false;
  res.status = 200;
  res.set_header("Last-Modified", HTTPDate(mtime));
  res.set_content(std::move(*data), contentType);
  return true;
}

}  // namespace halvora::server
