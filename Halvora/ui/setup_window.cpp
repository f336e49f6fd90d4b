/*
 * Builds the setup window: a header, a card of three rows (service, driver, cloud) and a footer
 * with a note and one button. Render reads state_ and the shared service state, and sets each
 * row's tile, text, the Mount button and the footer through the rule functions. Refresh and Mount
 * run their daemon calls through CallOffMain and fold the answers back into state_ on the main
 * loop. Callbacks check alive_ so that none of them touches a destroyed window. Present starts a
 * periodic refresh, and FinishWith hides the window, stops that refresh and hands the choice to
 * finish_.
 */
#include "Halvora/ui/setup_window.h"

#include <optional>
#include <string>
#include <utility>

#include "Halvora/client/app_calls.h"
#include "Halvora/client/daemon_client.h"
#include "Halvora/ui/off_main.h"

namespace halvora::app {
namespace {

// The accent and warning colours are drawn toward the theme's text colour,
// so they stay readable on the dark theme's dark cards as on the light
// theme's white ones (the raw colours fall to about 2:1 on dark).
constexpr char kStyle[] = R"css(
.hv-setup-title { font-size: 22px; font-weight: 600; }
.hv-setup-card { border-radius: 12px; border: 1px solid alpha(@borders, 0.6); background-color: @theme_base_color; }
.hv-setup-row-title { font-weight: 600; }
.hv-setup-detail, .hv-setup-note { font-size: 12px; }
.hv-setup-note { font-size: 11px; }
.hv-setup-failed { font-size: 12px; color: mix(#c64600, @theme_fg_color, 0.4); }
.hv-setup-tile { border-radius: 8px; background-color: alpha(@theme_selected_bg_color, 0.12); color: mix(@theme_selected_bg_color, @theme_fg_color, 0.4); }
.hv-setup-tile.done { background-color: alpha(#26a269, 0.15); color: #26a269; }
)css";

// Adds one CSS class to the widget's style context.
void AddStyle(GtkWidget* widget, const char* css_class) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), css_class);
}

// Makes a left-aligned label, optionally wrapping and optionally styled.
GtkWidget* Label(const char* text, const char* css_class, bool wrap) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0);
  if (wrap) {
    // A window that cannot be resized takes its content's natural width:
    // a wrapping label asks for almost none and fills, at whatever width
    // the row leaves it, as many lines as it needs.
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_hexpand(label, TRUE);
  }
  if (css_class) AddStyle(label, css_class);
  return label;
}

// Screen readers and the window's own test read a row's state from its
// tile, which otherwise only shows it as a picture.
const char* StateName(StepState::Kind kind) {
  switch (kind) {
    case StepState::Kind::kWorking: return "In progress";
    case StepState::Kind::kFailed: return "Failed";
    case StepState::Kind::kWaiting: return "Not done";
    case StepState::Kind::kDone: return "Done";
  }
  // Reached only for a kind value outside the four listed.
  return "";
}

// The result of one refresh: status is read only when the daemon answered.
struct Probe {
  bool up = false;
  std::optional<nlohmann::json> status;
};

// The daemon's reply to the mount request plus the status read right after it.
struct MountResult {
  std::string reply;
  std::optional<nlohmann::json> status;
};

}  // namespace

