#include "Halvora/model/service_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace halvora::app {
namespace {

// "2006/01/02 15:04:05 ": the logger's prefix on every line.
std::string_view WithoutTimestamp(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void SharedServiceState::Set(ServiceState s) {
  if (s == state_) return;
  state_ = std::move(s);
  // A copy: a listener may add another.
  const auto listeners = listeners_;
  for (const auto& l : listeners) l(state_);
}

void SharedServiceState::Started(bool up, std::string reason) {
  if (up) {
    Set({ServiceState::Phase::kRunning, {}});
  } else {
    Set({ServiceState::Phase::kFailed, std::move(reason)});
  }
}

void SharedServiceState::Heard(bool alive) {
  if (alive) {
    Set({ServiceState::Phase::kRunning, {}});
  } else if (state_.phase == ServiceState::Phase::kRunning) {
    Set({ServiceState::Phase::kUnreachable, {}});
  }
}

std::chrono::milliseconds SilenceLimit(const std::string& v) {
  long long ms = 0;
  const std::string_view t = Trim(v);
  bool digits = !t.empty() && t.size() < 12;
  for (char c : t) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) ms = std::stoll(std::string(t));
  return (ms > 0 ? std::chrono::milliseconds(ms) : kDefaultPing) * kSilentBeats;
}

std::string DaemonReason(const std::string& log, size_t max_lines) {
  std::vector<std::string_view> lines;
  std::string_view rest = log;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = Trim(WithoutTimestamp(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.starts_with("halvora-launchctl:")) continue;
    lines.push_back(line);
  }
  const size_t from = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

long long LogSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string LogSince(const std::string& path, long long offset) {
  constexpr long long kMax = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0) {
    const long long size = st.st_size;
    if (offset > size) offset = 0;  // cut shorter since: all of it is new
    offset = std::max(offset, size - kMax);
    out.resize(static_cast<size_t>(size - offset));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

}  // namespace halvora::app
