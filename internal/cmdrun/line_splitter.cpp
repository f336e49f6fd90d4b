// A line longer than the limit is cut rather than buffered without bound:
// a command that prints a huge minified file in one line must cost at most
// the limit in memory, and its output must still be read to the end.
#include "cmdrun/line_splitter.h"

#include <algorithm>
#include <cstring>

namespace halvora::cmdrun {

void LineSplitter::Emit() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (on_line_) on_line_(line_);
  line_.clear();
}

void LineSplitter::Feed(const char* data, size_t n) {
  while (n > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', n));
    size_t len = nl ? static_cast<size_t>(nl - data) : n;
    if (!dropping_) {
      size_t room = max_ - line_.size();
      line_.append(data, std::min(len, room));
      if (len > room) {
        Emit();
        dropping_ = true;
      }
    }
    if (nl == nullptr) return;
    if (dropping_) {
      dropping_ = false;
    } else {
      Emit();
    }
    data = nl + 1;
    n -= len + 1;
  }
}

void LineSplitter::Flush() {
  if (!dropping_ && !line_.empty()) Emit();
  line_.clear();
  dropping_ = false;
}

}  // namespace halvora::cmdrun
