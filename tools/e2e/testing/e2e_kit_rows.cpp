// The engine's database as a test reads it: the rows of the account's own
// drive and the items booked as failed.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "e2e_kit.h"
#include "plat/machine.h"

namespace qbx::e2e {
namespace fs = std::filesystem;

namespace {

std::string Text(sqlite3_stmt* st, int column) {
  const unsigned char* t = sqlite3_column_text(st, column);
  return t ? reinterpret_cast<const char*>(t) : std::string();
}

// "/a/b" from the booked "a\b" (or "\a\b\").
std::string SlashPath(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p = "/" + p;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The booked time text "low:high" (each a signed 32-bit number) as one
// 64-bit count; 0 for no time or a text that is not a time.
int64_t TimeOfText(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  const uint32_t low = static_cast<uint32_t>(std::strtol(text.substr(0, colon).c_str(), nullptr, 10));
  const uint32_t high = static_cast<uint32_t>(std::strtol(text.c_str() + colon + 1, nullptr, 10));
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

std::optional<Booked> System::ReadBooked(std::string* error, const fs::path& machineRoot) {
  const fs::path root = machineRoot.empty() ? plat::MachineRoot() : machineRoot;
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // <data root>/<user>/SyncLog/<file>.db
    if (it->path().parent_path().filename() == "SyncLog" && it->path().extension() == ".db" && it->is_regular_file(ec))
      candidates.push_back(it->path());
  }
  for (const fs::path& file : candidates) {
    sqlite3* db = nullptr;
    // Read-write: the engine keeps a write-ahead log, whose index a reader writes too.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      if (error) *error = file.string() + ": " + sqlite3_errmsg(db);
      sqlite3_close(db);
      continue;
    }
    sqlite3_busy_timeout(db, 5000);
    Booked out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT relative_path FROM tb_sync_failure_list", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out.failed.insert(SlashPath(Text(st, 0)));
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT relative_path, dir_flag, sync_state, file_size, file_time, file_resourcekey "
                           "FROM tb_file_info_personal",
                           -1, &st, nullptr) != SQLITE_OK) {
      if (error) *error = file.string() + ": " + sqlite3_errmsg(db);
      sqlite3_finalize(st);
      sqlite3_close(db);
      continue;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      BookedRow r;
      r.path = SlashPath(Text(st, 0));
      r.folder = sqlite3_column_int(st, 1) != 0;
      r.state = sqlite3_column_int(st, 2);
      r.size = sqlite3_column_int64(st, 3);
      r.time = TimeOfText(Text(st, 4));
      r.key = Text(st, 5);
      out.rows.push_back(std::move(r));
    }
    const bool whole = rc == SQLITE_DONE;
    if (!whole && error) *error = file.string() + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (whole) return out;
  }
  if (error && error->empty()) *error = "no database of the engine under " + root.string();
  return std::nullopt;
}

int64_t FileTimeOfUnixMs(int64_t ms) { return (ms + 11644473600000LL) * 10000; }

}  // namespace qbx::e2e
