// Posts the app's notifications through the desktop's notification service.
// A click on one (its "default" action) opens the dashboard at the
// notification's page. There is no permission to ask for here: a desktop
// without the service simply shows nothing.
#pragma once

#include <libnotify/notify.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Halvora/model/notify_rules.h"

namespace halvora::app {

class Notifier {
 public:
  using Open = std::function<void(const std::optional<std::string>& tab)>;
  explicit Notifier(Open open);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Post(const Notification& n);

 private:
  static void OnDefault(NotifyNotification* n, char* action, gpointer self);
  static void OnClosed(NotifyNotification* n, gpointer self);
  void Forget(NotifyNotification* n);

  Open open_;
  // Held until the service closes them: a notification whose object is gone
  // can no longer deliver its click.
  std::vector<NotifyNotification*> live_;
};

}  // namespace halvora::app
