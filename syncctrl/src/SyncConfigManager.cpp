// The sync configuration: its two lists and the database tables behind them,
// the coverage questions the engine asks, and the setting's two answer forms.
#include "SyncConfigManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "AgentRecords.h"
#include "AppServices.h"
#include "ErrorMapping.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "SyncCtrlRecords.h"
#include "SyncFolderNames.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// Widths here count UTF-16 units, not bytes. Field and PutField trust the width they are given, so
// each constant must match the array it is used with.
constexpr size_t kPathUnits = 1024;
constexpr size_t kKeyUnits = 520;
constexpr size_t kTopicUnits = 128;
// Byte size of the fixed head; the item list of the pipe body starts directly behind it.
constexpr size_t kPipeBodyHead = sizeof(PIPE_BODY_SYNC_SETTING);

// Stops at the first zero or at the width, whichever comes first, so a field filled to its last
// unit without a terminator is still read within its bounds.
std::u16string Field(const char16_t* text, size_t width) {
  size_t n = 0;
  while (n < width && text[n]) ++n;
  return std::u16string(text, n);
}

std::u16string LocalPathOf(const stSYNC_SETTING_FILTER& e) { return Field(e.localpath, kPathUnits); }
std::u16string ServerPathOf(const stSYNC_SETTING_FILTER& e) { return Field(e.server_path, kPathUnits); }
std::u16string KeyOf(const stSYNC_SETTING_FILTER& e) { return Field(e.file_resourcekey, kKeyUnits); }
std::u16string SyncPathOf(const SYNC_CONFIG_INFO& c) { return Field(c.localpath, kPathUnits); }

// The whole field rewritten: the text cut to the field with its terminator,
// the rest zero.
void PutField(char16_t* field, size_t width, std::u16string_view text) {
  // The field is zeroed before the copy, so a shorter text leaves no tail of a longer earlier one
  // in a record that is later handed to the database as a whole.
  std::memset(field, 0, width * sizeof(char16_t));
  BoundedCopy(field, width, text);
}

// D/N becomes D/<FileNotInFold>/N; a path without "/" stays as it is.
std::u16string InsertFileMarker(std::u16string_view path) {
  // Both pieces keep the slash at the cut. For "/P/a.txt" the cut is at 2, giving "/P/" + marker +
  // "/a.txt". The marker sets a file apart from a subfolder of the same parent: an item
  // "/P/<marker>" covers the files directly in P but not "/P/sub".
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string_view::npos) return std::u16string(path);
  return std::u16string(path.substr(0, slash + 1)) + kFileNotInFoldMarker + std::u16string(path.substr(slash));
}

// `text` with a leading `from` (the whole text, or followed by `separator`)
// replaced by `to`, without regard to case; false when it does not lead.
bool ReplaceLeadingPath(std::u16string& text, std::u16string_view from, std::u16string_view to, char16_t separator) {
  // An empty `from` would lead any text and put `to` in front of it, so it is refused.
  if (from.empty() || !plat::StartsWithNoCase(text, from)) return false;
  // Keeps the match on whole components: with `from` "\P\a", the text "\P\ab" has "b" at that
  // position and is left alone, while "\P\a\x" becomes `to` + "\x".
  if (text.size() != from.size() && text[from.size()] != separator) return false;
  text = std::u16string(to) + text.substr(from.size());
  return true;
}

// Rotates the tail left by one, keeping the order of the others: [A, B, C, D] with index 1 becomes
// [A, C, D, B]. The index must be inside the list. References to elements from the index on then
// name other items, so callers go on with back().
void MoveToEnd(std::vector<stSYNC_SETTING_FILTER>& list, size_t index) {
  std::rotate(list.begin() + static_cast<std::ptrdiff_t>(index),
              list.begin() + static_cast<std::ptrdiff_t>(index) + 1, list.end());
}

void Log(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelInfo, text); }
void LogFailure(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelError, text); }

// Adds to the set and removes nothing from it; a caller that wants just this list clears the set
// first, as GetSyncSettingSet does.
void Insert(std::set<_SYNCCONFIG_INFO>& entries, const std::vector<stSYNC_SETTING_FILTER>& list) {
  for (const auto& e : list) entries.insert({KeyOf(e), ServerPathOf(e), Field(e.topic, kTopicUnits)});
}

// An empty text stands for no entry as well as for several.
std::u16string SinglePath(const std::vector<SYNC_CONFIG_INFO>& list) {
  return list.size() == 1 ? SyncPathOf(list.front()) : std::u16string();
}

// Looks at the first entry alone; further entries do not change the answer.
bool FirstIsSelected(const std::vector<SYNC_CONFIG_INFO>& list) {
  return !list.empty() && (list.front().syncType == 1 || list.front().syncType == 2);
}

}  // namespace

