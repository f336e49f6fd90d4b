// Which system the program runs on, for the few things that differ by more
// than a path: the places the disk tools look in and the words the texts use
// for the computer. Decided once at run time from the kernel's name; tests
// that check one platform's table on another replace the hook.
#pragma once

#include <functional>

namespace halvora::base {

enum class PlatformKind { kMac, kLinux, kOther };

// The kernel's own answer (uname), read once.
PlatformKind RunningPlatform();

// Replaced only by tests, before anything reads it.
extern std::function<PlatformKind()> platformKind;

// platformKind() says Linux.
bool OnLinux();

}  // namespace halvora::base
