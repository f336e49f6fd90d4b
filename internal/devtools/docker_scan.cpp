// Docker's disk usage as one report: one category per kind of thing an
// engine can prune, sized by what it says is reclaimable.
#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "devtools/docker.h"
#include "devtools/shared.h"

namespace halvora::devtools {

namespace {

// Maps the Type text that docker system df prints for a row to the category shown for it; review
// and selected are copied onto both the category and its single item.
struct DockerCat {
  const char* type;
  const char* id;
  const char* title;
  const char* description;
  bool review;
  bool selected;
};

// In report order.
constexpr DockerCat kDockerCats[] = {
    {"Images", "images", "Unused images",
     "Images no container uses. Pulled or built again when you next need them.", false, true},
    {"Build Cache", "build_cache", "Build cache",
     "Layers cached by docker build. Your next builds take a little longer.", false, true},
    {"Containers", "containers", "Stopped containers",
     "Containers that have exited. Running ones are left alone.", false, true},
    {"Local Volumes", "volumes", "Unused volumes",
     "Volumes no container is using. They can hold database files and other data, so check before removing.",
     true, false},
};

// Only added when dockerEngine() reports Docker Desktop.
constexpr const char* kDesktopNote =
    "Docker Desktop hands the space back to macOS gradually, so Finder may take a while to show it.";

// A whole number, sign allowed; anything else counts 0.
int64_t readCount(std::string_view s) {
  // from_chars takes no leading '+', so it is stripped first: "+3" reads 3, while "-2" reads -2.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text fails the end check, so "3 (1 active)" counts 0 rather than 3.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// A row whose keys hold something other than text does not decode.
bool readRow(const nlohmann::json& j, dfRow& row) {
  // A missing or null key leaves its field empty without failing, but {"Type":"Images","Size":1}
  // fails because Size is a number.
  if (!j.is_object()) return false;
  struct Field {
    const char* key;
    std::string* into;
  } fields[] = {{"Type", &row.Type},
                {"TotalCount", &row.TotalCount},
                {"Active", &row.Active},
                {"Size", &row.Size},
                {"Reclaimable", &row.Reclaimable}};
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *f.into = it->get<std::string>();
  }
  return true;
}

// 1 gives "1 item", 0 and 3 give "0 items" and "3 items".
std::string itemsDetail(int count) { return std::to_string(count) + (count == 1 ? " item" : " items"); }

}  // namespace

std::map<std::string, dfRow> parseDF(std::string_view out) {
  std::map<std::string, dfRow> rows;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A last line with no newline is still parsed; a trailing newline leaves an empty view that
    // ends the loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // Parsed without exceptions, so a bad line comes back discarded and is skipped instead of
    // ending the scan.
    auto j = nlohmann::json::parse(line, nullptr, false);
    dfRow row;
    if (j.is_discarded() || !readRow(j, row)) continue;
    // A row with no Type key is stored under "", which matches none of kDockerCats.
    rows[row.Type] = std::move(row);
  }
  return rows;
}

base::Result<std::map<std::string, dfRow>> dockerDF(const base::Context& ctx, const std::string& docker,
                                                    std::chrono::milliseconds timeout) {
  auto r = run(ctx, timeout, {}, docker, {"system", "df", "--format", "{{json .}}"});
  // Any failure of the run is passed up; ScanDocker reports it as not_running with this message as
  // the note.
  if (!r.status) return base::Fail(r.status.error());
  return parseDF(r.out);
}

Report ScanDocker(const base::Context& ctx, const Timeouts& t) {
  Report rep;
  rep.Tool = "docker";
  // Read from the application and home folders, not from docker, so even a not_installed report
  // names the engine.
  rep.Engine = dockerEngine();
  std::string docker = dockerBinary();
  if (docker.empty()) {
    rep.Reason = "not_installed";
    finish(rep);
    return rep;
  }
  auto rows = dockerDF(ctx, docker, t.dockerDF);
  if (!rows) {
    rep.Reason = "not_running";
    rep.Note = rows.error().message();
    finish(rep);
    return rep;
  }
  rep.Available = true;
  // Walking kDockerCats rather than the rows fixes the report order and ignores row types it does
  // not list.
  for (const auto& c : kDockerCats) {
    auto it = rows->find(c.type);
    if (it == rows->end()) continue;
    const dfRow& row = it->second;
    int64_t bytes = parseDockerSize(row.Reclaimable);
    // Prunable count is total minus active: Images with TotalCount 10 and Active 3 gives 7.
    int64_t count = readCount(row.TotalCount);
    // Every cache entry can go, in use or not, so none is subtracted.
    if (std::string_view(c.type) != "Build Cache") count -= readCount(row.Active);
    // Active above total would go negative, so it clamps to 0; the top bound keeps the int cast
    // below exact.
    count = std::clamp<int64_t>(count, 0, std::numeric_limits<int>::max());
    // A category is kept when either value is nonzero, so stopped containers using 0 bytes still
    // show with their count.
    if (bytes == 0 && count == 0) continue;
    Category cat{.Id = c.id, .Title = c.title, .Description = c.description, .Review = c.review,
                 .Selected = c.selected, .Bytes = bytes, .Count = static_cast<int>(count)};
    // The one item carries the category's id, so a chosen item id is also a key of the category
    // map that CleanDocker builds from this report.
    cat.Items.push_back(Item{.Id = c.id, .Name = c.title, .Detail = itemsDetail(cat.Count), .Bytes = bytes,
                             .Selected = c.selected});
    rep.Categories.push_back(std::move(cat));
  }
  if (rep.Engine == "Docker Desktop") rep.Note = kDesktopNote;
  finish(rep);
  return rep;
}

}  // namespace halvora::devtools
