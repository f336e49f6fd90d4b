// Simulators and simulator runtimes from simctl's JSON listings. A listing
// that does not decode as a whole is left out rather than half read, the
// way a typed decoder would refuse it.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "devtools/shared.h"
#include "devtools/xcode.h"

namespace halvora::devtools {

namespace {

using json = nlohmann::json;

// Each reads key into out when it holds the right type (absent and null
// leave out as it is); a value of another type fails the whole listing.
bool readText(const json& o, const char* key, std::string& out) {
  // Absent and null keys succeed without touching out, so the caller's default stays.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool readBool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool readNumber(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Whole numbers are taken as they are; a floating value is truncated toward zero, so 5000.9
  // becomes 5000.
  if (it->is_number_integer()) out = it->get<int64_t>();
  else if (it->is_number()) out = static_cast<int64_t>(it->get<double>());
  else return false;
  return true;
}

struct simDevice {
  std::string udid, name, state, dataPath, lastUsedAt, availabilityError;
  bool isAvailable = false;
  int64_t dataPathSize = 0;
};

// The && chain stops at the first field of the wrong type, and a list entry that is not an object
// fails at once.
bool readDevice(const json& o, simDevice& d) {
  return o.is_object() && readText(o, "udid", d.udid) && readText(o, "name", d.name) &&
         readText(o, "state", d.state) && readBool(o, "isAvailable", d.isAvailable) &&
         readText(o, "dataPath", d.dataPath) && readNumber(o, "dataPathSize", d.dataPathSize) &&
         readText(o, "lastUsedAt", d.lastUsedAt) && readText(o, "availabilityError", d.availabilityError);
}

struct simRuntime {
  std::string identifier, version, build, lastUsedAt, platformIdentifier, runtimeIdentifier, state;
  bool deletable = false;
  int64_t sizeBytes = 0;
};

bool readRuntime(const json& o, simRuntime& r) {
  return o.is_object() && readText(o, "identifier", r.identifier) && readText(o, "version", r.version) &&
         readText(o, "build", r.build) && readBool(o, "deletable", r.deletable) &&
         readText(o, "lastUsedAt", r.lastUsedAt) && readText(o, "platformIdentifier", r.platformIdentifier) &&
         readText(o, "runtimeIdentifier", r.runtimeIdentifier) && readNumber(o, "sizeBytes", r.sizeBytes) &&
         readText(o, "state", r.state);
}

// The simulator's own folder holds its data folder and its settings.
int64_t deviceFolderSize(const base::Context& ctx, const std::string& dataPath) {
  // An empty or relative dataPath gives 0, rather than measuring a folder relative to the working
  // folder.
  if (dataPath.empty() || dataPath.front() != '/') return 0;
  std::string clean = base::CleanPath(dataPath);
  auto slash = clean.rfind('/');
  // Measures the parent of the data folder: ".../Devices/C3/data" gives ".../Devices/C3", and a
  // data path of the form "/x" has its slash at 0 and gives "/".
  return dirSize(ctx, slash == 0 ? "/" : clean.substr(0, slash));
}

}  // namespace

std::optional<Category> simulatorCategory(const base::Context& ctx, std::string_view devicesJson,
                                          std::map<std::string, int>& simCount) {
  // Parses without throwing; bad JSON comes back as a discarded value that is checked next.
  json top = json::parse(devicesJson, nullptr, false);
  if (top.is_discarded() || !top.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, simDevice>> devices;
  auto lists = top.find("devices");
  // A missing or null "devices" key leaves the list empty, which ends in no category below.
  if (lists != top.end() && !lists->is_null()) {
    if (!lists->is_object()) return std::nullopt;
    for (const auto& [runtime, list] : lists->items()) {
      if (list.is_null()) continue;
      // A null list for a runtime is skipped, but any other non-array value fails the whole
      // listing.
      if (!list.is_array()) return std::nullopt;
      for (const auto& o : list) {
        simDevice d;
        if (!readDevice(o, d)) return std::nullopt;
        // Each device keeps the runtime key it was listed under, for its label and the simulator
        // count.
        devices.emplace_back(runtime, std::move(d));
      }
    }
  }

  Category cat{.Id = "simulators",
               .Title = "Simulators",
               .Description = "Simulated devices with their installed apps and data. Ones for iOS versions you no "
                              "longer have are selected; the rest are yours to judge by when you last used them."};
  for (const auto& [runtime, d] : devices) {
    // Counted per runtime key of the device listing; runtimeCategory looks these counts up by each
    // runtime's runtimeIdentifier.
    ++simCount[runtime];
    Item it{.Id = "sim:" + d.udid,
            .Name = d.name,
            .Detail = runtimeLabel(runtime),
            .Bytes = d.dataPathSize != 0 ? d.dataPathSize : deviceFolderSize(ctx, d.dataPath),
            .Modified = ts(d.lastUsedAt),
            .Selected = !d.isAvailable};
    if (!d.isAvailable) it.Detail += " · runtime no longer installed";
    // A booted simulator is blocked and unselected even when its runtime is gone.
    if (d.state == "Booted") {
      it.Blocked = "Running; shut it down first";
      it.Selected = false;
    }
    cat.Items.push_back(std::move(it));
  }
  if (cat.Items.empty()) return std::nullopt;
  // Largest first; the stable sort keeps listing order between equal sizes.
  std::stable_sort(cat.Items.begin(), cat.Items.end(), [](const Item& a, const Item& b) { return a.Bytes > b.Bytes; });
  return cat;
}

std::optional<Category> runtimeCategory(std::string_view runtimesJson, const std::map<std::string, int>& simCount) {
  json top = json::parse(runtimesJson, nullptr, false);
  if (top.is_discarded() || !top.is_object()) return std::nullopt;
  std::vector<simRuntime> runtimes;
  // The keys of the top object are not used; every non-null value must decode as a runtime.
  for (const auto& [key, o] : top.items()) {
    if (o.is_null()) continue;
    simRuntime r;
    if (!readRuntime(o, r)) return std::nullopt;
    runtimes.push_back(std::move(r));
  }

  std::map<std::string, std::string> newest;
  for (const auto& r : runtimes) {
    auto [it, added] = newest.emplace(platformName(r.platformIdentifier), r.version);
    // Keeps the highest version per platform by piece-wise order: 17.2, 17.10 and 17.0 leave
    // 17.10.
    if (!added && versionLess(it->second, r.version)) it->second = r.version;
  }

  Category cat{.Id = "runtimes",
               .Title = "Simulator runtimes",
               .Description = "Whole iOS, watchOS, tvOS and visionOS versions for simulators. Download them again "
                              "from Xcode → Settings → Components when needed.",
               .Note = "Removing a runtime also removes its simulators."};
  for (const auto& r : runtimes) {
    // Runtimes simctl marks as not deletable get no item.
    if (!r.deletable) continue;
    std::string platform = platformName(r.platformIdentifier);
    auto used = simCount.find(r.runtimeIdentifier);
    int n = used == simCount.end() ? 0 : used->second;
    std::string detail = n == 0   ? "no simulators use it"
                         : n == 1 ? "1 simulator uses it"
                                  : std::to_string(n) + " simulators use it";
    if (!r.build.empty()) detail += " · " + r.build;
    // The newest by version order, whatever its spelling ("17.2" and "17.2.0").
    bool isNewest = !versionLess(r.version, newest[platform]);
    cat.Items.push_back(Item{.Id = "runtime:" + r.identifier,
                             .Name = platform + " " + r.version,
                             .Detail = std::move(detail),
                             .Bytes = r.sizeBytes,
                             .Modified = ts(r.lastUsedAt),
                             .Selected = n == 0 && !isNewest});
  }
  if (cat.Items.empty()) return std::nullopt;
  // Descending by name as text, so "tvOS 17.0" comes before "iOS 17.2", which comes before "iOS
  // 17.10" and "iOS 17.0".
  std::stable_sort(cat.Items.begin(), cat.Items.end(), [](const Item& a, const Item& b) { return a.Name > b.Name; });
  return cat;
}

}  // namespace halvora::devtools
