/*
 * Wires the GTK application's menu bar, application actions and window actions to an AppShell. On
 * launch it decides whether to show the dashboard and whether to open the first-run setup window.
 * Application actions reach the shell through a pointer to the unique_ptr that owns it, and do
 * nothing while that is empty. The constructor adds window actions and page edit commands that act
 * directly on the main window and its web view. The setup window is made on first use. When it
 * finishes, setupDone is saved and the window is deleted from an idle callback.
 */
#include "Halvora/ui/app_shell.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <vector>

#include "Halvora/model/app_menu.h"
#include "Halvora/model/login_item.h"
#include "base/log.h"
#include "macos/opener.h"

namespace halvora::app {
namespace {

// The user-defaults key recording a finished setup. ShowsSetup receives its value, which is
// nullopt when the key is absent or not a boolean.
constexpr char kSetupDoneKey[] = "setupDone";
// Where the dashboard connects Google Drive.
constexpr char kSetupPage[] = "setup";

std::chrono::seconds Uptime() {
  struct sysinfo info {};
  // A failed sysinfo gives the largest duration instead of an uptime reading.
  if (::sysinfo(&info) != 0) return std::chrono::seconds::max();
  return std::chrono::seconds(info.uptime);
}

using Slot = const std::unique_ptr<AppShell>*;

// The map keeps its own reference to the action, so the local one is dropped. data is passed as is
// and never freed here.
void AddAction(GActionMap* map, const char* name, const GVariantType* parameter, GCallback handler, gpointer data) {
  GSimpleAction* action = g_simple_action_new(name, parameter);
  g_signal_connect(action, "activate", handler, data);
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

// An application action that calls one of the shell's commands.
using Command = void (*)(AppShell&);
void AddShellAction(GActionMap* map, const char* name, Slot slot, Command command) {
  // Bound is allocated once per action and freed by the destroy notify when the handler is
  // disconnected, so slot and command outlive this call.
  struct Bound {
    Slot slot;
    Command command;
  };
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                          auto* b = static_cast<Bound*>(data);
                          // An empty slot makes the action do nothing.
                          if (AppShell* shell = b->slot->get()) b->command(*shell);
                        }),
                        new Bound{slot, command}, +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
                        GConnectFlags{});
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

// An editing command for the page, from the Edit menu or its shortcut.
void AddEditAction(GActionMap* map, const char* name, const char* command, WebKitWebView* view) {
  // Edit is freed with its handler, as in AddShellAction. The command runs on whatever the page
  // has focused.
  struct Edit {
    WebKitWebView* view;
    const char* command;
  };
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                          auto* e = static_cast<Edit*>(data);
                          webkit_web_view_execute_editing_command(e->view, e->command);
                        }),
                        new Edit{view, command}, +[](gpointer data, GClosure*) { delete static_cast<Edit*>(data); },
                        GConnectFlags{});
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

