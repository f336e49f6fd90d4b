// Docker and Xcode storage: what the local Docker engine and Apple's
// developer tools keep on disk, as one report per tool, and the cleanup of
// what the user picks from it.
//
// A report is a list of categories, each a list of items the user can
// select. Docker's categories are whole prune commands (one item each);
// Xcode's items are single simulators, runtimes and folders. A clean takes
// the latest report and the chosen ids: only what that report holds can be
// cleaned, so an id the user never saw is refused, never guessed.
//
// The tools are run as argument vectors through cmdrun, with a fixed search
// path; the machine's places go under devclean's system root and the user's
// under the home hook below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "devclean/progress.h"

namespace halvora::devtools {

struct Item {
  std::string Id;
  std::string Name;
  std::string Detail;   // omitted when empty
  int64_t Bytes = 0;
  int64_t Modified = 0;  // Unix seconds, omitted when 0
  bool Selected = false;
  std::string Blocked;  // why it cannot be deleted now; omitted when empty
};

struct Category {
  std::string Id;
  std::string Title;
  std::string Description;
  bool Review = false;    // the user should look before deleting
  bool Selected = false;  // preselected
  int64_t Bytes = 0;
  int Count = 0;
  std::vector<Item> Items;
  std::string Note;  // omitted when empty
};

struct Report {
  std::string Tool;  // "docker" or "xcode"
  bool Available = false;
  std::string Reason;  // "not_installed" or "not_running"; omitted when empty
  std::string Engine;  // omitted when empty
  std::vector<Category> Categories;
  int64_t Total = 0;
  std::string Note;  // omitted when empty
  int64_t ScannedAt = 0;
};

struct CleanResult {
  int64_t FreedBytes = 0;
  int Removed = 0;
  std::vector<std::string> Errors;
};

// Lists are written as [] when empty, never null.
void to_json(nlohmann::ordered_json& j, const Item& v);
void to_json(nlohmann::ordered_json& j, const Category& v);
void to_json(nlohmann::ordered_json& j, const Report& v);
void to_json(nlohmann::ordered_json& j, const CleanResult& v);

// The user's home folder, or "" when unknown: then no place under it is
// looked at or removed. Replaced only by tests, before any scan runs.
extern std::function<std::string()> home;

// How long each tool run may take; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds dockerDF{std::chrono::seconds(60)};
  std::chrono::milliseconds dockerPrune{std::chrono::seconds(900)};
  std::chrono::milliseconds xcodeSelect{std::chrono::seconds(60)};
  std::chrono::milliseconds simctlList{std::chrono::seconds(60)};
  std::chrono::milliseconds simDelete{std::chrono::seconds(120)};
  std::chrono::milliseconds runtimeDelete{std::chrono::seconds(300)};
};

// Never fails: a missing client is reason "not_installed", an engine that
// does not answer "not_running" with the client's error as the note.
Report ScanDocker(const base::Context& ctx, const Timeouts& t = {});
// last: the latest Docker report, or null when there is none. ids: chosen
// category ids. The caller finishes j.
CleanResult CleanDocker(const base::Context& ctx, const Report* last, const std::vector<std::string>& ids,
                        const devclean::Job& j, const Timeouts& t = {});

// Never fails: a listing that fails leaves its category out.
Report ScanXcode(const base::Context& ctx, const Timeouts& t = {});
// last: the latest Xcode report, or null. ids: chosen item ids ("sim:",
// "runtime:", "path:"). The caller finishes j.
CleanResult CleanXcode(const base::Context& ctx, const Report* last, const std::vector<std::string>& ids,
                       const devclean::Job& j, const Timeouts& t = {});

}  // namespace halvora::devtools
