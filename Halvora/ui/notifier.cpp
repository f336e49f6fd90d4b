/*
 * Posts each notification through libnotify with an optional tab name stored on the notification
 * object, so that a click on its "default" action calls open_ with that tab. Post keeps every
 * shown notification's reference in live_. The "closed" signal removes it there and drops the
 * reference on a later idle turn. The destructor disconnects and releases whatever is still held.
 */
#include "Halvora/ui/notifier.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace halvora::app {
namespace {

constexpr char kNotificationTabKey[] = "halvora-tab";

// Asks the server for its capabilities on every call and scans the whole list, so a duplicate
// entry makes no difference. The list and its strings belong to the caller, hence g_free on each
// one.
bool ServerHas(const char* capability) {
  GList* caps = notify_get_server_caps();
  bool has = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), capability) == 0) has = true;
  }
  g_list_free_full(caps, g_free);
  return has;
}

}  // namespace

Notifier::Notifier(Open open) : open_(std::move(open)) {
  // The app name is how notification servers group these together.
  if (!notify_is_initted()) notify_init("Halvora");
}

Notifier::~Notifier() {
  for (NotifyNotification* n : live_) {
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
  }
  // libnotify stays initialised: the link actions post through it too.
}

void Notifier::Post(const Notification& note) {
  NotifyNotification* n = notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
  // The tab string is copied onto the object and freed with it, so the Notification passed in need
  // not outlive the call.
  if (note.tab) g_object_set_data_full(G_OBJECT(n), kNotificationTabKey, g_strdup(note.tab->c_str()), g_free);
  if (ServerHas("sound")) notify_notification_set_hint_string(n, "sound-name", "message-new-instant");
  notify_notification_add_action(n, "default", "Open Halvora", &Notifier::OnDefault, this, nullptr);
  g_signal_connect(n, "closed", G_CALLBACK(&Notifier::OnClosed), this);
  GError* error = nullptr;
  // On failure the notification never enters live_, so its handlers are cut and the only reference
  // is dropped here.
  if (!notify_notification_show(n, &error)) {
    base::Logf("notification not shown: %s", error ? error->message : "no notification service");
    g_clear_error(&error);
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
    return;
  }
  // live_ now owns the reference taken by notify_notification_new.
  live_.push_back(n);
}

void Notifier::OnDefault(NotifyNotification* n, char*, gpointer self) {
  auto* me = static_cast<Notifier*>(self);
  const auto* tab = static_cast<const char*>(g_object_get_data(G_OBJECT(n), kNotificationTabKey));
  // A notification posted without a tab opens the dashboard with nullopt.
  me->open_(tab ? std::optional<std::string>(tab) : std::nullopt);
  // Handled: the service may take it off the screen.
  notify_notification_close(n, nullptr);
}

void Notifier::OnClosed(NotifyNotification* n, gpointer self) { static_cast<Notifier*>(self)->Forget(n); }

void Notifier::Forget(NotifyNotification* n) {
  auto it = std::find(live_.begin(), live_.end(), n);
  // A notification not in live_ (already forgotten, or never tracked) is ignored, so it is never
  // released twice.
  if (it == live_.end()) return;
  live_.erase(it);
  g_signal_handlers_disconnect_by_data(n, this);
  // Not from inside its own signal: libnotify still uses it on the way out.
  g_idle_add(+[](gpointer p) -> gboolean {
    g_object_unref(p);
    return G_SOURCE_REMOVE;
  }, n);
}

}  // namespace halvora::app
