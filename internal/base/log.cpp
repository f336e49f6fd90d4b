/*
 * Formats log lines with a local-time prefix and, under one process-wide lock, hands each to the
 * test sink if set or to standard error. Logf and Sprintf share one printf helper.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace halvora::base {
namespace {
std::mutex g_mu;
LogSink g_sink;

// Formats into a 512-byte stack buffer first; only for longer text does it size a string from the
// returned length and format again, which is why the first pass uses a copy of ap.
std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  std::vsnprintf(out.data(), n + 1, fmt, ap);
  return out;
}
}  // namespace

std::string LogPrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view line) {
  std::string out = LogPrefix(std::time(nullptr));
  out.append(line);
  // Adds a newline only when the text lacks one, so a line already ending in one gets no second.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(out);
    return;
  }
  // One write per line so lines from several threads never interleave.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    // A failed or zero-byte write drops the rest of the line instead of retrying.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace halvora::base
