/*
 * Keeps an app indicator's label, title, icon and menu in step with the daemon's recommendations
 * snapshot and with the shared service state. Refresh reads the daemon on a detached thread and
 * hands the answer to the main loop, where OnAnswer stores it, updates the indicator, rebuilds the
 * menu and may post a notification. Rebuild throws away every menu item and makes new ones from
 * BuildMenu, tagging each active one with its action and tab for Run. The alive_ flag, cleared
 * first in the destructor, is shared by every deferred callback, so any that runs after the item
 * is gone does nothing.
 */
#include "Halvora/ui/tray_item.h"

#include <chrono>
#include <map>
#include <thread>

#include "Halvora/client/daemon_client.h"
#include "Halvora/model/login_item.h"
#include "Halvora/model/notify_rules.h"
#include "macos/platform_words.h"
#include "base/log.h"
#include "macos/opener.h"

namespace halvora::app {
namespace {

// Passed to HttpGet as the limit of each recommendations read.
constexpr std::chrono::milliseconds kReadTimeout{5000};
constexpr guint kRefreshSeconds = 60;
// Shown until the first answer or a service notice replaces it.
constexpr char kTitleBeforeFirstRead[] = "Halvora: free space on this computer";
// Object-data keys on each active menu item; the activate handler reads them back to know what to
// run.
constexpr char kActionKey[] = "halvora-action";
constexpr char kMenuItemTabKey[] = "halvora-tab";

// Our two drive icons sit beside the program in "icons".
std::string IconFolder() {
  // For an executable "/opt/x/halvora" this gives "/opt/x/icons"; a path with no slash gives the
  // relative "icons".
  const std::string exe = AppExecutable();
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "icons" : exe.substr(0, slash + 1) + "icons";
}

// Seconds since the epoch, given to NotifyIfUseful as the current time.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* RecommendationIconName(const std::string& symbol) {
  static const std::map<std::string, const char*> kIcons = {
      {"shippingbox", "package-x-generic-symbolic"},
      {"hammer", "applications-engineering-symbolic"},
      {"app.dashed", "application-x-executable-symbolic"},
      {"icloud", "folder-remote-symbolic"},
      {"trash", "user-trash-symbolic"},
      {"doc.on.doc", "edit-copy-symbolic"},
      {"questionmark.app.dashed", "dialog-question-symbolic"},
  };
  // Unknown symbols fall back to "starred-symbolic"; for example "trash" maps to
  // "user-trash-symbolic".
  auto it = kIcons.find(symbol);
  return it == kIcons.end() ? "starred-symbolic" : it->second;
}

TrayItem::TrayItem(DaemonHost& host, const AppPaths& paths, Notifier& notifier, SharedServiceState& service,
                   Hooks hooks)
    : host_(host), paths_(paths), notifier_(notifier), service_(service), hooks_(std::move(hooks)) {
  disk_ = macos::Words().disk;
  login_path_ = LoginItemPath(paths_.home);
  indicator_ = app_indicator_new("halvora", kTrayIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator_, IconFolder().c_str());
  SetIcon(false);
  app_indicator_set_title(indicator_, kTitleBeforeFirstRead);
  // The second string is the label's guide: it sizes the label for the widest figure expected,
  // while the label itself starts empty.
  app_indicator_set_label(indicator_, "", "999.9 GB");
  menu_ = gtk_menu_new();
  // Sinks the menu's floating reference so the destructor's unref owns it.
  g_object_ref_sink(menu_);
  accels_ = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu_), accels_);
  // Built before the menu is handed to the indicator, so the menu has content even before the
  // first answer.
  Rebuild();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Reads the daemon at once instead of waiting for the first tick.
  Refresh();
  timer_ = g_timeout_add_seconds(kRefreshSeconds, +[](gpointer self) -> gboolean {
    static_cast<TrayItem*>(self)->Refresh();
    return G_SOURCE_CONTINUE;
  }, this);
  // The lambda keeps its own copy of alive_, so a call after destruction only reads the flag.
  service_.Listen([this, alive = alive_](const ServiceState& s) {
    if (alive->load()) OnService(s);
  });
}