SetupWindow::SetupWindow(GtkApplication* app, AppPaths paths, SharedServiceState& service, Finish finish)
    : paths_(std::move(paths)), service_(service), finish_(std::move(finish)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window_, app);
  gtk_window_set_title(window_, kSetupTitle);
  gtk_window_set_default_size(window_, kSetupWidth, kSetupHeight);
  // With the size request equal to the default size and resizing off, the window stays at exactly
  // kSetupWidth by kSetupHeight.
  gtk_widget_set_size_request(GTK_WIDGET(window_), kSetupWidth, kSetupHeight);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // Closing keeps the window and its state: asking for setup again shows
  // the same one, and nothing is finished.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  // OnKey maps Escape onto the footer button when that button is not the default.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  // The provider is added for the whole screen, so these classes style every window there. The
  // screen keeps its own reference, which lets the local one go.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_margin_top(header, 28);
  gtk_widget_set_margin_bottom(header, 22);
  gtk_widget_set_halign(header, GTK_ALIGN_CENTER);
  GtkWidget* icon = gtk_image_new_from_icon_name("drive-harddisk", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 76);
  GtkWidget* title = gtk_label_new(kSetupTitle);
  AddStyle(title, "hv-setup-title");
  GtkWidget* subtitle = gtk_label_new(kSetupSubtitle);
  gtk_label_set_justify(GTK_LABEL(subtitle), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(subtitle), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(subtitle), 50);
  AddStyle(subtitle, "dim-label");
  for (GtkWidget* w : {icon, title, subtitle}) gtk_container_add(GTK_CONTAINER(header), w);

  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  AddStyle(card, "hv-setup-card");
  gtk_widget_set_margin_start(card, 24);
  gtk_widget_set_margin_end(card, 24);
  mount_button_ = gtk_button_new_with_label("Mount");
  AddStyle(mount_button_, "suggested-action");
  gtk_widget_set_valign(mount_button_, GTK_ALIGN_CENTER);
  // Left hidden by show_all below: only Render decides whether the button appears.
  gtk_widget_set_no_show_all(mount_button_, TRUE);
  g_signal_connect_swapped(mount_button_, "clicked", G_CALLBACK(+[](gpointer self) {
                             static_cast<SetupWindow*>(self)->Mount();
                           }),
                           this);
  // The driver row alone carries a trailing widget, the Mount button. The loop bound of 3 matches
  // this array's length.
  GtkWidget* rows[] = {BuildRow(service_row_, "emblem-system-symbolic", kServiceTitle, nullptr),
                       BuildRow(driver_, "drive-harddisk-symbolic", kDriverTitle, mount_button_),
                       BuildRow(cloud_, "weather-overcast-symbolic", kCloudTitle, nullptr)};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      GtkWidget* divider = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
      // The inset is 54 = 12 row margin + 30 tile width + 12 row spacing, so dividers start under
      // the rows' text column.
      gtk_widget_set_margin_start(divider, 54);
      gtk_container_add(GTK_CONTAINER(card), divider);
    }
    gtk_container_add(GTK_CONTAINER(card), rows[i]);
  }

  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_start(footer, 24);
  gtk_widget_set_margin_end(footer, 24);
  gtk_widget_set_margin_bottom(footer, 20);
  GtkWidget* note = Label(kSetupFooterNote, "hv-setup-note", true);
  AddStyle(note, "dim-label");
  // Its label stays empty until Render sets it from footer_.
  footer_button_ = gtk_button_new_with_label("");
  gtk_widget_set_can_default(footer_button_, TRUE);
  gtk_widget_set_valign(footer_button_, GTK_ALIGN_CENTER);
  g_signal_connect_swapped(footer_button_, "clicked", G_CALLBACK(+[](gpointer self) {
                             auto* w = static_cast<SetupWindow*>(self);
                             // connectNow is read at click time, from whatever footer_ the last
                             // Render computed.
                             w->FinishWith(w->footer_.connectNow);
                           }),
                           this);
  gtk_box_pack_start(GTK_BOX(footer), note, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(footer), footer_button_, FALSE, FALSE, 0);

  // The window keeps its size: the rows take the height the header and
  // the footer leave, and scroll only when a long reason needs more.
  GtkWidget* rowsArea = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(rowsArea), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(rowsArea), GTK_SHADOW_NONE);
  // Keeps the card at its natural height at the top instead of stretching it to fill the scroller.
  gtk_widget_set_valign(card, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(rowsArea), card);

  gtk_box_pack_start(GTK_BOX(page), header, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), rowsArea, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(page), footer, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), page);
  // Everything marked no_show_all (the Mount button, each row's detail, failed and working parts)
  // stays hidden here.
  gtk_widget_show_all(page);
  // The listener holds its own copy of alive_, so a service change after destruction skips Render.
  service_.Listen([this, alive = alive_](const ServiceState&) {
    if (*alive) Render();
  });
  // Draws the initial state before any probe has answered.
  Render();
}