// What the coverage questions compare of each selected item, computed once
// per change of the list, and sorted tables of it that tell where a walk of
// the list can start: every item before that position answers "unrelated",
// so the walk from there gives what a walk of the whole list gives. The
// walks themselves stay the only place that decides.
class CSelectedItemIndex {
 public:
  // The largest size_t, so it loses against a real position in std::min, and a walk that starts at
  // it ends before its first step.
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The record at position i describes the item at position i of the selected list. Walks use one
  // index for both, so the two must have the same length and order.
  struct Forms {
    int kind = kRootKindOther;  // root kind of the item's server path
    std::u16string relationForm;  // its server path in the form IsPathUnder compares
    std::u16string lowerServer;   // lower-cased server path + "/"
    std::u16string lowerKey;
  };

  // Builds everything anew from the list, which costs a few sorts per change but leaves no partial
  // update to get wrong. The caller holds the lock exclusively, as readers walk these tables under
  // the shared one.
  void Rebuild(const std::vector<stSYNC_SETTING_FILTER>& list) {
    m_forms.assign(list.size(), Forms{});
    for (auto& t : m_byForm) t.clear();
    m_byServer.clear();
    m_serverSuffixes.clear();
    m_byKey.clear();
    for (size_t i = 0; i < list.size(); ++i) {
      Forms& f = m_forms[i];
      const std::u16string backslash = BackslashPathFromSlashPath(ServerPathOf(list[i]));
      // The kind is used as a subscript of m_byForm below, so it has to lie between 0 and
      // kRootKindOther. An item of an unknown root is logged but still gets its record, which
      // keeps the positions aligned with the list.
      f.kind = GetRootFolderType(backslash);
      if (f.kind == kRootKindOther)
        WriteLog(LogCategorySync, LogLevelWarning, u"ServerFilterNtPath is Wrong " + backslash);
      f.relationForm = PathRelationForm(SlashPathFromBackslashPath(backslash));
      f.lowerServer = plat::ToLower(ServerPathOf(list[i])) + u"/";
      f.lowerKey = plat::ToLower(KeyOf(list[i]));
      m_byForm[f.kind].emplace_back(f.relationForm, i);
      m_byServer.emplace_back(f.lowerServer, i);
      // Stores the tail from each "/" on: "/a/b/" gives "/a/b/", "/b/" and "/". A search for a
      // text in the middle of a path thus becomes a search for the beginning of one of these
      // tails.
      for (size_t at = f.lowerServer.find(u'/'); at != std::u16string::npos; at = f.lowerServer.find(u'/', at + 1))
        m_serverSuffixes.emplace_back(f.lowerServer.substr(at), i);
      m_byKey.emplace_back(f.lowerKey, i);
    }
    // Pairs sort by text and then by position. Both lookups need that order: the binary search for
    // the text, and MinExact for finding the lowest position first among equal texts.
    for (auto& t : m_byForm) std::sort(t.begin(), t.end());
    std::sort(m_byServer.begin(), m_byServer.end());
    std::sort(m_serverSuffixes.begin(), m_serverSuffixes.end());
    std::sort(m_byKey.begin(), m_byKey.end());
  }

  const std::vector<Forms>& forms() const { return m_forms; }
  bool HasKind(int kind) const { return !m_byForm[kind].empty(); }

  // Coverage of a path in relation form: the first item that is the path,
  // holds it or lies in it.
  size_t FirstCoverageCandidate(std::u16string_view form, int kind) const {
    // Two lookups are joined. The form and its parents are looked up exactly, so "\a\b\" tries
    // "\", "\a\" and "\a\b\"; the items lying in the path are those whose form begins with it. The
    // lowest position of both wins, and npos means that no item of this root is related.
    const Table& t = m_byForm[kind];
    size_t best = MinExact(t, u"");
    for (size_t at = form.find(u'\\'); at != std::u16string_view::npos; at = form.find(u'\\', at + 1))
      best = std::min(best, MinExact(t, form.substr(0, at + 1)));
    return std::min(best, MinWithPrefix(t, form));
  }

  // The listing's test of a lower-cased server path: the first item that is
  // the path, holds it, contains it or has the key.
  size_t FirstListingCandidate(std::u16string_view path, std::u16string_view lowerKey) const {
    if (m_forms.empty()) return npos;
    // An empty text lies in every item's path; a text that does not begin
    // with "/" may lie anywhere in one: the walk starts at the first item.
    if (path.empty() || path[0] != u'/') return 0;
    // Four ways to match are covered by three tables: the key, the path and its parents by exact
    // text, and the path inside an item's path through the tails. The lowest position found is
    // where the walk has to begin, whichever of the tests it later passes.
    size_t best = MinExact(m_byKey, lowerKey);
    for (size_t at = path.find(u'/'); at != std::u16string_view::npos; at = path.find(u'/', at + 1))
      best = std::min(best, MinExact(m_byServer, path.substr(0, at + 1)));
    // The path inside an item's path begins at one of its "/".
    return std::min(best, MinWithPrefix(m_serverSuffixes, path));
  }

 private:
  using Table = std::vector<std::pair<std::u16string, size_t>>;  // sorted: text, then position

