/*
 * Reads what a run left behind and puts it in the shapes the checks compare: file trees with
 * hashes, the Trash contents and the engine's booked rows. Database paths first take the harness
 * form and are then cut to the part below the asked root, without regard to case. One set of
 * helpers judges whether a row is in sync or accounts for its failure; another takes the marks and
 * failures read earlier and picks out the differing paths that nothing accounts for. Nothing is
 * kept between calls, so each result is a snapshot of the moment it was read.
 */
#include "observe.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "e2e_kit.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/path.h"
#include "schedule.h"

namespace qbx::agitate {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unsigned char parameter matters: tolower is undefined for the negative values that bytes
// above 127 can have as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

int64_t PlaceholderDataOnDisk(const fs::path& host, int64_t size) {
  plat::File f = plat::File::Open(plat::WindowsPathOf(host), 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  if (!f) return -1;
  plat::cf::PlaceholderStandardInfo info{};
  uint32_t got = 0;
  const plat::cf::HResult hr =
      plat::cf::GetPlaceholderInfo(f, plat::cf::kPlaceholderInfoStandard, &info, sizeof info, &got);
  // There is room only for the fixed part of the info, so "more data" still counts as an answer.
  if (hr != 0 && hr != plat::cf::kHrMoreData) return -1;
  // With size 10000, 4096 bytes on disk gives 4096, while 10000 gives -1. An empty file also gives
  // -1, since no count is below 0.
  return info.on_disk_data_size < size ? info.on_disk_data_size : -1;
}

bool ReadLocalTree(const fs::path& root, Tree* out, const std::function<bool(const fs::path&)>& fill) {
  *out = {};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return false;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string rel = "/" + it->path().lexically_relative(root).generic_string();
    if (it->is_directory(ec)) {
      out->folders.insert(rel);
    } else if (it->is_regular_file(ec)) {
      std::string b = Bytes(it->path());
      FileState& f = out->files[rel];
      f = {HashOf(b), static_cast<int64_t>(b.size())};
      f.placeholderOnDisk = PlaceholderDataOnDisk(it->path(), f.size);
      // The first hash covers only the bytes read before the fill, so hash and size are taken
      // again afterwards. The placeholder is measured again too, so a fill that brought only part
      // of the data still shows.
      if (f.placeholderOnDisk >= 0 && fill && fill(it->path())) {
        b = Bytes(it->path());
        f = {HashOf(b), static_cast<int64_t>(b.size())};
        f.placeholderOnDisk = PlaceholderDataOnDisk(it->path(), f.size);
      }
      // Read after any fill, so it is the time the file ends up with. When it cannot be read,
      // timeMs keeps its default.
      const auto t = it->last_write_time(ec);
      if (!ec)
        f.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::file_clock::to_sys(t).time_since_epoch())
                       .count();
    }
  }
  return true;
}

// Keys are relative to Trash/files, with forward slashes and no leading one. A missing folder
// gives an empty map, not an error.
std::map<std::string, FileState> ReadTrash(const fs::path& machineRoot) {
  std::map<std::string, FileState> out;
  std::error_code ec;
  const fs::path files = machineRoot / "Trash" / "files";
  for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      const std::string b = Bytes(it->path());
      out[it->path().lexically_relative(files).generic_string()] = {HashOf(b), static_cast<int64_t>(b.size())};
    }
  }
  return out;
}

