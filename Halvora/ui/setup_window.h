// The first-run setup window: three rows that follow the daemon live (the
// background service, the mounted drive, the Google Drive sign-in), a Mount
// button and one footer button that finishes the setup. The rows' states
// and texts come from the model's setup steps; this file only draws them
// and runs the daemon calls off the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "Halvora/model/paths.h"
#include "Halvora/model/service_state.h"
#include "Halvora/model/setup_steps.h"

namespace halvora::app {

class SetupWindow {
 public:
  // finish: the user's choice, true to connect Google Drive now. It is
  // called after the window has closed, and may destroy this object.
  using Finish = std::function<void(bool connect_now)>;
  SetupWindow(GtkApplication* app, AppPaths paths, SharedServiceState& service, Finish finish);
  ~SetupWindow();
  SetupWindow(const SetupWindow&) = delete;
  SetupWindow& operator=(const SetupWindow&) = delete;

  void Present();
  GtkWindow* window() const { return window_; }

 private:
  struct Row {
    GtkWidget* tile = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* detail = nullptr;
    GtkWidget* working = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* working_text = nullptr;
    GtkWidget* failed = nullptr;
    const char* symbol = "";
  };
  GtkWidget* BuildRow(Row& row, const char* symbol, const char* title, GtkWidget* trailing);
  void ShowRow(Row& row, const StepState& state, const std::string& detail);
  void Render();
  void Refresh();
  void Mount();
  void FinishWith(bool connect_now);

  static gboolean OnTick(gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey*, gpointer self);

  AppPaths paths_;
  SharedServiceState& service_;
  Finish finish_;
  SetupState state_;
  GtkWindow* window_ = nullptr;
  Row service_row_, driver_, cloud_;
  GtkWidget* mount_button_ = nullptr;
  GtkWidget* footer_button_ = nullptr;
  FooterButton footer_;
  guint timer_ = 0;
  bool refreshing_ = false;
  // Answers of the daemon calls come back through the main loop; one that
  // arrives after the window is gone finds this false and is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvora::app
