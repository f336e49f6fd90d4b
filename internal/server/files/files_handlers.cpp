// The Files page's daemon side: listing and search, new folders, the demo
// seed, the per-file actions and the passes run at once. Every path taken
// here is a drive path, a key of the store; host paths come only from the
// store (a node's inode names its blob).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/files.h"
#include "db/paths.h"
#include "server/drive_paths.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// Search answers at most this many nodes: with 104 matches in the store, the test gets 100 back.
constexpr int64_t kSearchLimit = 100;
// A listing is answered a page at a time, so a folder of any size costs
// the daemon one page of memory per request.
constexpr int64_t kDefaultPage = 1000;
// A larger requested limit is cut to this rather than refused, so limit=9000 lists 5000 entries
// per page.
constexpr int64_t kMaxPage = 5000;

// No nodes give [] rather than null, which is how a file's listing and an empty search answer.
nlohmann::ordered_json NodeList(const std::vector<db::Node>& nodes) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& n : nodes) a.push_back(db::ToJSON(n));
  return a;
}

// The whole text as a decimal 64-bit integer.
std::optional<int64_t> ParseInode(std::string_view s) {
  // Serves page limits as well as inodes. Empty text, trailing bytes such as "12x" and values past
  // int64 give nullopt; a leading '-' parses, so "-3" comes back as -3 and callers check the
  // range.
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A listing's cursor: "d" or "f" (the last entry a folder or a file) and
// its name in hex, so any bytes a name holds travel safely in a URL and in
// JSON.
std::string EncodeCursor(const db::Node& last) {
  // Each name byte becomes its high and low nibble in lower-case hex, so a folder named "ab" gives
  // "d6162" (0x61, 0x62).
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, last.IsDir ? 'd' : 'f');
  for (unsigned char c : last.Name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<db::Store::ChildCursor> DecodeCursor(std::string_view text) {
  // A valid cursor is one kind letter plus pairs of digits, so its length is odd: "d616" is
  // refused, and "f" alone decodes to an empty name.
  if (text.empty() || (text[0] != 'd' && text[0] != 'f') || text.size() % 2 == 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are accepted as well, though EncodeCursor writes only lower case.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  db::Store::ChildCursor cur;
  cur.isDir = text[0] == 'd';
  for (size_t i = 1; i < text.size(); i += 2) {
    // text[i + 1] is in range because the odd length was checked above.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    cur.name += static_cast<char>(hi * 16 + lo);
  }
  return cur;
}

// One demo file: its folder, its name, its size in KiB (not used for the welcome file, whose size
// is its text), how many days back it is dated, and whether the seed evicts it after the upload
// pass.
struct Sample {
  const char* folder;
  const char* name;
  int64_t kib;
  int64_t ageDays;
  bool evictNow;
};

// Made under the root before any file; each entry's text after the leading "/" becomes the
// folder's name.
constexpr const char* kSampleFolders[] = {"/Media Archive", "/Design Assets", "/Backups"};
constexpr Sample kSamples[] = {
    {"/Media Archive", "Keynote_4K_Master.mov", 2048, 45, true},
    {"/Media Archive", "Podcast_Episode_14.wav", 1024, 38, true},
    {"/Design Assets", "Brand_System_2026.fig", 512, 5, false},
    {"/Design Assets", "Product_Launch_Deck.pdf", 768, 2, false},
    {"/Backups", "Database_Snapshot_Q3.sql.gz", 1536, 62, true},
    {"/", "Welcome_to_Halvora.txt", 4, 0, false},
};
constexpr std::string_view kWelcomeText =
    "Welcome to Halvora!\n\nYour Mac now seamlessly tiers stale files to Google Drive while keeping them visible as "
    "0-byte stubs.\nTry clicking 'Evict to Cloud' on any synced file to reclaim Mac disk space, then click "
    "'Hydrate' to download it back on demand!\n";

// Loops because write may take fewer bytes than asked. It retries only on EINTR and treats a
// zero-byte write as failure, so the loop cannot spin.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes a sample's blob: the text, or that many random bytes.
bool WriteSampleBlob(const std::string& path, std::string_view text, int64_t randomBytes) {
  // O_TRUNC cuts any file already at the blob path to zero before writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // Non-empty text wins and randomBytes is then ignored; empty text with randomBytes 0 leaves an
  // empty file.
  if (!text.empty()) {
    ok = WriteAll(fd, text.data(), text.size());
  } else {
    // Each round refills a 64 KiB buffer and writes the smaller of it and what is left. For
    // example, 1536 KiB takes 24 full rounds.
    std::mt19937_64 rng{std::random_device{}()};
    std::vector<uint64_t> buf(64 * 1024 / sizeof(uint64_t));
    for (int64_t left = randomBytes; ok && left > 0;) {
      for (auto& w : buf) w = rng();
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() * sizeof(uint64_t))));
      ok = WriteAll(fd, reinterpret_cast<const char*>(buf.data()), n);
      left -= static_cast<int64_t>(n);
    }
  }
  // close runs even after a failed write, so the descriptor is released; a failed close also
  // counts as failure.
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Only nudges the uploader without waiting, and does nothing when no tiering engine is wired in.
void Server::triggerUpload() {
  if (deps_.tiering) deps_.tiering->TriggerUpload();
}

// A non-blank q searches the whole drive and answers with path "/" and no paging. Otherwise it
// resolves a folder by inode or path and answers one page of its children, with a cursor for the
// next page.
void Server::handleFiles(const httplib::Request& req, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  // Trimmed, so a q of only spaces ("%20%20") falls through to listing the root, and a search
  // echoes the trimmed query.
  std::string q(TrimSpace(req.get_param_value("q")));
  if (!q.empty()) {
    auto found = deps_.store->SearchNodes(q, kSearchLimit);
    if (!found) {
      writeError(res, 500, found.error().message());
      return;
    }
    writeJSON(res, 200, nlohmann::ordered_json{{"path", "/"}, {"query", q}, {"nodes", NodeList(*found)}});
    return;
  }
  int64_t limit = kDefaultPage;
  if (req.has_param("limit")) {
    // Reuses ParseInode, so "0", "-3" and "abc" all answer 400 before the store is touched.
    auto asked = ParseInode(req.get_param_value("limit"));
    if (!asked || *asked < 1) {
      writeError(res, 400, "invalid limit");
      return;
    }
    limit = std::min(*asked, kMaxPage);
  }
  std::optional<db::Store::ChildCursor> after;
  if (req.has_param("cursor")) {
    // The cursor is checked before the folder is looked up, so a bad cursor answers 400 even for a
    // folder that does not exist.
    after = DecodeCursor(req.get_param_value("cursor"));
    if (!after) {
      writeError(res, 400, "invalid cursor");
      return;
    }
  }
  // A folder may be named by its inode: a deep enough path does not fit
  // in a request line.
  base::Result<db::Node> node = base::Fail(db::ErrNotFound);
  // When both are given, inode wins and path is not looked at.
  if (req.has_param("inode")) {
    auto inode = ParseInode(req.get_param_value("inode"));
    if (!inode) {
      writeError(res, 400, "invalid inode");
      return;
    }
    node = deps_.store->GetNodeByInode(*inode);
  } else {
    // Without a path parameter the text is empty; the tests' bare /api/files lists the root.
    const std::string raw = req.get_param_value("path");
    // Checked on the raw text, so "/docs/../note.txt" is refused instead of being resolved by
    // normalisation.
    if (BadDrivePath(raw)) {
      writeError(res, 400, "invalid path");
      return;
    }
    node = deps_.store->GetNodeByPath(db::NormalizePath(raw));
  }
  // Only a not-found error answers 404; any other store failure answers 500 with its message.
  if (!node) {
    if (node.error().Is(db::ErrNotFound)) {
      writeError(res, 404, "directory not found");
    } else {
      writeError(res, 500, node.error().message());
    }
    return;
  }
  // One more than the page tells whether another page follows.
  auto children = deps_.store->ListChildrenPage(node->Inode, after, limit + 1);
  if (!children) {
    writeError(res, 500, children.error().message());
    return;
  }
  // Stays null on the last page, so the client knows to stop.
  nlohmann::ordered_json next = nullptr;
  // For example, with limit 2 and 3 rows returned, the third is dropped and the cursor names the
  // second. With exactly limit rows or fewer, next_cursor is null and no empty follow-up page is
  // needed.
  if (static_cast<int64_t>(children->size()) > limit) {
    children->resize(static_cast<size_t>(limit));
    next = EncodeCursor(children->back());
  }
  writeJSON(res, 200,
            nlohmann::ordered_json{{"path", node->Path},
                                   {"current", db::ToJSON(*node)},
                                   {"nodes", NodeList(*children)},
                                   {"next_cursor", next}});
}

// Without a store, even a GET answers 500, because that check comes before the method check. On
// success a new directory row is made under an existing folder, the uploader is nudged, and the
// row is answered with 201.
void Server::handleMkdir(const httplib::Request& req, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res);
  if (!body) return;
  auto parentPath = GetString(*body, "parent_path");
  auto rawName = GetString(*body, "name");
  if (!parentPath || !rawName) {
    writeError(res, 400, "invalid json");
    return;
  }
  // "." and ".." would make a folder whose path names its parent or
  // grandparent; the name is stored in the same Unicode form as its path.
  const std::string name = db::NFC(TrimSpace(*rawName));
  // Checked after trimming and NFC, so "   " becomes empty and is refused, while " docs " becomes
  // "docs" and clashes with the existing folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name == "." || name == "..") {
    writeError(res, 400, "invalid folder name");
    return;
  }
  // The parent path is checked raw, like a listing path, so "/x/.." is refused.
  if (BadDrivePath(*parentPath)) {
    writeError(res, 400, "invalid path");
    return;
  }
  // A missing parent, a store error and a file as parent all answer the same 404.
  auto parent = deps_.store->GetNodeByPath(db::NormalizePath(*parentPath));
  // A file cannot hold a folder: the tree would name a child no listing
  // of a folder ever shows.
  if (!parent || !parent->IsDir) {
    writeError(res, 404, "parent folder not found");
    return;
  }
  db::Node n;
  n.ParentID = parent->Inode;
  n.Name = name;
  // JoinDrivePath adds a slash only when the folder lacks one, so "/" gives "/n" and "/docs" gives
  // "/docs/n".
  n.Path = db::NormalizePath(JoinDrivePath(parent->Path, name));
  // Checked once the path exists but before any row is written; the store's reason is appended to
  // the error.
  if (std::string why = db::NameLengthProblem(name); !why.empty()) {
    writeError(res, 400, "invalid folder name: " + why);
    return;
  }
  n.IsDir = true;
  n.Mode = 0755;
  // Left dirty, and the uploader is nudged once the row exists.
  n.State = std::string(db::StateDirty);
  auto made = deps_.store->CreateNode(n);
  // Every CreateNode failure answers 409, whatever its cause.
  if (!made) {
    writeError(res, 409, "folder already exists");
    return;
  }
  triggerUpload();
  writeJSON(res, 201, db::ToJSON(*made));
}