  // Compares the text alone and not the position, so it lands on the first of several entries with
  // equal text.
  static Table::const_iterator LowerBound(const Table& t, std::u16string_view text) {
    return std::lower_bound(t.begin(), t.end(), text,
                            [](const auto& e, std::u16string_view v) { return std::u16string_view(e.first) < v; });
  }
  // Among equal texts the first entry also has the lowest position, so one look is enough.
  static size_t MinExact(const Table& t, std::u16string_view text) {
    auto it = LowerBound(t, text);
    return it != t.end() && it->first == text ? it->second : npos;
  }
  // Entries with the prefix stand side by side, but in the order of their texts and not of their
  // positions, so the whole run is read. With ("\a\", 5) and ("\a\b\", 2) the prefix "\a\" gives
  // 2.
  static size_t MinWithPrefix(const Table& t, std::u16string_view prefix) {
    size_t best = npos;
    for (auto it = LowerBound(t, prefix); it != t.end() && it->first.starts_with(prefix); ++it)
      best = std::min(best, it->second);
    return best;
  }

  std::vector<Forms> m_forms;
  // One table for each root kind, with the unknown root in the last slot, so an item of another
  // root cannot bring the start of a walk forward.
  Table m_byForm[kRootKindOther + 1];
  Table m_byServer;
  Table m_serverSuffixes;
  Table m_byKey;
};

CSyncConfigManager::CSyncConfigManager() : m_pIndex(std::make_unique<CSelectedItemIndex>()) {}

// Defined here because the unique_ptr needs the complete CSelectedItemIndex to delete it, and that
// class is complete only in this file.
CSyncConfigManager::~CSyncConfigManager() = default;

// Built on the first call; the language makes that first construction run once even when several
// threads arrive together.
CSyncConfigManager& CSyncConfigManager::Instance() {
  static CSyncConfigManager instance;
  return instance;
}

// Must follow a change of m_vecLocalConfig before the exclusive lock is released. The walks take
// positions from the index and use them on the list, so a stale index would name wrong items or
// run past the end.
void CSyncConfigManager::Reindex() { m_pIndex->Rebuild(m_vecLocalConfig); }

// The pointer is atomic and is read outside the lock. Methods load it once into a local and test
// it there, so a single step does not see it change between the test and the use.
void CSyncConfigManager::SetSyncLogInfo(CSyncLogInfo* db) { m_pSyncLogInfo.store(db); }

// ---- Reload -----------------------------------------------------------------------------

void CSyncConfigManager::DumpSyncConfigToMainWindow() {
  CSyncLogInfo* db = m_pSyncLogInfo.load();
  if (!db) return;
  // Held over both reads and the notice, so no reader sees the new roots with the old items.
  // ReUpdateSyncConfig calls this while holding the same lock, which therefore has to let its
  // owner enter again.
  auto g = m_lock.AcquireExclusive();
  m_vecLastSyncConfig.clear();
  m_vecSyncConfig.clear();
  // Read into a list of its own: a failed read leaves no half of a table.
  std::vector<SYNC_CONFIG_INFO> sync;
  // On failure the root list is already empty while the selected items and their index stay as
  // they were. With no root entry CheckPathInSyncConfig answers false, whatever items remain.
  if (db->GetSyncConfigList(sync) != 0) {
    LogFailure(u"Get SyncConfig list failed");
    return;
  }
  m_vecSyncConfig = std::move(sync);
  for (const auto& c : m_vecSyncConfig) Log(u"Sync Config: " + SyncPathOf(c));
  m_vecLocalConfig.clear();
  m_vecLastLocalConfig.clear();
  std::vector<stSYNC_SETTING_FILTER> local;
  // The result is kept instead of returning at once, because the old items are already cleared and
  // the index has to be rebuilt to match the empty list before the method leaves.
  const bool read = db->GetSyncLocalConfigList(local) == 0;
  if (read) m_vecLocalConfig = std::move(local);
  Reindex();
  if (!read) {
    LogFailure(u"Get Local Config list failed");
    return;
  }
  for (const auto& e : m_vecLocalConfig) Log(u"Local Config: " + LocalPathOf(e));
  // The main program refreshes its sync settings on it.
  PostToWindowOfClass(kMainWindowClass, kMsgSyncConfigReloaded, 0, 1);
}

void CSyncConfigManager::ReloadSyncConfig() { DumpSyncConfigToMainWindow(); }

// Empties the memory side alone: the database rows stay, and so does the copy taken by
// SaveConfigCopy. A later reload brings the lists back.
void CSyncConfigManager::ClearLists() {
  auto g = m_lock.AcquireExclusive();
  m_vecSyncConfig.clear();
  m_vecLocalConfig.clear();
  m_vecLastSyncConfig.clear();
  m_vecLastLocalConfig.clear();
  Reindex();
}

// ---- A new setting ----------------------------------------------------------------------