SetupWindow::~SetupWindow() {
  *alive_ = false;
  // The tick holds this as its data, so it must stop before the object goes away.
  if (timer_) g_source_remove(timer_);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

GtkWidget* SetupWindow::BuildRow(Row& row, const char* symbol, const char* title, GtkWidget* trailing) {
  // Kept so ShowRow can restore the row's own icon when it leaves the done state.
  row.symbol = symbol;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  gtk_widget_set_margin_top(box, 11);
  gtk_widget_set_margin_bottom(box, 11);

  row.tile = gtk_event_box_new();
  AddStyle(row.tile, "hv-setup-tile");
  gtk_widget_set_size_request(row.tile, 30, 30);
  gtk_widget_set_valign(row.tile, GTK_ALIGN_CENTER);
  row.icon = gtk_image_new_from_icon_name(symbol, GTK_ICON_SIZE_BUTTON);
  gtk_image_set_pixel_size(GTK_IMAGE(row.icon), 14);
  gtk_container_add(GTK_CONTAINER(row.tile), row.icon);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(column, TRUE);
  gtk_container_add(GTK_CONTAINER(column), Label(title, "hv-setup-row-title", false));
  row.detail = Label("", "hv-setup-detail", true);
  AddStyle(row.detail, "dim-label");
  // The daemon's reason is shown whole: its end is usually the fix ("run
  // chmod go-w ..."), the last thing a cut may take. A reason too long for
  // the window scrolls with the rows (see the card's scroller) rather than
  // pushing the footer out; it is also the row's tool tip.
  row.failed = Label("", "hv-setup-failed", true);
  row.working = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  row.spinner = gtk_spinner_new();
  row.working_text = Label("", "hv-setup-detail", true);
  AddStyle(row.working_text, "dim-label");
  gtk_container_add(GTK_CONTAINER(row.working), row.spinner);
  gtk_container_add(GTK_CONTAINER(row.working), row.working_text);
  // All three start hidden and ShowRow shows one at a time. The spinner and its text are shown
  // here so that showing the working box later reveals them too.
  for (GtkWidget* w : {row.detail, row.failed, row.working}) {
    gtk_widget_set_no_show_all(w, TRUE);
    gtk_container_add(GTK_CONTAINER(column), w);
  }
  gtk_widget_show(row.spinner);
  gtk_widget_show(row.working_text);

  gtk_container_add(GTK_CONTAINER(box), row.tile);
  gtk_container_add(GTK_CONTAINER(box), column);
  if (trailing) gtk_container_add(GTK_CONTAINER(box), trailing);
  return box;
}

void SetupWindow::ShowRow(Row& row, const StepState& state, const std::string& detail) {
  // Exactly one part is visible per kind: failed shows the reason, working shows the spinner and
  // text, and done or waiting shows the detail. The detail argument is used only for those last
  // two.
  const bool done = state.kind == StepState::Kind::kDone;
  GtkStyleContext* tile = gtk_widget_get_style_context(row.tile);
  if (done) {
    gtk_style_context_add_class(tile, "done");
  } else {
    gtk_style_context_remove_class(tile, "done");
  }
  // A done row shows a check mark in a tile styled "done"; any other kind shows the row's own
  // symbol.
  gtk_image_set_from_icon_name(GTK_IMAGE(row.icon), done ? "object-select-symbolic" : row.symbol, GTK_ICON_SIZE_BUTTON);
  gtk_image_set_pixel_size(GTK_IMAGE(row.icon), 14);
  atk_object_set_name(gtk_widget_get_accessible(row.icon), StateName(state.kind));

  gtk_widget_set_visible(row.failed, state.kind == StepState::Kind::kFailed);
  gtk_widget_set_visible(row.working, state.kind == StepState::Kind::kWorking);
  gtk_widget_set_visible(row.detail, done || state.kind == StepState::Kind::kWaiting);
  switch (state.kind) {
    case StepState::Kind::kFailed:
      gtk_label_set_text(GTK_LABEL(row.failed), state.text.c_str());
      gtk_widget_set_tooltip_text(row.failed, state.text.c_str());
      break;
    case StepState::Kind::kWorking:
      gtk_label_set_text(GTK_LABEL(row.working_text), state.text.c_str());
      gtk_spinner_start(GTK_SPINNER(row.spinner));
      break;
    default:
      gtk_label_set_text(GTK_LABEL(row.detail), detail.c_str());
      break;
  }
  // Every kind other than working stops the spinner, so a hidden spinner never keeps running.
  if (state.kind != StepState::Kind::kWorking) gtk_spinner_stop(GTK_SPINNER(row.spinner));
}

void SetupWindow::Render() {
  // The service row is the service as every window shows it.
  state_.service = ServiceStep(service_.Get());
  ShowRow(service_row_, state_.service, kServiceDetail);
  ShowRow(driver_, state_.driver, DriverDetail(state_.mounted));
  // The cloud row's step and detail both follow only cloudConnected.
  ShowRow(cloud_, CloudStep(state_.cloudConnected), CloudDetail(state_.cloudConnected));

  // kNone hides the button; otherwise it reads "Try Again" for kTryAgain and "Mount" for every
  // other case. Its enabled state is a separate rule.
  const DriverButton button = DriverButtonFor(state_);
  gtk_widget_set_visible(mount_button_, button != DriverButton::kNone);
  gtk_button_set_label(GTK_BUTTON(mount_button_), button == DriverButton::kTryAgain ? "Try Again" : "Mount");
  gtk_widget_set_sensitive(mount_button_, DriverButtonEnabled(state_));

  footer_ = FooterFor(state_);
  gtk_button_set_label(GTK_BUTTON(footer_button_), footer_.title.c_str());
  GtkStyleContext* style = gtk_widget_get_style_context(footer_button_);
  // Only a default footer is styled as suggested and made the window's default widget; otherwise
  // the window has no default.
  if (footer_.isDefault) {
    gtk_style_context_add_class(style, "suggested-action");
    gtk_window_set_default(window_, footer_button_);
  } else {
    gtk_style_context_remove_class(style, "suggested-action");
    gtk_window_set_default(window_, nullptr);
  }
}

void SetupWindow::Present() {
  // Created once, so presenting the window again adds no second timer.
  if (!timer_) {
    timer_ = g_timeout_add_seconds(static_cast<guint>(kRefreshInterval.count()), OnTick, this);
  }
  gtk_window_present(window_);
  // Refreshes now rather than waiting a full interval for the first tick.
  Refresh();
}

gboolean SetupWindow::OnTick(gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  // While the window is hidden the timer keeps firing but does no work.
  if (gtk_widget_get_visible(GTK_WIDGET(w->window_))) w->Refresh();
  return G_SOURCE_CONTINUE;
}

void SetupWindow::Refresh() {
  // A daemon that hangs would otherwise collect one more waiting status
  // read every tick.
  if (refreshing_) return;
  refreshing_ = true;
  // Copied so the worker thread never reads this object.
  const std::string status_url = paths_.statusURL;
  CallOffMain<Probe>(
      [status_url] {
        Probe p;
        p.up = HttpHealthProber(status_url).IsUp();
        if (p.up) p.status = ReadStatus(status_url);
        return p;
      },
      [this, alive = alive_](Probe p) {
        // After destruction nothing is touched, refreshing_ included.
        if (!*alive) return;
        refreshing_ = false;
        // What the probe heard is news for every window.
        service_.Heard(p.up);
        if (p.up) ApplyStatus(state_, p.status);
        Render();
      });
}

void SetupWindow::Mount() {
  // The driver row shows its working state before the request leaves.
  BeginMount(state_);
  Render();
  const std::string server = paths_.serverURL, status_url = paths_.statusURL;
  CallOffMain<MountResult>(
      [server, status_url] {
        MountResult r;
        r.reply = RequestMount(server);
        // Status is read after every mount request, whatever the reply was.
        r.status = ReadStatus(status_url);
        return r;
      },
      [this, alive = alive_](MountResult r) {
        if (!*alive) return;
        FinishMount(state_, r.reply, r.status);
        Render();
      });
}

void SetupWindow::FinishWith(bool connect_now) {
  // Hiding and stopping the timer end the periodic refresh; a later Present starts it again.
  gtk_widget_hide(GTK_WIDGET(window_));
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  // The handler may drop this window; nothing of it is touched after.
  Finish finish = finish_;
  finish(connect_now);
}

gboolean SetupWindow::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  // Escape acts as the footer button only when that button is not the default action. TRUE stops
  // the key there, and FALSE lets GTK handle it.
  if (event->keyval == GDK_KEY_Escape && !w->footer_.isDefault) {
    gtk_button_clicked(GTK_BUTTON(w->footer_button_));
    return TRUE;
  }
  return FALSE;
}

}  // namespace halvora::app