// Makes any missing sample folders and writes each missing sample file together with its blob,
// dating it back. With a tiering engine it then runs one upload pass and evicts the samples marked
// for eviction. It answers how many files were made, so a second call answers 0.
void Server::handleDemoSeed(const httplib::Request& req, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  if (!RequireMethod(req, res, "POST")) return;
  db::Store& store = *deps_.store;
  // Maps folder paths to inodes so each sample finds its parent; the root's inode is fixed.
  std::map<std::string, int64_t> folders{{"/", db::RootInode}};
  for (const char* f : kSampleFolders) {
    // An existing folder is reused. If making one fails, it stays out of the map and its samples
    // are skipped.
    if (auto n = store.GetNodeByPath(f)) {
      folders[f] = n->Inode;
      continue;
    }
    db::Node d;
    d.ParentID = db::RootInode;
    // f + 1 skips the leading '/': "/Backups" gives "Backups".
    d.Name = std::string(f + 1);
    d.Path = f;
    d.IsDir = true;
    d.Mode = 0755;
    d.State = std::string(db::StateDirty);
    if (auto made = store.CreateNode(d)) folders[f] = made->Inode;
  }
  (void)base::MakeDirs(store.BlobsDir(), 0755);

  int seeded = 0;
  const int64_t now = unixNow();
  for (const Sample& s : kSamples) {
    const std::string path = db::NormalizePath(JoinDrivePath(s.folder, s.name));
    // An existing file is skipped and not counted, which makes the seed repeatable.
    if (store.GetNodeByPath(path)) continue;
    auto folder = folders.find(s.folder);
    if (folder == folders.end()) continue;
    // For example, 62 days gives now minus 5,356,800 seconds.
    const int64_t when = now - s.ageDays * 86400;
    // Only the welcome sample sits at the root.
    const bool welcome = std::string_view(s.folder) == "/";
    db::Node f;
    f.ParentID = folder->second;
    f.Name = s.name;
    f.Path = path;
    const std::string_view text = welcome ? kWelcomeText : std::string_view{};
    // The welcome file's size is its text length; the others are kib * 1024, so 1536 gives
    // 1,572,864 random bytes.
    f.Size = welcome ? static_cast<int64_t>(text.size()) : s.kib * 1024;
    f.Mode = 0644;
    f.State = std::string(db::StateDirty);
    // The bytes are written inside the transaction that makes the row: a
    // row of unsent changes seen without its blob is taken by the upload
    // pass for a crash's leftover. Made as of now and dated back only after.
    auto made = store.CreateNode(f, [&](const db::Node& row) -> base::Status {
      const std::string blob = store.BlobPathOf(row);
      if (!WriteSampleBlob(blob, text, f.Size)) {
        // The error is built before unlink, which could change errno. The partial blob is removed,
        // and the failure is handed back to CreateNode.
        auto failed = base::FailErrno("write sample " + row.Path, errno);
        (void)::unlink(blob.c_str());
        return failed;
      }
      return {};
    });
    // A sample that failed is skipped silently and not counted.
    if (!made) continue;
    ++seeded;
    (void)store.UpdateAfterWrite(made->Inode, f.Size, when);
  }

  // Without an engine, the samples stay local and dirty.
  if (deps_.tiering) {
    (void)deps_.tiering->RunUploadPass(requestContext(), true);
    // Each sample to evict is looked up again by path, because the made rows were not kept.
    // Eviction results are ignored, and three samples are marked for it.
    for (const Sample& s : kSamples) {
      if (!s.evictNow) continue;
      auto n = store.GetNodeByPath(db::NormalizePath(JoinDrivePath(s.folder, s.name)));
      if (n) (void)deps_.tiering->EvictNode(n->Inode);
    }
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"seeded", seeded}});
}

