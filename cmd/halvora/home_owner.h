// A daemon serves only a home that belongs to the user it runs as. Root's
// daemon over another user's home would lend root's rights to whatever that
// user plants there: links in the folders it cleans or writes, the login
// profile a reinstall runs, the project folder it enters.
#pragma once

#include <sys/types.h>

#include <string>

namespace halvora::cmd {

// Empty when a daemon running as euid may serve home; otherwise the line
// that tells the user whom to run it as, or that the home is missing.
std::string HomeOwnerRefusal(const std::string& home, uid_t euid);

// The account name of uid, else "uid N".
std::string UserName(uid_t uid);

}  // namespace halvora::cmd
