#include "cmd/halvora/home_owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace halvora::cmd {

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name && *res->pw_name)
    return res->pw_name;
  return "uid " + std::to_string(uid);
}

std::string HomeOwnerRefusal(const std::string& home, uid_t euid) {
  if (home.empty()) return {};
  // The home may be a link an administrator made (/home/alice -> /data/alice):
  // whose folder it leads to is what counts.
  struct stat st;
  if (::stat(home.c_str(), &st) != 0) {
    // Nobody owns it yet: whoever makes it later would have the daemon
    // working in a home of theirs with its rights.
    if (errno == ENOENT) return "home folder " + home + " does not exist; create it or set HOME to an existing folder";
    return "cannot look at the home folder " + home + ": " + std::strerror(errno);
  }
  if (st.st_uid == euid) return {};
  const std::string owner = UserName(st.st_uid);
  return "this home belongs to " + owner + "; run halvora as " + owner;
}

}  // namespace halvora::cmd
