#pragma once
// What a run leaves, read from the real places: the sync folder, the
// machine root's Trash, the engine's database and the server's tree.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oracle.h"

namespace qbx::agitate {

// Every file (with its content's hash and size) and folder below `root`,
// as "/a/b.txt" paths; false when the folder cannot be read. A file that is
// a placeholder without all its data is first given to `fill` (when set),
// which may bring its data (true: it is read again).
bool ReadLocalTree(const std::filesystem::path& root, Tree* out,
                   const std::function<bool(const std::filesystem::path&)>& fill = {});
// The contents in the Trash folder of the machine root (name -> content).
std::map<std::string, FileState> ReadTrash(const std::filesystem::path& machineRoot);
// The engine's database of the personal sync folder under the machine root:
// its rows below `root` (a harness path of the sync folder, "/" for all),
// their paths made relative to it, as the oracle takes them, and the rows
// neither synced nor booked as failures (as "stuck" texts). False when there
// is no readable database.
bool ReadEngineDatabase(const std::filesystem::path& machineRoot, const std::string& root, std::vector<DbRow>* rows,
                        std::vector<std::string>* stuck, std::string* error);
// What a row of the database says after the quiet phase, when it is not
// settled: "still syncing" or "still pending", a failed mark no failure
// names ("failed and no failure booked for it"); nothing when it is in sync
// or names its failure. `failed` holds the failure list's paths in lower
// case; `path` is the row's harness path. A folder shows the failed mark
// for a failure below it as well: a booked failure below it names it.
std::optional<std::string> UnsettledRow(const std::string& path, bool folder, int state,
                                        const std::set<std::string>& failed);
// The engine's marks of its rows below `root` (a harness path of the sync
// folder): each row's overlay state by its path relative to `root`, and the
// failure list's paths below it, both in lower case (the engine books paths
// so). False when there is no readable database.
bool ReadEngineMarks(const std::filesystem::path& machineRoot, const std::string& root,
                     std::map<std::string, int>* states, std::set<std::string>* failed, std::string* error);
// A refused item stands where it is until the next build tries it again,
// and it says so: its row marked failed (1) or its path in the failure list.
// Of `differing` (paths that stand only in the local folder or differ from
// the server), the ones that do not, one text each. An item below a folder
// in the failure list is named by it (the reload of that folder brings it).
// Unless `settled` (the engine had nothing in flight), a row still syncing
// or pending is left to the later checks. `states` and `failed` as
// ReadEngineMarks gives them.
std::vector<std::string> RefusalsNamingNoFailure(const std::vector<std::string>& differing,
                                                 const std::map<std::string, int>& states,
                                                 const std::set<std::string>& failed, bool settled);
// The bytes on disk of a local file that is a placeholder whose data is not
// all there (its bytes as read here are not the file's); -1 for any other
// file (a plain file, a hydrated placeholder).
int64_t PlaceholderDataOnDisk(const std::filesystem::path& host, int64_t size);
// A database path in the engine's form ("\\d1\\a.txt") in the harness's ("/d1/a.txt").
std::string HarnessPath(const std::string& enginePath);

// The engine's own exclusions: names it never syncs.
bool EngineExcludes(const std::string& name);

}  // namespace qbx::agitate