int CSyncConfigManager::ReUpdateSyncConfig(stSYNC_SETTING* setting) {
  if (!setting) return 0;
  CSyncLogInfo* db = m_pSyncLogInfo.load();
  // A count without an item array is refused here, as the loop further down reads items[i] for
  // each counted item. A count of zero needs no array.
  if (!db || (setting->itemCount != 0 && !setting->items)) {
    LogFailure(u"ReUpdateSyncConfig Failed.");
    setting->result = 1;
    return 0;
  }
  const std::u16string path = Field(setting->localRootPath, kPathUnits);
  const int32_t selectType = setting->selectType;
  auto g = m_lock.AcquireExclusive();
  if (!m_vecSyncConfig.empty()) {
    const std::u16string old = SyncPathOf(m_vecSyncConfig.front());
    // The old root's row goes only when the root really changes; for the same path it is updated
    // in place. If the delete fails the call ends here, with the lists in memory still describing
    // the old setting.
    if (IsPathUnder(old, path) != kPathSame && db->DelSyncConfig(old.c_str()) != 0) {
      LogFailure(u"Deleted Old sync Path failed Path: " + old);
      return 0;
    }
  }
  // A non-zero type brings the complete setting in the request, which is written to the database
  // and then copied to the lists. Type 0 brings just a path: it is made the current one in the
  // database, and the type and items are read back from there.
  if (selectType != 0) {
    Log(u"ReUpdateSyncConfig. Path: " + path + u" SelecteType: " + plat::Utf8To16(std::to_string(selectType)));
    if (db->UpdateSyncConfig(path.c_str(), selectType, setting->items, static_cast<int32_t>(setting->itemCount)) !=
        0) {
      setting->result = 1;
      LogFailure(u"ReUpdateSyncConfig Failed.");
      return 0;
    }
    // Run after the new row is written, to drop the rows of other paths. The lists change only
    // once this has succeeded too.
    if (db->ClearSyncConfigWithout(path.c_str()) != 0) {
      LogFailure(u"ReUpdate There is error database Path: " + path);
      return 0;
    }
    // The setting being replaced is kept before it is overwritten; CollectLastConfigEntries and
    // GetSingleLastConfigPath answer from it. The type 0 branch keeps none, since the reload
    // clears these lists.
    m_vecLastSyncConfig = m_vecSyncConfig;
    m_vecLastLocalConfig = m_vecLocalConfig;
    SYNC_CONFIG_INFO config;
    PutField(config.localpath, kPathUnits, path);
    config.syncType = selectType;
    m_vecSyncConfig.assign(1, config);
    m_vecLocalConfig.clear();
    for (uint32_t i = 0; i < setting->itemCount; ++i) {
      const stSYNC_SETTING_FILTER& from = setting->items[i];
      // The reference is good only until the next emplace_back, which may move the vector's
      // storage; it is not used beyond this pass.
      stSYNC_SETTING_FILTER& to = m_vecLocalConfig.emplace_back();
      // Read with a bound and written with a terminator: a source field with 1024 units and no
      // zero is stored as its first 1023 and a zero.
      PutField(to.localpath, kPathUnits, LocalPathOf(from));
      PutField(to.server_path, kPathUnits, ServerPathOf(from));
      PutField(to.file_resourcekey, kKeyUnits, KeyOf(from));
      PutField(to.topic, kTopicUnits, Field(from.topic, kTopicUnits));
      Log(u"ReSelected local config. Path: " + LocalPathOf(to));
    }
    Reindex();
    return 1;
  }
  if (db->SetSyncConfig(path.c_str()) != 0) {
    LogFailure(u"SetSyncConfig failed. Path: " + path);
    setting->result = 1;
    return 0;
  }
  if (db->ClearSyncConfigWithout(path.c_str()) != 0) {
    LogFailure(u"There is error database Path: " + path);
    return 0;
  }
  // Replaces both lists from the database and notifies the main window; it enters the lock this
  // method already holds.
  DumpSyncConfigToMainWindow();
  Log(u"LoadSyncConfigData. Path: " + path);
  return 1;
}

// ---- Selected items ---------------------------------------------------------------------

int CSyncConfigManager::AddLocalConfig(std::u16string_view path, std::u16string_view key, int isFolder,
                                       std::u16string* serverPath) {
  if (path.empty()) return 0;
  int relation = 0;
  // Also true when the path is a folder with a selected item somewhere below it, so such a folder
  // is not added either. On this return the caller's serverPath is left as it was.
  if (CheckPathInSyncConfig(path, isFolder, &relation)) return 0;
  std::u16string server = SlashPathFromBackslashPath(path);
  // The marker goes into the server path only. For the file "\P\a.txt" the local path stays as
  // given and the server path becomes "/P/<marker>/a.txt".
  if (!isFolder) server = InsertFileMarker(server);
  if (serverPath) *serverPath = server;
  const std::u16string local(path), resourceKey(key);
  if (CSyncLogInfo* db = m_pSyncLogInfo.load())
    db->AddLocalSyncConfig(local.c_str(), server.c_str(), resourceKey.c_str(), isFolder);
  Log(u"Add local config.Path: " + local + u" ResourceKey: " + resourceKey);
  auto g = m_lock.AcquireExclusive();
  stSYNC_SETTING_FILTER& e = m_vecLocalConfig.emplace_back();
  PutField(e.localpath, kPathUnits, local);
  PutField(e.server_path, kPathUnits, server);
  PutField(e.file_resourcekey, kKeyUnits, resourceKey);
  Reindex();
  return 1;
}

