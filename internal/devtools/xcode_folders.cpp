// The folders Xcode fills under ~/Library/Developer: caches and clones it
// makes again by itself, symbols copied from devices, and archives.
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "devtools/shared.h"
#include "devtools/xcode.h"
#include "walk/walk.h"

namespace halvora::devtools {

namespace {

// A whole-folder category gets its single item only at or above this size, 1 << 20 = 1048576
// bytes; one block less leaves the category out.
constexpr int64_t kMinFolderBytes = 1 << 20;

// One row per folder category: id, title, desc, review and selected go straight onto the Category;
// rel is the path below the home folder; perItem lists each archive as its own item instead of one
// item for the whole folder.
struct xfolder {
  const char* id;
  const char* title;
  const char* desc;
  const char* rel;
  bool review;
  bool perItem;
  bool selected;
};

// The rows' order is the order of the folder categories in the report; device_support has an empty
// rel because deviceSupportItems looks in three platform folders of its own.
constexpr xfolder kFolders[] = {
    {"test_devices", "Test device clones",
     "Copies of simulators made while running tests. Made again on the next test run.",
     "Library/Developer/XCTestDevices", false, false, true},
    {"previews", "SwiftUI preview data",
     "Simulators and builds behind Xcode previews. Rebuilt when you open a preview.",
     "Library/Developer/Xcode/UserData/Previews", false, false, true},
    {"sim_caches", "Simulator caches", "Caches CoreSimulator rebuilds on demand.",
     "Library/Developer/CoreSimulator/Caches", false, false, true},
    {"device_support", "watchOS, tvOS & visionOS device support",
     "Debug symbols copied from devices you connected. Copied again the next time you connect one.", "", false,
     true, true},
    {"archives", "Archives",
     "App builds you archived for distribution. They contain the debug symbols for crash reports of released "
     "versions: keep the ones you still support.",
     "Library/Developer/Xcode/Archives", true, true, false},
};

// One item per sub-folder of each platform's device-support folder. A link
// standing in for a platform folder is not followed: its target is not
// Xcode's, and listing it would offer that target for deletion.
std::vector<Item> deviceSupportItems(const base::Context& ctx) {
  std::vector<Item> items;
  for (const char* platform : {"watchOS", "tvOS", "visionOS"}) {
    // homePlace gives an empty string when there is no usable home, and then that platform is
    // skipped.
    std::string folder = homePlace(std::string("Library/Developer/Xcode/") + platform + " DeviceSupport");
    if (folder.empty()) continue;
    walk::Options o;
    o.ctx = ctx;
    walk::Walk(folder, o, [&](const walk::Entry& e) {
      // Depth 0 is the platform folder itself: the walk goes on only when it is a directory, so a
      // missing or non-directory platform folder yields no items.
      if (e.depth == 0) return e.IsDir() ? walk::Action::kContinue : walk::Action::kSkip;
      // Loose files directly in the platform folder get no item.
      if (!e.IsDir()) return walk::Action::kContinue;
      // The name joins the platform and the sub-folder name, so "watchOS" and "10.2 (21S364)" give
      // "watchOS 10.2 (21S364)".
      items.push_back(Item{.Id = "path:" + e.path,
                           .Name = std::string(platform) + " " + e.name,
                           .Bytes = dirSize(ctx, e.path),
                           .Modified = e.st.st_mtime,
                           .Selected = true});
      // The sub-folder has been measured whole by dirSize, so the walk does not descend into it.
      return walk::Action::kSkip;
    });
  }
  return items;
}

// Every .xcarchive below the archives folder (Xcode files them by date).
std::vector<Item> archiveItems(const base::Context& ctx, const std::string& root) {
  static constexpr std::string_view kSuffix = ".xcarchive";
  std::vector<Item> items;
  walk::Options o;
  o.ctx = ctx;
  walk::Walk(root, o, [&](const walk::Entry& e) {
    // Depth 0 and folders not ending in .xcarchive continue, so the walk descends through the
    // folders Xcode files archives in until it meets an archive.
    if (e.depth == 0 || !e.IsDir() || !e.name.ends_with(kSuffix)) return walk::Action::kContinue;
    // Drops "/" plus the name to get the folder holding the archive; the last element of that
    // folder becomes Detail.
    std::string parent = e.path.substr(0, e.path.size() - e.name.size() - 1);
    items.push_back(Item{.Id = "path:" + e.path,
                         .Name = e.name.substr(0, e.name.size() - kSuffix.size()),
                         .Detail = parent.substr(parent.rfind('/') + 1),
                         .Bytes = dirSize(ctx, e.path),
                         .Modified = e.st.st_mtime,
                         .Selected = false});
    return walk::Action::kSkip;
  });
  // Newest first by modification time; the stable sort keeps walk order between equal times.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.Modified > b.Modified; });
  return items;
}

}  // namespace

std::vector<Category> folderCategories(const base::Context& ctx) {
  std::vector<Category> out;
  for (const auto& f : kFolders) {
    Category cat{.Id = f.id, .Title = f.title, .Description = f.desc, .Review = f.review, .Selected = f.selected};
    // The id is copied into a string so == compares text; comparing the const char* directly would
    // compare pointers.
    std::string id = f.id;
    if (id == "device_support") {
      cat.Items = deviceSupportItems(ctx);
    } else {
      std::string path = homePlace(f.rel);
      // Without a home there is nowhere to look, and the category is left out.
      if (path.empty()) continue;
      if (f.perItem) {
        cat.Items = archiveItems(ctx, path);
      } else if (int64_t size = dirSize(ctx, path); size >= kMinFolderBytes) {
        cat.Items.push_back(Item{.Id = "path:" + path, .Name = f.title, .Bytes = size, .Selected = true});
        // Count is filled here only for the single whole-folder item.
        cat.Count = 1;
      }
    }
    // Categories without items are dropped, so a folder below the size limit or an empty archives
    // folder does not appear.
    if (!cat.Items.empty()) out.push_back(std::move(cat));
  }
  return out;
}

}  // namespace halvora::devtools
