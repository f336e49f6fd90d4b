// Output cut into lines as it arrives, for the runner's streaming mode.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace halvora::cmdrun {

class LineSplitter {
 public:
  LineSplitter(size_t max_line, std::function<void(std::string_view)> on_line)
      : max_(max_line == 0 ? 1 : max_line), on_line_(std::move(on_line)) {}

  // Hands over every line ended in data; keeps the unfinished rest.
  void Feed(const char* data, size_t n);
  // Hands over the unfinished rest, if any, as the last line.
  void Flush();

 private:
  void Emit();

  size_t max_;
  std::function<void(std::string_view)> on_line_;
  std::string line_;
  bool dropping_ = false;  // the line was cut; its rest is skipped up to the line feed
};

}  // namespace halvora::cmdrun
