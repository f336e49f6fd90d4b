/*
 * Turns a daemon snapshot, the service state and the user's switches into the tray's label and
 * tooltip, a disk header and a flat list of entries that the shell only draws. BuildDiskHeader
 * runs first, and BuildMenu copies its non-empty lines. All byte figures go through FormatBytes,
 * so the header, tooltip and menu print them the same way.
 */
#include "Halvora/model/status_menu.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace halvora::app {
namespace {

constexpr char kDot[] = " \u00b7 ";

// Text and Separator entries keep enabled false, so only Item entries can be clicked.
MenuEntry Text(std::string label) {
  MenuEntry e;
  e.label = std::move(label);
  return e;
}

MenuEntry Separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Separator;
  return e;
}

MenuEntry Item(std::string label, MenuAction action) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Item;
  e.label = std::move(label);
  e.action = action;
  e.enabled = true;
  return e;
}

}  // namespace

std::string RecommendationSymbol(const std::string& id) {
  // Ids match exactly, case included, so "Docker" gets the fallback.
  static const std::map<std::string, std::string> kSymbols = {
      {"dev-caches", "shippingbox"}, {"app-caches", "shippingbox"}, {"docker", "shippingbox"},
      {"dev-build", "hammer"},       {"xcode", "hammer"},           {"stale-apps", "app.dashed"},
      {"synced", "icloud"},          {"system-junk", "trash"},      {"duplicates", "doc.on.doc"},
      {"leftovers", "questionmark.app.dashed"},
  };
  auto it = kSymbols.find(id);
  return it == kSymbols.end() ? "sparkles" : it->second;
}

std::string TrayLabel(const std::optional<RecSnapshot>& fresh) {
  return fresh ? FormatBytes(fresh->free_bytes) : std::string();
}

std::string TrayTooltip(const RecSnapshot& s) {
  std::string t = FormatBytes(s.free_bytes) + " free on this computer";
  // A part is added, after a middle dot, only when it applies: the cloud part needs a positive
  // cloud total, and the freeable part at least one byte. For example, 45 GiB free, a cloud with 5
  // of 15 GiB free and no name, plus a 2 GiB item, gives "45.0 GB free on this computer · 50.0 GB
  // with the cloud · 2.0 GB can be freed".
  if (s.HasCloud()) t += kDot + FormatBytes(s.CombinedFree()) + " with " + s.CloudName();
  if (s.Reclaimable() >= 1) t += kDot + FormatBytes(s.Reclaimable()) + " can be freed";
  return t;
}

DiskHeader BuildDiskHeader(const std::optional<RecSnapshot>& s, const std::string& disk, bool last_low) {
  DiskHeader h;
  h.title = disk;
  h.low = last_low;
  // A missing snapshot or a non-positive total would make the fractions below meaningless, so the
  // header keeps the caller's low flag and a used fraction of 0.
  if (!s || s->total_bytes <= 0) {
    h.detail = "Waiting for Halvora\u2026";
    return h;
  }
  const double f = static_cast<double>(s->free_bytes), t = static_cast<double>(s->total_bytes);
  h.detail = FormatBytes(s->free_bytes) + " available of " + FormatBytes(s->total_bytes);
  // A warning forecast takes the freed line; bytes freed show only when no warning is due.
  if (s->forecast && s->forecast->Warning()) {
    h.freed = s->forecast->Text();
    h.freed_is_warning = true;
  } else if (s->freed_total >= 1) {
    h.freed = FormatBytes(s->freed_total) + " freed with Halvora";
  }
  if (s->HasCloud()) {
    h.combined = "With " + s->CloudName() + ": " + FormatBytes(s->CombinedFree()) + " of " + FormatBytes(s->CombinedTotal());
  }
  h.used = 1 - f / t;
  // The test is strictly below a tenth: 50 GiB free of 500 is not low (used 0.9), while 45 of 500
  // is.
  h.low = f / t < 0.1;
  return h;
}

std::optional<std::string> ServiceNotice(const ServiceState& s) {
  switch (s.phase) {
    case ServiceState::Phase::kRunning:
      return std::nullopt;
    case ServiceState::Phase::kStarting:
      return std::string("Starting Halvora\u2026");
    case ServiceState::Phase::kUnreachable:
      return std::string(kUnreachableShort);
    case ServiceState::Phase::kFailed:
      return std::string(kNotStartedShort);
  }
  // Reached only if phase holds a value outside the four named ones.
  return std::nullopt;
}

std::vector<MenuEntry> BuildMenu(const std::optional<RecSnapshot>& s, const DiskHeader& header,
                                 const MenuState& state) {
  std::vector<MenuEntry> m;
  // A service that does not run comes first: the figures below are the
  // last ones it gave. A failed start gives its reason, line by line, and
  // the way to its log and to another try.
  if (auto notice = ServiceNotice(state.service)) {
    m.push_back(Text(*notice));
    if (state.service.phase == ServiceState::Phase::kFailed) {
      std::string_view rest = state.service.reason;
      // Blank lines are dropped because a piece starting with a newline is skipped, and the last
      // piece runs to the end. For example, "a\n\nb\n" gives the lines a and b.
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (nl != 0) m.push_back(Text(std::string(rest.substr(0, nl))));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      m.push_back(Item("Open Log", MenuAction::OpenLog));
      m.push_back(Item("Try Again", MenuAction::TryAgain));
    }
    m.push_back(Separator());
  }
  // Header lines keep this order, and empty ones are left out.
  for (const std::string* line : {&header.title, &header.detail, &header.combined, &header.freed}) {
    if (!line->empty()) m.push_back(Text(*line));
  }
  m.push_back(Separator());

  const bool any = s && !s->items.empty();
  // The total counts every item, including those past the five shown.
  m.push_back(Text(any ? "Recommendations" + std::string(kDot) + FormatBytes(s->Reclaimable()) : "Recommendations"));
  if (!any) {
    // With no items, the line tells a running scan apart from an empty result. A missing snapshot
    // reads as nothing to clean.
    m.push_back(Text(s && s->scanning ? "Looking for space to free\u2026" : "Nothing to clean right now"));
  } else {
    const size_t shown = std::min<size_t>(s->items.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
      const auto& r = s->items[i];
      auto e = Item(r.title, MenuAction::OpenTab);
      e.detail = FormatBytes(r.bytes);
      e.tooltip = r.body;
      e.icon = RecommendationSymbol(r.id);
      e.tab = r.tab;
      m.push_back(std::move(e));
    }
  }

  m.push_back(Separator());
  m.push_back(Item("Open Halvora", MenuAction::OpenApp));
  m.push_back(Item("Show Halvora Folder", MenuAction::ShowFolder));
  m.push_back(Separator());
  m.push_back(Item("Notify Me About Recommendations", MenuAction::ToggleNotify));
  // checked goes on the entry just pushed; only these two switches set it.
  m.back().checked = state.notify;
  m.push_back(Item("Open at Login", MenuAction::ToggleLogin));
  m.back().checked = state.login;
  m.push_back(Separator());
  m.push_back(Item("Quit Halvora", MenuAction::Quit));
  m.push_back(Text(state.daemon_is_child ? "Cloud tiering stops when you quit." :
                                           "Cloud tiering keeps running after you quit."));
  return m;
}

}  // namespace halvora::app