void CSyncConfigManager::DeleteLocalConfig(std::u16string_view path, int isFolder) {
  int relation = 0;
  // Covered is not the same as listed: a file inside a selected folder passes this test although
  // it has no item of its own.
  if (!CheckPathInSyncConfig(path, isFolder, &relation)) return;
  const std::u16string local(path);
  Log(u"Delete local config.Path: " + local);
  if (CSyncLogInfo* db = m_pSyncLogInfo.load()) db->DeleteLocalSyncConfig(local.c_str());
  // As the database does: the item of the path and the items below it, by
  // whole path components (a sibling whose name begins with the same text
  // stays).
  auto g = m_lock.AcquireExclusive();
  const size_t erased = std::erase_if(m_vecLocalConfig, [&](const stSYNC_SETTING_FILTER& e) {
    // The item is the first argument and the deleted path the base, so an item goes when it is the
    // path or lies below it. With "\P\a" deleted, "\P\a\b" goes and the parent item "\P" stays.
    const int r = IsPathUnder(LocalPathOf(e), local);
    return r == kPathSame || r == kPathUnderBase;
  });
  // A file or folder of no entry of its own (most deletes) leaves the list
  // and its index as they were.
  if (erased) Reindex();
}

void CSyncConfigManager::RenameLocalConfig(std::u16string_view oldPath, std::u16string_view newPath, int isFolder) {
  int relation = 0;
  if (!CheckPathInSyncConfig(oldPath, isFolder, &relation)) return;
  const std::u16string from(oldPath), to(newPath);
  Log(u"Rename local config.OldPath: " + from + u" NewPath:" + to);
  if (CSyncLogInfo* db = m_pSyncLogInfo.load()) db->UpdateLocalSyncConfig(from.c_str(), to.c_str());
  // Only a leading old path (the item itself and what lies below it) is
  // replaced, once; a file's own entry carries the marker in its server path.
  std::u16string serverFrom = SlashPathFromBackslashPath(from), serverTo = SlashPathFromBackslashPath(to);
  // For a file both texts get the marker, so "/P/<marker>/a.txt" turns into "/P/<marker>/b.txt". A
  // folder needs none: its own item and those below it, marked or not, begin with the plain folder
  // path.
  if (!isFolder) {
    serverFrom = InsertFileMarker(serverFrom);
    serverTo = InsertFileMarker(serverTo);
  }
  auto g = m_lock.AcquireExclusive();
  // The whole list is walked, as a renamed folder may hold several items. Local and server path
  // are tested separately, and the resource key stays, since a rename does not change it here.
  for (stSYNC_SETTING_FILTER& e : m_vecLocalConfig) {
    std::u16string local = LocalPathOf(e), server = ServerPathOf(e);
    if (ReplaceLeadingPath(local, from, to, u'\\')) PutField(e.localpath, kPathUnits, local);
    if (ReplaceLeadingPath(server, serverFrom, serverTo, u'/')) PutField(e.server_path, kPathUnits, server);
  }
  Reindex();
}

// ---- Coverage ---------------------------------------------------------------------------

bool CSyncConfigManager::CheckPathInSyncConfig(std::u16string_view path, int isFolder, int* relation) {
  // `relation` is written only once the question gets as far as the root type or the items; the
  // earlier returns leave the caller's value, which is why callers set it to 0 beforehand.
  const int root = GetRootFolderType(path);
  if (root == kRootKindOther) return false;
  auto g = m_lock.AcquireShared();
  auto config = std::find_if(m_vecSyncConfig.begin(), m_vecSyncConfig.end(),
                             [](const SYNC_CONFIG_INFO& c) { return c.syncType == 1 || c.syncType == 2; });
  if (config == m_vecSyncConfig.end()) return false;
  // Type 1 selects the personal root as a whole, so the items are not consulted. `relation` is set
  // here even when the path belongs to another root and the answer is false.
  if (config->syncType == 1) {
    if (relation) *relation = kPathUnderBase;
    return root == kRootKindPersonal;
  }
  if (m_vecLocalConfig.empty()) return false;
  std::u16string target = SlashPathFromBackslashPath(path);
  // A file is compared under its folder's marker, so an item ending in the marker covers the files
  // directly in that folder, and an item for the folder itself covers them too.
  if (!isFolder) {
    target = InsertFileMarker(target);
    std::replace(target.begin(), target.end(), u'\\', u'/');
    ReplaceAllNoCase(target, u"//", u"/");
  }
  // Items in no known root were logged when the list changed; they never
  // match. Every item of the root before the index's start is unrelated.
  if (!m_pIndex->HasKind(root)) return false;
  if (relation) *relation = kPathUnrelated;
  const std::u16string form = PathRelationForm(target);
  const auto& forms = m_pIndex->forms();
  bool matched = false, containsEntry = false;
  for (size_t i = m_pIndex->FirstCoverageCandidate(form, root); i < forms.size(); ++i) {
    if (forms[i].kind != root) continue;
    const int r = RelationOfPathForms(form, forms[i].relationForm);
    if (relation) *relation = r;
    if (r == kPathSame || r == kPathUnderBase) {
      matched = true;
      break;
    }
    // A selected item lies below the path. The walk goes on, because a later item may still be the
    // path or hold it.
    if (r == kPathBaseUnder) containsEntry = true;
  }
  // An item below the path outweighs the relation found last. With items "/P/a/b" and then "/P",
  // asking for "/P/a" reports kPathBaseUnder; with "/P" first the walk stops there and reports
  // kPathUnderBase.
  if (containsEntry && relation) *relation = kPathBaseUnder;
  return matched || containsEntry;
}

