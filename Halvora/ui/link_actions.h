// The "copy link" actions the file managers' entries run: a public link is
// asked about first, then the daemon is asked for one link per file, one
// request after the other, and the links go to the clipboard with a
// notification saying how it went.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace halvora::app {

class LinkActions {
 public:
  // open_dashboard: what clicking the notification does.
  LinkActions(std::string server_url, std::function<void()> open_dashboard);
  LinkActions(const LinkActions&) = delete;
  LinkActions& operator=(const LinkActions&) = delete;

  // files: the arguments as given (file: URIs or paths). None: nothing.
  void Copy(const std::vector<std::string>& files, bool anyone);

 private:
  void Request(std::vector<std::string> paths, bool anyone);
  void Notify(const std::string& title, const std::string& body);

  std::string server_url_;
  std::function<void()> open_dashboard_;
};

}  // namespace halvora::app