std::string HarnessPath(const std::string& enginePath) {
  std::string p = enginePath;
  std::replace(p.begin(), p.end(), '\\', '/');
  // "d1\a\" becomes "/d1/a", and an empty path becomes "/", which the trimming below leaves alone.
  if (p.empty() || p[0] != '/') p = "/" + p;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

namespace {
// "/. Root/a" below "/. Root" is "/a"; nothing when not below it.
// The engine books paths in lower case: compared without case.
std::optional<std::string> Below(const std::string& path, const std::string& root) {
  if (root == "/") return path;
  // The slash test keeps "/docs2/a" from counting as below "/docs". The root itself is not below
  // itself. The part returned keeps the case it had in the path.
  if (path.size() <= root.size() || Lower(path.substr(0, root.size())) != Lower(root) || path[root.size()] != '/')
    return std::nullopt;
  return path.substr(root.size());
}
}  // namespace

static std::string StateName(int state) {
  static const char* const kNames[] = {"synced", "failed", "syncing", "3", "pending"};
  return state >= 0 && state <= 4 ? kNames[state] : "mark " + std::to_string(state);
}

std::optional<std::string> UnsettledRow(const std::string& path, bool folder, int state,
                                        const std::set<std::string>& failed) {
  if (state == 0) return std::nullopt;
  // Decided before the failure list is looked at: a booked failure does not excuse a row still in
  // flight.
  if (state == 2 || state == 4) return "still " + StateName(state);
  const std::string lower = Lower(path);
  if (failed.count(lower)) return std::nullopt;
  if (folder) {
    const std::string prefix = lower + "/";
    // The set is sorted, so the first entry not less than "/d/" is below the folder if any entry
    // is. The trailing slash keeps "/d2/x" from matching "/d".
    const auto below = failed.lower_bound(prefix);
    if (below != failed.end() && below->compare(0, prefix.size(), prefix) == 0) return std::nullopt;
  }
  return StateName(state) + " and no failure booked for it";
}

bool ReadEngineDatabase(const fs::path& machineRoot, const std::string& root, std::vector<DbRow>* rows,
                        std::vector<std::string>* stuck, std::string* error) {
  rows->clear();
  stuck->clear();
  const std::optional<e2e::Booked> booked = e2e::System::ReadBooked(error, machineRoot);
  if (!booked) return false;
  std::set<std::string> failed;
  // The failure list's paths, met without case, whole or below the root.
  for (const std::string& f : booked->failed) failed.insert(Lower(HarnessPath(f)));
  for (const e2e::BookedRow& b : booked->rows) {
    const std::optional<std::string> below = Below(HarnessPath(b.path), root);
    if (!below) continue;
    DbRow r;
    r.path = *below;
    r.folder = b.folder;
    r.size = b.size;
    r.time = b.time;
    // The row's state is the item's overlay mark: 0 synced, 1 failed, 2
    // syncing, 4 pending. After the quiet phase an item is in sync or
    // names its failure.
    const int state = b.state;
    r.synced = state == 0;
    r.state = StateName(state);
    // The failure list names whole paths or paths below the root.
    const std::optional<std::string> whole = UnsettledRow(HarnessPath(b.path), b.folder, state, failed);
    // A row is stuck only if neither its whole path nor its path below the root accounts for it.
    // For root "/r" and row "/r/a", a booked "/r/a" or "/a" is enough.
    if (whole && UnsettledRow(r.path, b.folder, state, failed)) stuck->push_back(r.path + ": " + *whole);
    rows->push_back(r);
  }
  return true;
}

bool ReadEngineMarks(const fs::path& machineRoot, const std::string& root, std::map<std::string, int>* states,
                     std::set<std::string>* failed, std::string* error) {
  states->clear();
  failed->clear();
  const std::optional<e2e::Booked> booked = e2e::System::ReadBooked(error, machineRoot);
  if (!booked) return false;
  for (const std::string& f : booked->failed)
    if (const std::optional<std::string> below = Below(HarnessPath(f), root)) failed->insert(Lower(*below));
  // Keys are in lower case, so callers must lower a path before looking it up.
  for (const e2e::BookedRow& b : booked->rows)
    if (const std::optional<std::string> below = Below(HarnessPath(b.path), root)) (*states)[Lower(*below)] = b.state;
  return true;
}

std::vector<std::string> RefusalsNamingNoFailure(const std::vector<std::string>& differing,
                                                 const std::map<std::string, int>& states,
                                                 const std::set<std::string>& failed, bool settled) {
  std::vector<std::string> out;
  for (const std::string& path : differing) {
    const std::string lower = Lower(path);
    const auto row = states.find(lower);
    // The failed mark alone is enough here; the failure list need not name the path as well.
    if (row != states.end() && row->second == 1) continue;
    bool listed = false;
    // Tries the path and then each folder above it: "/a/b/c", "/a/b", "/a". The max with 1 turns
    // the last step into "/", which ends the loop without being looked up.
    for (std::string p = lower; !listed && p.size() > 1; p = p.substr(0, std::max<size_t>(p.rfind('/'), 1)))
      listed = failed.count(p) > 0;
    if (listed) continue;
    // A missing row is reported even when not settled, as there is no mark to say the item is in
    // flight.
    if (row == states.end()) {
      out.push_back(path + ": stands only here or differs, and names no failure (no row)");
      continue;
    }
    if (!settled && (row->second == 2 || row->second == 4)) continue;
    out.push_back(path + ": stands only here or differs, and names no failure (its row " + StateName(row->second) +
                  ")");
  }
  return out;
}

bool EngineExcludes(const std::string& name) {
  const std::string lower = Lower(name);
  if (lower == "autorun.inf" || lower == "desktop.ini" || lower == "thumbs.db") return true;
  // The engine's download temporary: "~hvosynctmp" and eight of a-f, 0-9, '|'.
  for (size_t at = lower.find("~hvosynctmp"); at != std::string::npos; at = lower.find("~hvosynctmp", at + 1)) {
    const size_t from = at + 11;
    // Later matches would have even fewer characters after them, so the search can end here.
    if (lower.size() - from < 8) return false;
    size_t i = 0;
    while (i < 8 && (std::isxdigit(static_cast<unsigned char>(lower[from + i])) || lower[from + i] == '|')) ++i;
    // The temporary's name may stand anywhere in the name, with anything after the eight
    // characters.
    if (i == 8) return true;
  }
  return false;
}

}  // namespace qbx::agitate
