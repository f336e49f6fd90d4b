// Which names a folder may hold, for folders this mount made itself.
//
// Copying a tree into the drive (cp -a, tar, an unpacked archive) looks up
// every name before it makes it, and each of those lookups of a missing
// name would be a round trip to the server. A folder the server has just
// made through this mount holds nothing, and every name made in it through
// this mount since is known here, so for as long as the names' cache time
// runs from the moment the server made it, a name not among them is
// missing without asking. The time is counted from the server's answer,
// never from a later change of ours, so a name made by another client of
// the drive shows after at most that time, as a cached name or attribute
// would. Only lookups are answered from here: a create still goes to the
// server, which refuses a name that is taken.
//
// A name is added before the call that may make it is sent, and removed
// only once its removal has succeeded: a name in doubt is asked for. So is
// any name that is not plain ASCII: a server may keep a name in another
// spelling than the one it was made with (the drive keeps Unicode names in
// their composed form), and two spellings of one name must not read as two
// names.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvora::nfsmount {

class KnownNames {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KnownNames(std::chrono::duration<double> fresh_for) : fresh_for_(fresh_for) {}

  // The server made dir, empty, at made_at (the time its answer came).
  void MadeEmpty(const std::string& dir, Clock::time_point made_at);
  // name may exist in dir from now on.
  void MayExist(const std::string& dir, const std::string& name);
  // name is gone from dir.
  void Gone(const std::string& dir, const std::string& name);
  // True when dir's names are known and fresh at now and name is not
  // among them.
  bool SurelyMissing(const std::string& dir, const std::string& name, Clock::time_point now);

 private:
  struct Folder {
    Clock::time_point made_at;
    std::unordered_set<std::string> names;
  };
  bool Fresh(const Folder& f, Clock::time_point now) const { return now - f.made_at < fresh_for_; }

  const std::chrono::duration<double> fresh_for_;
  std::mutex mu_;
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace halvora::nfsmount
