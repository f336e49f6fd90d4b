// One scan from roots to groups: list, bucket by size (a lone file counts
// when the drive holds a file of its size), compare, then group the local
// copies with the drive's copies of the same content.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>

#include "base/files.h"
#include "devclean/home.h"
#include "dupes/scan_parts.h"

namespace halvora::dupes {
namespace {

// Lower-cases byte by byte, casting through unsigned char so bytes above 127 are valid input to
// tolower. Cloud MD5s are keyed this way so they match the lower-case hashes from Compare.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Returns the text after the last slash, or the whole string when there is none: "/a/b.jpg" gives
// "b.jpg".
std::string BaseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "a" gives ".", "/x" gives "/", "/a/b" gives "/a".
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// This is the one failure Scan reports, returned when List or Compare stopped because the context
// ended.
base::Error Cancelled() { return base::Error("context canceled", base::ErrorKind::kCancelled); }

// Requires at least one local entry, since front() names the group. The sort puts the oldest copy
// first, then the shorter path, then the lexically smaller one, and that copy becomes Keep. For
// example, equal mtimes with "/a/x" and "/ab/x" keep "/a/x".
Group MakeGroup(const std::string& md5, std::vector<detail::Entry> local,
                const std::vector<const CloudFile*>& cloud, const std::string& homeDir, Result* r) {
  std::sort(local.begin(), local.end(), [](const detail::Entry& a, const detail::Entry& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  });
  Group g;
  g.ID = md5;
  g.Bytes = local.front().size;
  g.Kind = KindOf(local.front().path);
  g.Keep = local.front().path;
  for (const detail::Entry& e : local) {
    g.Files.push_back(File{e.path, BaseName(e.path), detail::DisplayFolder(Parent(e.path), homeDir),
                           e.mtime, false});
    // Remove's Unchanged later matches each local path against this stamp (size, mtime, ctime,
    // device, inode) before deleting anything.
    r->stamps[e.path] = e.stamp;
  }
  for (const CloudFile* c : cloud) {
    // A cloud copy is shown under "Halvora" plus its parent: "/Photos/a.jpg" shows as
    // "Halvora/Photos".
    g.Files.push_back(File{c->Path, BaseName(c->Path), "Halvora" + Parent(c->Path), c->Mtime, true});
  }
  // Only local copies beyond the first count as wasted. Three local 10 MB copies give 20 MB, and
  // one local copy with any number of cloud copies gives 0.
  g.Wasted = static_cast<int64_t>(local.size() - 1) * g.Bytes;
  g.InDrive = !cloud.empty();
  return g;
}

}  // namespace

namespace detail {

// When home is "/home/u", "/home/u" gives "~" and "/home/u/Pics" gives "~/Pics". "/home/user2" is
// left alone because the character after the prefix is not '/'. An empty home changes nothing.
std::string DisplayFolder(const std::string& dir, const std::string& homeDir) {
  if (homeDir.empty()) return dir;
  if (dir == homeDir) return "~";
  if (dir.size() > homeDir.size() && dir.compare(0, homeDir.size(), homeDir) == 0 &&
      dir[homeDir.size()] == '/') {
    return "~" + dir.substr(homeDir.size());
  }
  return dir;
}

}  // namespace detail

std::vector<std::string> DefaultRoots() {
  // When no home lookup is set, or it yields nothing, there are no default roots.
  std::string h = home ? home() : std::string();
  if (h.empty()) return {};
  // The user's folders where user-dirs.dirs puts them ("Dokumente",
  // ~/media/photos), and the Mac's Movies beside them.
  std::vector<std::string> wanted;
  for (const char* name : {"DOWNLOAD", "DOCUMENTS", "DESKTOP", "PICTURES", "VIDEOS", "MUSIC"})
    wanted.push_back(devclean::UserFolderOf(h, name));
  wanted.push_back(base::JoinPath(h, "Movies"));
  // A folder inside another is listed once, with the outer one: listed twice,
  // each of its files would be its own duplicate.
  std::vector<std::string> roots;
  for (const std::string& r : wanted) {
    if (r.empty()) continue;
    bool inside = false;
    // A root is dropped when another root is a prefix ending in '/': "/h/Pictures/Shots" is
    // covered by "/h/Pictures". Two equal roots are not "inside" each other, so the find below
    // keeps only the first.
    for (const std::string& o : wanted)
      inside = inside || (!o.empty() && r.starts_with(o + "/"));
    if (!inside && std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  }
  return roots;
}

base::Result<std::shared_ptr<Result>> Scan(const base::Context& ctx,
                                           const std::vector<std::string>& roots,
                                           const std::vector<std::string>& skip,
                                           const std::vector<CloudFile>& cloud,
                                           const ProgressFunc& progress) {
  auto r = std::make_shared<Result>();
  r->Roots = roots;
  // ScannedAt is in whole Unix seconds.
  r->ScannedAt = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();

  std::vector<detail::Entry> listed;
  // The listing fails only when the context ended it, and nothing partial is returned.
  if (!detail::List(ctx, roots, skip, &listed, &r->UnreadableFolders, progress)) return base::Fail(Cancelled());
  r->Scanned = static_cast<int64_t>(listed.size());

  std::unordered_map<int64_t, std::vector<detail::Entry>> bySize;
  // Entries are moved out, so listed holds only emptied entries after this loop.
  for (detail::Entry& e : listed) bySize[e.size].push_back(std::move(e));
  std::unordered_map<int64_t, int> cloudSizes;
  std::unordered_map<std::string, std::vector<const CloudFile*>> cloudByMD5;
  for (const CloudFile& c : cloud) {
    // Drive sizes count only files of at least kMinBytes that carry an MD5. cloudByMD5 below takes
    // every cloud file with an MD5, whatever its size.
    if (c.Bytes < kMinBytes || c.MD5.empty()) continue;
    ++cloudSizes[c.Bytes];
  }
  for (const CloudFile& c : cloud) {
    if (!c.MD5.empty()) cloudByMD5[Lower(c.MD5)].push_back(&c);
  }

  std::vector<std::vector<detail::Entry>> buckets;
  std::vector<bool> whole;
  for (auto& [size, files] : bySize) {
    bool inCloud = cloudSizes.contains(size);
    // A size held by one local file is compared only when the drive has a file of that size. Its
    // whole flag lets Compare hash even a lone file.
    if (files.size() < 2 && !inCloud) continue;
    buckets.push_back(std::move(files));
    whole.push_back(inCloud);
  }
  auto byMD5 = detail::Compare(ctx, std::move(buckets), whole, progress);
  // A cancellation during the comparison discards whatever was hashed.
  if (ctx.Done()) return base::Fail(Cancelled());

  std::string homeDir = home ? home() : std::string();
  for (auto& [md5, local] : byMD5) {
    // kNone is static, so copies can bind to it by reference when the drive has no file with this
    // MD5.
    static const std::vector<const CloudFile*> kNone;
    auto it = cloudByMD5.find(md5);
    const auto& copies = it == cloudByMD5.end() ? kNone : it->second;
    // A group needs two copies in all, so one local copy plus one drive copy is enough.
    if (local.size() + copies.size() < 2) continue;
    Group g = MakeGroup(md5, std::move(local), copies, homeDir, r.get());
    r->Wasted += g.Wasted;
    if (g.InDrive) r->InDrive += g.Bytes;
    r->Groups.push_back(std::move(g));
  }
  // Groups that waste the most come first, then bigger files, then MD5 order so equal groups keep
  // a stable order. Groups with a single local copy waste 0 and sink to the end.
  std::sort(r->Groups.begin(), r->Groups.end(), [](const Group& a, const Group& b) {
    if (a.Wasted != b.Wasted) return a.Wasted > b.Wasted;
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.ID < b.ID;
  });
  return r;
}

}  // namespace halvora::dupes