// Builds one submenu per MainMenu entry. A separator item closes the current section and starts a
// new one, since GMenu shows separators only between sections. The caller owns the returned
// reference.
GMenuModel* BuildMenuBar() {
  GMenu* bar = g_menu_new();
  for (const Menu& menu : MainMenu()) {
    GMenu* top = g_menu_new();
    GMenu* section = g_menu_new();
    for (const MenuItem& item : menu.items) {
      if (item.IsSeparator()) {
        // The section appended to top is referenced by it, so the local reference is dropped
        // before a fresh section starts.
        g_menu_append_section(top, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      GMenuItem* entry = g_menu_item_new(item.label.c_str(), nullptr);
      if (item.page.empty()) {
        g_menu_item_set_detailed_action(entry, item.action.c_str());
      } else {
        // An item with a page passes it as the action's string target.
        g_menu_item_set_action_and_target_value(entry, item.action.c_str(), g_variant_new_string(item.page.c_str()));
      }
      // The accel attribute only shows the shortcut in the menu; InstallMenu binds it with
      // gtk_application_set_accels_for_action.
      if (!item.accel.empty()) g_menu_item_set_attribute(entry, "accel", "s", item.accel.c_str());
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
    g_menu_append_section(top, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(top));
    g_object_unref(top);
  }
  return G_MENU_MODEL(bar);
}

}  // namespace

void AppShell::InstallMenu(GtkApplication* app, Slot slot) {
  GActionMap* map = G_ACTION_MAP(app);
  // Each captureless lambda converts to the Command function pointer.
  AddShellAction(map, "settings", slot, [](AppShell& s) { s.ShowApp(kSettingsPage); });
  AddShellAction(map, "setup", slot, [](AppShell& s) { s.ShowSetup(); });
  AddShellAction(map, "hide", slot, [](AppShell& s) { s.HideAll(); });
  AddShellAction(map, "open-drive", slot, [](AppShell& s) { s.OpenDrive(); });
  AddShellAction(map, "reload", slot, [](AppShell& s) { s.Reload(); });
  AddShellAction(map, "actual-size", slot, [](AppShell& s) { s.ActualSize(); });
  AddShellAction(map, "zoom-in", slot, [](AppShell& s) { s.Zoom(ZoomIn); });
  AddShellAction(map, "zoom-out", slot, [](AppShell& s) { s.Zoom(ZoomOut); });
  AddShellAction(map, "show-main", slot, [](AppShell& s) { s.ShowApp(std::nullopt); });
  AddShellAction(map, "bring-all-to-front", slot, [](AppShell& s) { s.BringAllToFront(); });
  // "go" takes the page from its string parameter and ignores an activation without one.
  AddAction(map, "go", G_VARIANT_TYPE_STRING, G_CALLBACK(+[](GSimpleAction*, GVariant* page, gpointer data) {
              AppShell* shell = static_cast<Slot>(data)->get();
              if (shell && page) shell->ShowApp(std::string(g_variant_get_string(page, nullptr)));
            }),
            const_cast<std::unique_ptr<AppShell>*>(slot));
  AddAction(map, "about", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
              // data is the application, so the dialog's parent is whichever window is active when
              // it opens.
              GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(data));
              gtk_show_about_dialog(parent, "program-name", "Halvora", "logo-icon-name", "drive-harddisk",
                                    "comments", "Your computer's disk and Google Drive as one drive.", nullptr);
            }),
            app);

  GMenuModel* bar = BuildMenuBar();
  // The application keeps its own reference to the menu bar, so the builder's reference is
  // released.
  gtk_application_set_menubar(app, bar);
  g_object_unref(bar);
  for (const Menu& menu : MainMenu()) {
    for (const MenuItem& item : menu.items) {
      if (item.accel.empty()) continue;
      const char* accels[] = {item.accel.c_str(), nullptr};
      // An item with a page needs the detailed name with its target, e.g. action "x" with page "p"
      // becomes "x('p')", so the shortcut picks the same page as its menu item.
      const std::string detailed = item.page.empty() ? item.action : item.action + "('" + item.page + "')";
      gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
    }
  }
}

AppShell::AppShell(GtkApplication* app, DaemonHost& host, AppPaths paths, MainWindow& main,
                   SharedServiceState& service)
    : app_(app), host_(host), paths_(std::move(paths)), main_(main), service_(service) {
  // The window's own commands; the Edit menu acts on the page.
  GActionMap* win = G_ACTION_MAP(main_.window());
  AddAction(win, "close", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
              gtk_window_close(GTK_WINDOW(w));
            }),
            main_.window());
  AddAction(win, "minimize", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
              gtk_window_iconify(GTK_WINDOW(w));
            }),
            main_.window());
  AddAction(win, "zoom", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
              if (gtk_window_is_maximized(GTK_WINDOW(w))) {
                gtk_window_unmaximize(GTK_WINDOW(w));
              } else {
                gtk_window_maximize(GTK_WINDOW(w));
              }
            }),
            main_.window());
  AddAction(win, "fullscreen", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
              GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
              // Before the window is realized gdk is null, and the action then goes to fullscreen.
              if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
                gtk_window_unfullscreen(GTK_WINDOW(w));
              } else {
                gtk_window_fullscreen(GTK_WINDOW(w));
              }
            }),
            main_.window());
  AddEditAction(win, "undo", WEBKIT_EDITING_COMMAND_UNDO, main_.web_view());
  AddEditAction(win, "redo", WEBKIT_EDITING_COMMAND_REDO, main_.web_view());
  AddEditAction(win, "cut", WEBKIT_EDITING_COMMAND_CUT, main_.web_view());
  AddEditAction(win, "copy", WEBKIT_EDITING_COMMAND_COPY, main_.web_view());
  AddEditAction(win, "paste", WEBKIT_EDITING_COMMAND_PASTE, main_.web_view());
  AddEditAction(win, "select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL, main_.web_view());
}

