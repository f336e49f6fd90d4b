// One scan: every category measured in catalogue order into one Result.
#include <algorithm>
#include <chrono>

#include "base/platform_kind.h"
#include "sysclean/catalogue.h"

namespace halvora::sysclean {
namespace {

// This caps the items a category carries; Count and Bytes still cover everything found.
constexpr size_t kMaxItems = 300;

}  // namespace

// Labels are copied from the spec and its scan is run. Items are sorted largest first, and count
// and bytes are summed over all of them before the list is cut to kMaxItems. So 350 logs report
// count 350 and all their bytes but carry only the largest 300.
Category build(const base::Context& ctx, const spec& s) {
  Category c;
  c.ID = s.id;
  c.Title = s.title;
  c.Description = s.desc;
  c.Kind = s.kind;
  c.Selected = s.selected;
  c.Auto = s.autoClean;
  Found f = s.scan(ctx);
  std::sort(f.items.begin(), f.items.end(), [](const Item& a, const Item& b) { return a.Bytes > b.Bytes; });
  c.Count = static_cast<int64_t>(f.items.size());
  for (const Item& it : f.items) c.Bytes += it.Bytes;
  c.Note = f.note;
  // f.err is false when it holds an error. Each known error then picks a state: unmeasured sets
  // bytes to -1, locked and denied set a permission and unselect the category. A plain permission
  // failure adds a note only when the scan gave none.
  if (!f.err) {
    const base::Error& e = f.err.error();
    if (e.Is(errUnmeasured)) {
      c.Bytes = -1;
    } else if (e.Is(errLocked)) {
      c.Permission = "ask";
      c.Selected = false;
    } else if (e.Is(errDenied)) {
      c.Permission = "denied";
      c.Selected = false;
    } else if (e.kind() == base::ErrorKind::kPermission && c.Note.empty()) {
      c.Note = base::OnLinux() ? "Halvora isn’t allowed to look inside (permission denied)."
                               : "Needs Full Disk Access to look inside (System Settings › Privacy & Security).";
    }
  }
  if (f.items.size() > kMaxItems) f.items.resize(kMaxItems);
  c.Items = std::move(f.items);
  return c;
}

// A category with neither items nor a note is dropped. Only positive bytes are added to Total, so
// a -1 never lowers it. Once the context is done, the loop stops between categories.
Result ScanWith(const base::Context& ctx, const std::vector<spec>& catalogue) {
  const auto start = std::chrono::steady_clock::now();
  Result r;
  for (const spec& s : catalogue) {
    if (ctx.Done()) break;
    Category c = build(ctx, s);
    if (c.Items.empty() && c.Note.empty()) continue;
    if (c.Bytes > 0) r.Total += c.Bytes;
    r.Categories.push_back(std::move(c));
  }
  r.ScannedAt = unixNow();
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

std::shared_ptr<Result> Scan(const base::Context& ctx) { return std::make_shared<Result>(ScanWith(ctx, specs())); }

}  // namespace halvora::sysclean