// Splits the path after the route prefix into an inode and an optional action. DELETE on "<inode>"
// discards the node; POST on "<inode>/<action>" runs pin, evict, hydrate or restore and answers
// the node as re-read afterwards.
void Server::handleFileAction(const httplib::Request& req, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  std::string_view rest = req.path;
  // Only the prefix's length is removed; leading and trailing slashes are then trimmed, so
  // ".../pin/" splits like ".../pin".
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/files/").size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Empty text still yields one empty part, so parts.front() exists, and "/api/files/" answers
  // "missing inode".
  for (size_t start = 0;;) {
    size_t end = rest.find('/', start);
    parts.push_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.front().empty()) {
    writeError(res, 400, "missing inode");
    return;
  }
  auto inode = ParseInode(parts.front());
  if (!inode) {
    writeError(res, 400, "invalid inode");
    return;
  }
  db::Store& store = *deps_.store;

  // A DELETE that names an action falls through to "unknown file action".
  if (req.method == "DELETE" && parts.size() == 1) {
    auto node = store.GetNodeByInode(*inode);
    if (!node) {
      writeError(res, 404, "node not found");
      return;
    }
    // Checked before emptiness, so the root answers "cannot delete the root folder" even though it
    // has children.
    if (node->Inode == db::RootInode) {
      writeError(res, 400, "cannot delete the root folder");
      return;
    }
    if (node->IsDir) {
      auto children = store.ListChildren(node->Inode);
      // A failed listing is treated like a non-empty folder, and the delete is refused.
      if (!children || !children->empty()) {
        writeError(res, 409, "folder is not empty");
        return;
      }
    }
    if (!deps_.drive) {
      writeError(res, 500, "the drive is not available");
      return;
    }
    // Discard deletes the row itself, and only once the file is safe in
    // Recently Deleted: deleting it first would lose a file whose keeping
    // then failed.
    if (auto s = deps_.drive->Discard(*node); !s) {
      writeError(res, 500, s.error().message());
      return;
    }
    // Only a node with a cloud ID nudges the uploader; deleting a purely local file leaves it
    // alone.
    if (!node->GDriveID.empty()) triggerUpload();
    writeJSON(res, 200, nlohmann::ordered_json{{"deleted", true}});
    return;
  }
  // GET with an action, and POST with no action, both answer 404.
  if (req.method != "POST" || parts.size() != 2) {
    writeError(res, 404, "unknown file action");
    return;
  }
  const std::string_view action = parts[1];
  // Re-reads the row so the answer shows the state after the action; a node gone by then answers
  // 404.
  auto answerNode = [&] {
    auto n = store.GetNodeByInode(*inode);
    if (!n) {
      writeError(res, 404, "node not found");
      return;
    }
    writeJSON(res, 200, db::ToJSON(*n));
  };
  if (action == "pin") {
    // A missing body, one that is not JSON, or one with no boolean "pinned" all unpin.
    bool pinned = false;
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("pinned");
      if (it != j.end() && it->is_boolean()) pinned = it->get<bool>();
    }
    if (auto s = store.SetPinned(*inode, pinned); !s) {
      writeError(res, 500, s.error().message());
      return;
    }
    answerNode();
  } else if (action == "evict") {
    // Evict failures, the missing engine included, answer 409 with the engine's message.
    if (!deps_.tiering) {
      writeError(res, 409, "the tiering engine is not available");
      return;
    }
    if (auto s = deps_.tiering->EvictNode(*inode); !s) {
      writeError(res, 409, s.error().message());
      return;
    }
    answerNode();
  } else if (action == "hydrate") {
    // Existence is checked before the drive's presence, so a missing node answers 404 even without
    // a drive.
    auto n = store.GetNodeByInode(*inode);
    if (!n) {
      writeError(res, 404, "file not found");
      return;
    }
    if (!deps_.drive) {
      writeError(res, 500, "the drive is not available");
      return;
    }
    if (auto s = deps_.drive->EnsureHydrated(requestContext(), *n); !s) {
      writeError(res, 500, s.error().message());
      return;
    }
    answerNode();
  } else if (action == "restore") {
    // Restore answers its failures, the missing engine included, with 400 rather than evict's 409.
    if (!deps_.tiering) {
      writeError(res, 400, "the tiering engine is not available");
      return;
    }
    if (auto s = deps_.tiering->RestoreMacFile(requestContext(), *inode); !s) {
      writeError(res, 400, s.error().message());
      return;
    }
    answerNode();
  } else {
    writeError(res, 404, "unknown file action");
  }
}

