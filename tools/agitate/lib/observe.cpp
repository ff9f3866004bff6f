#include "observe.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "schedule.h"

namespace qbx::agitate {

namespace fs = std::filesystem;

namespace {

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool ReadLocalTree(const fs::path& root, Tree* out) {
  *out = {};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return false;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string rel = "/" + it->path().lexically_relative(root).generic_string();
    if (it->is_directory(ec)) {
      out->folders.insert(rel);
    } else if (it->is_regular_file(ec)) {
      const std::string b = Bytes(it->path());
      out->files[rel] = {HashOf(b), static_cast<int64_t>(b.size())};
    }
  }
  return true;
}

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
  if (p.empty() || p[0] != '/') p = "/" + p;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

namespace {
// "/. Root/a" below "/. Root" is "/a"; nothing when not below it.
// The engine books paths in lower case: compared without case.
std::optional<std::string> Below(const std::string& path, const std::string& root) {
  if (root == "/") return path;
  if (path.size() <= root.size() || Lower(path.substr(0, root.size())) != Lower(root) || path[root.size()] != '/')
    return std::nullopt;
  return path.substr(root.size());
}
}  // namespace

bool ReadEngineDatabase(const fs::path& machineRoot, const std::string& root, std::vector<DbRow>* rows,
                        std::vector<std::string>* stuck, std::string* error) {
  rows->clear();
  stuck->clear();
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(machineRoot, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // <data root>\<user>\SyncLog\<file>.db
    if (it->path().parent_path().filename() == "SyncLog" && it->path().extension() == ".db" && it->is_regular_file(ec))
      candidates.push_back(it->path());
  }
  for (const fs::path& file : candidates) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      continue;
    }
    sqlite3_busy_timeout(db, 5000);
    std::set<std::string> failed;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT relative_path FROM tb_sync_failure_list", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        failed.insert(HarnessPath(reinterpret_cast<const char*>(sqlite3_column_text(st, 0) ? sqlite3_column_text(st, 0)
                                                                                           : (const unsigned char*)"")));
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT relative_path, dir_flag, sync_state, file_size FROM tb_file_info_personal", -1,
                           &st, nullptr) != SQLITE_OK) {
      if (error) *error = file.string() + ": " + sqlite3_errmsg(db);
      sqlite3_finalize(st);
      sqlite3_close(db);
      continue;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      DbRow r;
      const unsigned char* rel = sqlite3_column_text(st, 0);
      const std::optional<std::string> below = Below(HarnessPath(rel ? reinterpret_cast<const char*>(rel) : ""), root);
      if (!below) continue;
      r.path = *below;
      r.folder = sqlite3_column_int(st, 1) != 0;
      const int state = sqlite3_column_int(st, 2);
      r.size = sqlite3_column_int64(st, 3);
      // The row's state is the item's overlay mark: 0 synced, 1 failed, 2
      // syncing, 4 pending. After the quiet phase an item is in sync or
      // names its failure.
      r.synced = state == 0;
      static const char* const kNames[] = {"synced", "failed", "syncing", "3", "pending"};
      r.state = state >= 0 && state <= 4 ? kNames[state] : "mark " + std::to_string(state);
      if (state == 2 || state == 4)
        stuck->push_back(r.path + ": still " + r.state);
      else if (!r.synced && !failed.count(r.path))
        stuck->push_back(r.path + ": " + r.state + " and no failure booked for it");
      rows->push_back(r);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return true;
  }
  if (error && error->empty()) *error = "no database of the engine under " + machineRoot.string();
  return false;
}

bool EngineExcludes(const std::string& name) {
  const std::string lower = Lower(name);
  if (lower == "autorun.inf" || lower == "desktop.ini" || lower == "thumbs.db") return true;
  // The engine's download temporary: "~hvosynctmp" and eight of a-f, 0-9, '|'.
  for (size_t at = lower.find("~hvosynctmp"); at != std::string::npos; at = lower.find("~hvosynctmp", at + 1)) {
    const size_t from = at + 11;
    if (lower.size() - from < 8) return false;
    size_t i = 0;
    while (i < 8 && (std::isxdigit(static_cast<unsigned char>(lower[from + i])) || lower[from + i] == '|')) ++i;
    if (i == 8) return true;
  }
  return false;
}

}  // namespace qbx::agitate
