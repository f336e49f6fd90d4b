// A disk tool's test on a fake machine: the home hook and the system-root
// hook point into one scratch tree ("home/" and "root/") for the life of
// this object, and back at the real ones afterwards.
#pragma once

#include <functional>
#include <string>

#include "devclean/home.h"
#include "devclean/system_root.h"
#include "walk/testing/tree.h"

namespace halvora::devclean::testing {

class FakeRoots {
 public:
  FakeRoots() : savedHome_(cacheHome), savedRoot_(systemRoot), savedXdg_(xdgVariable) {
    home_ = tree_.Dir("home");
    root_ = tree_.Dir("root");
    cacheHome = [h = home_] { return h; };
    systemRoot = [r = root_] { return r; };
    // The XDG folders are the fake home's defaults, whatever the runner's
    // environment says.
    xdgVariable = [](const std::string&) { return std::string(); };
  }
  ~FakeRoots() {
    cacheHome = savedHome_;
    systemRoot = savedRoot_;
    xdgVariable = savedXdg_;
  }
  FakeRoots(const FakeRoots&) = delete;
  FakeRoots& operator=(const FakeRoots&) = delete;

  bool ok() const { return tree_.ok(); }
  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  // The scratch tree itself, to build the fake home and system places in
  // ("home/Library/Caches/x", "root/Library/Logs/y").
  const walk::testing::TempTree& tree() const { return tree_; }

 private:
  walk::testing::TempTree tree_{"hv-roots-"};
  std::function<std::string()> savedHome_, savedRoot_;
  std::function<std::string(const std::string&)> savedXdg_;
  std::string home_, root_;
};

}  // namespace halvora::devclean::testing