// Writes one record through to the database; without a database the change stays in memory.
void CSyncConfigManager::StoreEntry(stSYNC_SETTING_FILTER& entry) {
  if (CSyncLogInfo* db = m_pSyncLogInfo.load()) db->UpdateSyncConfigResourceKey(&entry, 1);
}

bool CSyncConfigManager::CheckResourceKeyOrPathChanged(std::u16string_view serverPath, bool isFolder,
                                                       std::u16string_view key, int* flag) {
  std::u16string item;
  if (isFolder)
    item = serverPath;
  else if (serverPath.find(u'/') != std::u16string_view::npos)
    item = InsertFileMarker(serverPath);
  // The index keeps server paths lower-cased with a final "/", so a folder equals its own item
  // only when the path passed in ends with "/" as well.
  const std::u16string m = plat::ToLower(item);
  const std::u16string lowerKey = plat::ToLower(key);
  static const std::u16string lowerMarker = plat::ToLower(kFileNotInFoldMarker);
  // Exclusive although the method asks a question: finding a new key or a new path rewrites the
  // item on the spot.
  auto g = m_lock.AcquireExclusive();
  // Every item before the index's start neither is, holds nor contains the
  // path, nor has the key.
  const auto& forms = m_pIndex->forms();
  for (size_t i = m_pIndex->FirstListingCandidate(m, lowerKey); i < forms.size(); ++i) {
    stSYNC_SETTING_FILTER& e = m_vecLocalConfig[i];
    // Refers into the index, which Reindex rebuilds. Neither `h` nor `forms` may be used after
    // that call, so both changing branches return right behind it.
    const std::u16string& h = forms[i].lowerServer;
    const bool sameKey = forms[i].lowerKey == lowerKey;
    if (h == m) {
      // Written for an exact path match alone; in the other cases the caller's value stays.
      if (flag) *flag = 0;
      if (!sameKey) {
        Log(u"The resourceKey is is changed.Path: " + h);
        PutField(e.file_resourcekey, kKeyUnits, key);
        // The move comes before the store, because afterwards the changed item is back() and `e`
        // names whatever slid into its place.
        MoveToEnd(m_vecLocalConfig, i);
        StoreEntry(m_vecLocalConfig.back());
        Reindex();
      }
      return true;
    }
    // Related but not equal: "/p/a/" holds "/p/a/b/", or the other way round. This answers true
    // without a change, and it is tested before the key, so an equal key counts as a move only for
    // unrelated paths.
    if ((h.size() > m.size() && h.find(m) != std::u16string::npos) || (h.size() <= m.size() && m.starts_with(h)))
      return true;
    if (sameKey) {
      Log(u"The Path  is changed.Path: " + h + u" Other " + m);
      // The item takes the path asked for, in lower case. An item that stood for a folder's direct
      // files keeps that meaning: "/p/new/" becomes "/p/new/<marker>". Otherwise the final "/"
      // goes, and the local path is the same text with backslashes.
      std::u16string moved = m;
      if (isFolder && h.find(lowerMarker) != std::u16string::npos) moved += kFileNotInFoldMarker;
      if (!moved.empty() && moved.back() == u'/') moved.pop_back();
      std::u16string local = moved;
      std::replace(local.begin(), local.end(), u'/', u'\\');
      PutField(e.server_path, kPathUnits, moved);
      PutField(e.localpath, kPathUnits, local);
      MoveToEnd(m_vecLocalConfig, i);
      StoreEntry(m_vecLocalConfig.back());
      Reindex();
      return true;
    }
  }
  return false;
}

bool CSyncConfigManager::IsSharedFolderNameChanged(std::u16string_view name, std::u16string_view key) {
  static const std::u16string sharedTop = u"/" + std::u16string(kSharedFolderRootName) + u"/";
  auto g = m_lock.AcquireShared();
  for (const stSYNC_SETTING_FILTER& e : m_vecLocalConfig) {
    const std::u16string server = ServerPathOf(e);
    // Items below the shared root are passed over, as are marked ones, whose last part is not the
    // name of a folder.
    if (server.size() > sharedTop.size() && plat::StartsWithNoCase(server, sharedTop)) continue;
    if (server.find(kFileNotInFoldMarker) != std::u16string::npos) continue;
    if (KeyOf(e) != key) continue;
    const size_t cut = server.find_last_of(u"/\\");
    const std::u16string old = cut == std::u16string::npos ? server : server.substr(cut + 1);
    // A name shorter than two units never counts as a change, nor does a difference in case alone.
    if (name.size() >= 2 && !plat::EqualsNoCase(old, name)) {
      Log(u"Folder name is changed.OldPath: " + old + u" NewPath:" + std::u16string(name));
      return true;
    }
  }
  return false;
}