void TrayItem::OnService(const ServiceState& s) {
  // While the service shows a notice, the label is blanked and the title carries the notice; no
  // read is started.
  if (auto notice = ServiceNotice(s)) {
    // The figures beside the icon would be the last ones the daemon gave.
    app_indicator_set_label(indicator_, "", "999.9 GB");
    app_indicator_set_title(indicator_, notice->c_str());
    Rebuild();
    return;
  }
  Rebuild();
  Refresh();
}

TrayItem::~TrayItem() {
  // Cleared before anything is freed, so idle callbacks still queued find it false and skip the
  // item.
  alive_->store(false);
  if (timer_) g_source_remove(timer_);
  g_object_unref(indicator_);
  g_object_unref(menu_);
  g_object_unref(accels_);
}

void TrayItem::Refresh() {
  struct Answer {
    TrayItem* item;
    std::shared_ptr<std::atomic<bool>> alive;
    std::optional<RecSnapshot> fresh;
  };
  // Heap-owned by the worker until the idle callback wraps it in a unique_ptr; it carries its own
  // copy of alive_.
  auto* a = new Answer{this, alive_, std::nullopt};
  // serverURL must end with '/' for this to form the endpoint path.
  const std::string url = paths_.serverURL + "api/recommendations";
  // Two reads may overlap (the timer and an action); each lands in turn
  // and the later answer wins.
  std::thread([a, url] {
    // The status is not looked at: an error answer does not decode.
    a->fresh = DecodeRecSnapshot(HttpGet(url, kReadTimeout).body);
    // The result goes back through the main loop because GTK and the indicator are touched only
    // there.
    g_idle_add(+[](gpointer p) -> gboolean {
      std::unique_ptr<Answer> answer(static_cast<Answer*>(p));
      // The Answer is freed whether or not the item still exists.
      if (answer->alive->load()) answer->item->OnAnswer(std::move(answer->fresh));
      return G_SOURCE_REMOVE;
    }, a);
  }).detach();
}

void TrayItem::OnDaemonStart(bool up) {
  Rebuild();
  if (up) Refresh();
}

void TrayItem::OnAnswer(std::optional<RecSnapshot> fresh) {
  // While the service does not run, the item says so, not old figures.
  const bool running = !ServiceNotice(service_.Get());
  // A failed read still updates the label, through TrayLabel with an empty snapshot; the old
  // snapshot is kept.
  app_indicator_set_label(indicator_, running ? TrayLabel(fresh).c_str() : "", "999.9 GB");
  if (!fresh) return;
  snapshot_ = std::move(fresh);
  SetIcon(snapshot_->Warning());
  if (running) app_indicator_set_title(indicator_, TrayTooltip(*snapshot_).c_str());
  Rebuild();
  // Figures taken mid-scan are incomplete; they never notify.
  if (!snapshot_->scanning) {
    if (auto note = NotifyIfUseful(*snapshot_, host_.defaults, Now(), disk_)) notifier_.Post(*note);
  }
}

void TrayItem::SetIcon(bool warning) {
  app_indicator_set_icon_full(indicator_, warning ? kTrayIconWarning : kTrayIcon, "Halvora");
}