// Runs an upload pass and then drift sync, in that order. An upload failure answers 502 before
// drift sync runs; otherwise both counts are answered.
void Server::handleSyncNow(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.tiering) {
    writeError(res, 502, "the tiering engine is not available");
    return;
  }
  const base::Context ctx = requestContext();
  PassCount up = deps_.tiering->RunUploadPass(ctx, true);
  if (up.error) {
    writeError(res, 502, up.error->message());
    return;
  }
  PassCount drift = deps_.tiering->RunDriftSync(ctx);
  if (drift.error) {
    writeError(res, 502, drift.error->message());
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"uploaded", up.count}, {"synced", drift.count}});
}

void Server::handleEvictNow(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  // force_all is false unless the body is a JSON object holding it as a boolean, so "garbage" runs
  // an ordinary pass.
  bool forceAll = false;
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("force_all");
    if (it != j.end() && it->is_boolean()) forceAll = it->get<bool>();
  }
  if (!deps_.tiering) {
    writeError(res, 502, "Cannot evict before cloud upload succeeds: the tiering engine is not available");
    return;
  }
  // The eviction pass runs only after the upload pass reports no error; it reports no error of its
  // own, only file and byte counts.
  PassCount up = deps_.tiering->RunUploadPass(requestContext(), true);
  if (up.error) {
    writeError(res, 502, "Cannot evict before cloud upload succeeds: " + up.error->message());
    return;
  }
  EvictCount ev = deps_.tiering->RunEvictionPass(forceAll);
  writeJSON(res, 200, nlohmann::ordered_json{{"evicted_files", ev.files}, {"reclaimed_bytes", ev.bytes}});
}

}  // namespace halvora::server
