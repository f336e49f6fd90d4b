/*
 * Turns the arguments of a "copy link" command into share paths and, for a public link, first asks
 * in a modal dialog whose response handler carries the paths in a heap record. Request then asks
 * the daemon for each path off the main thread and gets the combined outcome back on it, where the
 * links go to the clipboard. Notify shows how it went through libnotify, or writes it to the log
 * when no notification service can be reached.
 */
#include "Halvora/ui/link_actions.h"

#include <libnotify/notify.h>

#include <utility>

#include "Halvora/client/app_calls.h"
#include "Halvora/model/share_links.h"
#include "Halvora/ui/off_main.h"
#include "base/log.h"

namespace halvora::app {

LinkActions::LinkActions(std::string server_url, std::function<void()> open_dashboard)
    : server_url_(std::move(server_url)), open_dashboard_(std::move(open_dashboard)) {}

void LinkActions::Copy(const std::vector<std::string>& files, bool anyone) {
  // No files means no dialog, no request and no notification.
  if (files.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  // Both branches below see the same normalised paths.
  for (const auto& f : files) paths.push_back(SharePathFromArgument(f));
  if (!anyone) {
    Request(std::move(paths), false);
    return;
  }
  // The dialog's message, detail and confirm button label all come from the paths being shared.
  const PublicQuestion q = PublicQuestionFor(paths);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             q.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Halvora");
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.confirm.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The dialog outlives this call, so the object pointer and the paths travel in a heap record;
  // the destroy notifier given with the connection deletes it.
  struct Pending {
    LinkActions* self;
    std::vector<std::string> paths;
  };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* p = static_cast<Pending*>(data);
                          gtk_widget_destroy(GTK_WIDGET(d));
                          // Only Accept asks for links; Cancel or closing the dialog drops the
                          // paths with the record.
                          if (response == GTK_RESPONSE_ACCEPT) p->self->Request(std::move(p->paths), true);
                        }),
                        new Pending{this, std::move(paths)},
                        +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
  // Nothing waits here: the answer arrives through the response handler above.
  gtk_window_present(GTK_WINDOW(dialog));
}

void LinkActions::Request(std::vector<std::string> paths, bool anyone) {
  // A copy of the address is captured, so the worker never reads the member.
  const std::string server = server_url_;
  CallOffMain<ShareOutcome>(
      [server, paths = std::move(paths), anyone] {
        // One after the other: the daemon's share is a cloud call each.
        std::vector<ShareAnswer> answers;
        for (const auto& p : paths) answers.push_back(RequestShare(server, p, anyone));
        // All answers fold into one outcome: whether to copy, the clipboard text, and the
        // notification's title and body.
        return ShareOutcomeFor(answers, anyone);
      },
      [this](ShareOutcome outcome) {
        // An outcome with nothing to copy leaves the clipboard as it was, but still notifies.
        if (outcome.copy) {
          GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_text(clipboard, outcome.clipboard.c_str(), static_cast<gint>(outcome.clipboard.size()));
          // The links outlive the app where the desktop keeps the clipboard.
          gtk_clipboard_store(clipboard);
        }
        Notify(outcome.title, outcome.body);
      });
}

void LinkActions::Notify(const std::string& title, const std::string& body) {
  // libnotify is set up once on first use; when that fails, the outcome goes to the log so it is
  // not lost.
  if (!notify_is_initted() && !notify_init("Halvora")) {
    base::Logf("notification %s: %s (no notification service)", title.c_str(), body.c_str());
    return;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  // The "default" action is the one a click on the notification itself fires; the object pointer
  // is passed with no free function.
  notify_notification_add_action(
      n, "default", "Open Halvora",
      +[](NotifyNotification*, char*, gpointer self) { static_cast<LinkActions*>(self)->open_dashboard_(); }, this,
      nullptr);
  // Kept until the desktop closes it, so a click still reaches us.
  g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                   nullptr);
  GError* error = nullptr;
  // A notification that was never shown sends no "closed" signal, so its reference is dropped here
  // instead.
  if (!notify_notification_show(n, &error)) {
    base::Logf("notification %s: %s (%s)", title.c_str(), body.c_str(), error ? error->message : "not shown");
    g_clear_error(&error);
    g_object_unref(n);
  }
}

}  // namespace halvora::app