void TrayItem::Rebuild() {
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* c = old; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(old);

  // last_low_ carries the previous header's low flag into the next build.
  const DiskHeader header = BuildDiskHeader(snapshot_, disk_, last_low_);
  last_low_ = header.low;
  MenuState state;
  state.notify = NotifyEnabled(host_.defaults);
  state.login = LoginItemEnabled(login_path_);
  state.daemon_is_child = host_.children.Running();
  state.service = service_.Get();

  for (const MenuEntry& e : BuildMenu(snapshot_, header, state)) {
    GtkWidget* w = nullptr;
    if (e.kind == MenuEntry::Kind::Separator) {
      w = gtk_separator_menu_item_new();
    } else {
      // For example, a label "Empty Trash" with detail "2.1 GB" becomes "Empty Trash  2.1 GB".
      const std::string label = e.detail.empty() ? e.label : e.label + "  " + e.detail;
      if (e.checked) {
        w = gtk_check_menu_item_new_with_label(label.c_str());
        // Set before the handler is connected: setting it activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *e.checked);
      } else if (!e.icon.empty()) {
        // Image menu items are deprecated in GTK 3; the macros only silence that warning.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        w = gtk_image_menu_item_new_with_label(label.c_str());
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w),
                                      gtk_image_new_from_icon_name(RecommendationIconName(e.icon), GTK_ICON_SIZE_MENU));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
      } else {
        w = gtk_menu_item_new_with_label(label.c_str());
      }
      if (!e.tooltip.empty()) gtk_widget_set_tooltip_text(w, e.tooltip.c_str());
      gtk_widget_set_sensitive(w, e.enabled);
      if (e.action == MenuAction::OpenApp)
        gtk_widget_add_accelerator(w, "activate", accels_, GDK_KEY_o, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      if (e.action == MenuAction::Quit)
        gtk_widget_add_accelerator(w, "activate", accels_, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      // Disabled entries and entries without an action get no data and no handler.
      if (e.enabled && e.action != MenuAction::None) {
        g_object_set_data(G_OBJECT(w), kActionKey, GINT_TO_POINTER(static_cast<int>(e.action)));
        // The tab string is copied and freed with the item.
        g_object_set_data_full(G_OBJECT(w), kMenuItemTabKey, g_strdup(e.tab.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                           const auto action = static_cast<MenuAction>(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kActionKey)));
                           const auto* tab = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemTabKey));
                           static_cast<TrayItem*>(self)->Run(action, tab ? tab : "");
                         }),
                         this);
      }
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }
}

// Open, quit, log and try-again return at once; the other actions fall through to the redraw and
// read below.
void TrayItem::Run(MenuAction action, const std::string& tab) {
  switch (action) {
    case MenuAction::OpenTab:
      // An empty tab opens the dashboard with no tab chosen.
      hooks_.open(tab.empty() ? std::nullopt : std::optional<std::string>(tab));
      break;
    case MenuAction::OpenApp:
      hooks_.open(std::nullopt);
      break;
    case MenuAction::ShowFolder:
      // A failure to open the folder is only logged.
      if (auto s = macos::OpenInFinder(paths_.mountDir); !s)
        base::Logf("show folder %s: %s", paths_.mountDir.c_str(), s.error().message().c_str());
      break;
    case MenuAction::ToggleNotify:
      (void)host_.defaults.Set(kNotifyKey, !NotifyEnabled(host_.defaults));
      break;
    case MenuAction::ToggleLogin:
      ToggleLogin();
      break;
    case MenuAction::Quit:
      hooks_.quit();
      return;
    case MenuAction::OpenLog:
      hooks_.open_log();
      return;
    case MenuAction::TryAgain:
      hooks_.try_again();
      return;
    case MenuAction::None:
      return;
  }
  // The menu is drawn from what the item knows: redraw it for the switches
  // (a check item flips itself even when the change failed), but not from
  // inside the item's own signal, and read the daemon again in place of
  // the menu's opening.
  struct Later {
    TrayItem* item;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  // The rebuild is deferred to idle because it destroys the menu item whose signal is running now.
  g_idle_add(+[](gpointer p) -> gboolean {
    std::unique_ptr<Later> later(static_cast<Later*>(p));
    if (later->alive->load()) later->item->Rebuild();
    return G_SOURCE_REMOVE;
  }, new Later{this, alive_});
  Refresh();
}

void TrayItem::ToggleLogin() {
  const bool on = LoginItemEnabled(login_path_);
  // On failure a modal warning is shown and blocks until dismissed; the menu's redraw puts the
  // check back to the stored state.
  if (auto s = SetLoginItem(login_path_, !on, AppExecutable()); !s) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                            kLoginItemFailed);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", s.error().message().c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  }
}

}  // namespace halvora::app