// ---- The setting's answers --------------------------------------------------------------

void CSyncConfigManager::GetSyncSettingSet(int& kind, std::u16string* path, bool* allFolders,
                                           std::set<_SYNCCONFIG_INFO>* entries) {
  auto g = m_lock.AcquireShared();
  const int32_t selectType = m_vecSyncConfig.empty() ? 0 : m_vecSyncConfig.front().syncType;
  const std::u16string syncPath = m_vecSyncConfig.empty() ? std::u16string() : SyncPathOf(m_vecSyncConfig.front());
  // Kind 0 answers an empty configuration and types 0 and 3, with the other outputs untouched. A
  // type outside 0 to 3 gives kind 1, also with nothing else filled.
  kind = 1;
  if (selectType == 0 || selectType == 3) {
    kind = 0;
    return;
  }
  if (selectType != 1 && selectType != 2) return;
  if (path && !syncPath.empty()) *path = syncPath;
  if (allFolders) *allFolders = selectType == 1;
  // For type 1 the set comes back empty, since the whole selection is told by allFolders.
  if (entries) {
    entries->clear();
    if (selectType == 2) Insert(*entries, m_vecLocalConfig);
  }
}

void CSyncConfigManager::BuildSyncSettingPipeBody(PIPE_BODY_SYNC_SETTING*& body, uint32_t* size) {
  auto g = m_lock.AcquireShared();
  // Takes and resets the flag in one step, so of two callers under the shared lock just one gets
  // the saved copy. The flag is used up even if no body is made afterwards.
  const bool once = m_bReadOnce.exchange(false);
  const auto& sync = once ? m_vecSavedSyncConfig : m_vecSyncConfig;
  const auto& local = once ? m_vecSavedLocalConfig : m_vecLocalConfig;
  const int32_t selectType = sync.empty() ? 0 : sync.front().syncType;
  if (size) *size = 0;
  if (selectType < 0 || selectType > 3) return;
  std::u16string list;
  if (selectType == 2) {
    // Items are joined as "server|key" with ":" between them, for example "/P/a|k1:/P/b|k2". The
    // final zero is a counted unit of the string, so it is copied with the rest; an empty list
    // adds nothing behind the head.
    for (size_t i = 0; i < local.size(); ++i) {
      if (i) list += u':';
      list += ServerPathOf(local[i]) + u"|" + KeyOf(local[i]);
    }
    if (!local.empty()) list += u'\0';
  }
  // In bytes: "/P/a|k1" is 7 units, 8 with its zero, and so adds 16 bytes to the head.
  const size_t total = kPipeBodyHead + list.size() * sizeof(char16_t);
  // Zeroed memory, so what is not set below reads as 0 or as an empty path. The caller owns the
  // block and has to release it with std::free. When nothing is made, `body` is left alone and the
  // size is 0.
  auto* made = static_cast<PIPE_BODY_SYNC_SETTING*>(std::calloc(1, total));
  if (!made) return;
  made->present = selectType == 1 || selectType == 2;
  if (made->present) BoundedCopy(made->rootPath, kPathUnits, SyncPathOf(sync.front()));
  made->wholeRootFlag = selectType == 1;
  std::memcpy(reinterpret_cast<uint8_t*>(made) + kPipeBodyHead, list.data(), list.size() * sizeof(char16_t));
  body = made;
  if (size) *size = static_cast<uint32_t>(total);
}

// SaveConfigCopy has to run before this, or the next answer is built from empty lists or from an
// older copy.
void CSyncConfigManager::SetReloadOnce() { m_bReadOnce.store(true); }

void CSyncConfigManager::SaveConfigCopy() {
  auto g = m_lock.AcquireExclusive();
  m_vecSavedSyncConfig = m_vecSyncConfig;
  m_vecSavedLocalConfig = m_vecLocalConfig;
}

// ---- Readers and predicates -------------------------------------------------------------

std::vector<stSYNC_SETTING_FILTER> CSyncConfigManager::LocalConfig() {
  // Returns a copy, so the caller can walk it without the lock but does not see later changes.
  auto g = m_lock.AcquireShared();
  return m_vecLocalConfig;
}

void CSyncConfigManager::CollectConfigEntries(std::set<_SYNCCONFIG_INFO>& entries) {
  auto g = m_lock.AcquireShared();
  // Adds the items whatever the root type is, unlike GetSyncSettingSet, which gives them for type
  // 2 alone.
  Insert(entries, m_vecLocalConfig);
}

void CSyncConfigManager::CollectLastConfigEntries(std::set<_SYNCCONFIG_INFO>& entries) {
  auto g = m_lock.AcquireShared();
  Insert(entries, m_vecLastLocalConfig);
}

std::u16string CSyncConfigManager::GetSingleConfigPath() {
  auto g = m_lock.AcquireShared();
  return SinglePath(m_vecSyncConfig);
}

