// launchctl's sub-commands over the stand-in's state. Each writes what
// launchctl would print and returns its exit status; main() holds the state
// file's lock around one call and saves the state after it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "state.h"

namespace halvora::launchctl {

struct Io {
  std::string out, err;
  uid_t uid = 0;  // the caller's user id: gui/<uid> is its own domain
};

// args without the program name.
int Dispatch(const std::vector<std::string>& args, State& state, Io& io);

// ---- the pieces Dispatch joins

// "gui/<uid>", "user/<uid>" or "system".
bool ValidDomain(const std::string& domain);
// A user may act only in its own domains; root anywhere.
bool MayChange(const std::string& domain, const Io& io);
// "<domain>/<label>" split; false when it is not of that form.
bool SplitTarget(const std::string& target, std::string& domain, std::string& label);

int List(const std::vector<std::string>& args, State& state, Io& io);
int PrintDisabled(const std::vector<std::string>& args, State& state, Io& io);
int Print(const std::vector<std::string>& args, State& state, Io& io);
int SetOverride(const std::vector<std::string>& args, State& state, Io& io, bool disable);
int Bootstrap(const std::vector<std::string>& args, State& state, Io& io);
int Bootout(const std::vector<std::string>& args, State& state, Io& io);
int Kickstart(const std::vector<std::string>& args, State& state, Io& io);
int Load(const std::vector<std::string>& args, State& state, Io& io);
int Unload(const std::vector<std::string>& args, State& state, Io& io);

}  // namespace halvora::launchctl
