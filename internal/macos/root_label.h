// The label of the file system the computer runs from, which the tray and
// the notifications use as the disk's name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace halvora::macos {

// udev writes a label's unsafe bytes as \xHH in its link names; this gives
// the label back. A malformed escape is kept as written.
std::string UnescapeUdevName(std::string_view name);

// The label whose link in by_label_dir leads to device dev, or nothing.
std::optional<std::string> LabelOfDevice(const std::string& by_label_dir, dev_t dev);

// The root file system's label, or nothing when it has none (or the system
// keeps no label links).
std::optional<std::string> RootFileSystemLabel();

}  // namespace halvora::macos