std::u16string CSyncConfigManager::GetSingleLastConfigPath() {
  auto g = m_lock.AcquireShared();
  return SinglePath(m_vecLastSyncConfig);
}

bool CSyncConfigManager::HasSingleSelectedConfig() {
  auto g = m_lock.AcquireShared();
  return FirstIsSelected(m_vecSyncConfig);
}

bool CSyncConfigManager::HasSingleSelectedLastConfig() {
  auto g = m_lock.AcquireShared();
  return FirstIsSelected(m_vecLastSyncConfig);
}

bool CSyncConfigManager::IsWholeDriveSelected() {
  auto g = m_lock.AcquireShared();
  return !m_vecSyncConfig.empty() && m_vecSyncConfig.front().syncType == 1;
}

bool CSyncConfigManager::HasConfigUnderRootType(OLBRIX_FOLDERTYPE type) {
  // Turned away before the switch, whose default would leave the prefix at "/", the start of any
  // rooted server path.
  if (type == OLBRIX_FOLDER_UNKNOWN) return false;
  std::u16string prefix = u"/";
  switch (type) {
    case OLBRIX_FOLDER_PERSONAL: prefix += kPersonalRootName; break;
    case OLBRIX_FOLDER_SHARED: prefix += kSharedFolderRootName; break;
    case OLBRIX_FOLDER_GROUP: prefix += kGroupRootName; break;
    case OLBRIX_FOLDER_PUBLIC: prefix += kPublicRootName; break;
    default: break;
  }
  auto g = m_lock.AcquireShared();
  for (const auto& e : m_vecLocalConfig)
    if (plat::StartsWithNoCase(ServerPathOf(e), prefix)) return true;
  return false;
}

bool CSyncConfigManager::SharesRootWithConfig(std::u16string_view path) {
  static const char16_t* const roots[] = {kPersonalRootName, kSharedFolderRootName, kPublicRootName, kGroupRootName};
  auto g = m_lock.AcquireShared();
  if (m_vecSyncConfig.empty() || m_vecSyncConfig.front().syncType != 2 || m_vecLocalConfig.empty()) return false;
  const std::u16string lowerPath = plat::ToLower(path);
  for (const auto& e : m_vecLocalConfig) {
    const std::u16string lowerServer = plat::ToLower(ServerPathOf(e));
    for (const char16_t* root : roots) {
      // The path and the item must contain the same root name, at any position and without regard
      // to case; one naming the personal root and the other the group root do not match.
      const std::u16string lowerRoot = plat::ToLower(root);
      if (lowerPath.find(lowerRoot) != std::u16string::npos && lowerServer.find(lowerRoot) != std::u16string::npos)
        return true;
    }
  }
  return false;
}

bool CSyncConfigManager::HasLocalEntryBelow(const char16_t* root) {
  const std::u16string prefix = u"\\" + std::u16string(root) + u"\\";
  auto g = m_lock.AcquireShared();
  for (const auto& e : m_vecLocalConfig) {
    const std::u16string local = LocalPathOf(e);
    // Something must follow the root's separator: "\<root>\x" counts, the root itself does not.
    if (local.size() > prefix.size() && plat::StartsWithNoCase(local, prefix)) return true;
  }
  return false;
}

bool CSyncConfigManager::HasGroupRootConfig() { return HasLocalEntryBelow(kGroupRootName); }

bool CSyncConfigManager::HasPublicRootConfig() { return HasLocalEntryBelow(kPublicRootName); }

bool CSyncConfigManager::HasSharedRootConfig() {
  {
    // Scoped so that the shared lock is released before HasLocalEntryBelow takes it for its own
    // walk.
    auto g = m_lock.AcquireShared();
    for (const auto& e : m_vecLocalConfig)
      if (plat::EqualsNoCase(KeyOf(e), u"sharedroot")) return true;
  }
  return HasLocalEntryBelow(kSharedFolderRootName);
}

std::u16string CSyncConfigManager::ServerNameOfTopFolder(std::u16string_view localTop) {
  auto g = m_lock.AcquireShared();
  for (const auto& e : m_vecLocalConfig) {
    const std::u16string local = LocalPathOf(e);
    if (!plat::StartsWithNoCase(local, localTop)) continue;
    // The length is tested first, so the next unit is read only where one exists; it must be a
    // separator for the item to lie below localTop.
    if (local.size() != localTop.size() && local[localTop.size()] != u'\\') continue;
    // "/<root>/<name>/...": the name is the second part.
    const std::u16string server = ServerPathOf(e);
    // Starts at 1 to pass the leading "/". In "/Root/Team/x" the slashes found are 5 and 10, which
    // leaves the 4 units of "Team". An item that is a root itself has no second part and is
    // skipped.
    const size_t first = server.find(u'/', 1);
    if (first == std::u16string::npos) continue;
    const size_t end = server.find(u'/', first + 1);
    std::u16string name = server.substr(first + 1, end == std::u16string::npos ? std::u16string::npos : end - first - 1);
    // The marker in second place means files directly in the root, not a folder name, so the
    // search goes on with the next item.
    if (!name.empty() && name != kFileNotInFoldMarker) return name;
  }
  return {};
}