void AppShell::Launch() {
  main_.StartService();
  // A start at login keeps to the background; any other start shows the
  // dashboard.
  if (!StartsHidden(LoginItemEnabled(LoginItemPath(paths_.home)), Uptime())) main_.Present();
  // When ShowsSetup says so, the setup window opens once, kSetupDelay later, from a main-loop
  // timeout that removes itself.
  if (ShowsSetup(host_.defaults.Bool(kSetupDoneKey))) {
    g_timeout_add(static_cast<guint>(kSetupDelay.count()), +[](gpointer self) -> gboolean {
      static_cast<AppShell*>(self)->ShowSetup();
      return G_SOURCE_REMOVE;
    }, this);
  }
  // An app started from a temporary copy is a case of the original
  // platform's download quarantine; nothing here moves a program, so there
  // is no warning to give.
}

void AppShell::ShowApp(const std::optional<std::string>& tab) {
  main_.Present();
  // The window is presented before navigating; nullopt keeps the current page.
  if (tab) main_.Navigate(*tab);
}

void AppShell::ShowSetup() {
  // Only one setup window exists at a time; a second request presents the existing one.
  if (!setup_) {
    setup_ = std::make_unique<SetupWindow>(app_, paths_, service_, [this](bool connect_now) { FinishSetup(connect_now); });
  }
  setup_->Present();
}

void AppShell::FinishSetup(bool connect_now) {
  // A failed save is only logged, and setup still closes.
  if (auto s = host_.defaults.Set(kSetupDoneKey, true); !s)
    base::Logf("saving the setup's end: %s", s.error().message().c_str());
  // The setup window is still inside its button's handler: it goes once
  // that has returned.
  g_idle_add(+[](gpointer window) -> gboolean {
    delete static_cast<SetupWindow*>(window);
    return G_SOURCE_REMOVE;
  }, setup_.release());
  // connect_now opens the dashboard's setup page; otherwise the current page stays.
  ShowApp(connect_now ? std::optional<std::string>(kSetupPage) : std::nullopt);
}

void AppShell::Reload() { webkit_web_view_reload(main_.web_view()); }

void AppShell::Zoom(double (*step)(double)) {
  // step maps the current zoom level to the next one.
  webkit_web_view_set_zoom_level(main_.web_view(), step(webkit_web_view_get_zoom_level(main_.web_view())));
}

// 1.0 is the page's unzoomed size.
void AppShell::ActualSize() { webkit_web_view_set_zoom_level(main_.web_view(), 1.0); }

void AppShell::OpenDrive() {
  if (auto s = macos::OpenInFinder(paths_.mountDir); !s)
    base::Logf("open %s: %s", paths_.mountDir.c_str(), s.error().message().c_str());
}

void AppShell::HideAll() {
  // Hides every window of the application, the main one included, without closing any of them.
  for (GList* w = gtk_application_get_windows(app_); w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
}

void AppShell::BringAllToFront() {
  for (GList* w = gtk_application_get_windows(app_); w; w = w->next) {
    // Only windows that are already visible are raised; hidden ones stay hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_present(GTK_WINDOW(w->data));
  }
}

}  // namespace halvora::app
