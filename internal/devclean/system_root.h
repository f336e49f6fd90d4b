// Where the disk tools find the machine's own places (/Applications,
// /Library/..., /private/var/...): under a system root that is "" in
// production, so the places are used as written, and a fake root folder in
// tests, so a development run never touches the real /var/log. It sits
// beside the home-folder hook (home.h) and, like it, is shared by every disk
// tool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvora::devclean {

// Replaced only by tests, before any tool runs; "" means the real root.
extern std::function<std::string()> systemRoot;

// An absolute system place under systemRoot(). A relative place, or a root
// that is neither "" nor absolute, gives "": nothing may be touched then.
std::string UnderSystemRoot(std::string_view place);

}  // namespace halvora::devclean
