#pragma once
// The engine's sync configuration: the sync path with its select type and
// the selected items (local path, server path, resource key, topic), as the
// sync state database holds them. Process-wide, built on first use, guarded
// by one recursive reader/writer lock.
//
// Select types (the first sync configuration entry decides): 0 nothing
// selected; 1 the whole drive (every path under the personal root); 2 the
// selected items, what lies below them and what contains them; 3 read as 0.
//
// Paths: an item's local path is its path below the sync folder in "\" form
// ("\. Personal_Root\A"); its server path the same from the first "\" on in
// "/" form. A selected file is marked in its server path: D/N is stored as
// D/<FileNotInFold>/N.
//
// The lock is a leaf: while it is held nothing is called but the database
// facade and (after a reload) a post to the main program's window.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RecursiveRWLock.h"
#include "SyncLogRecords.h"

class CSyncLogInfo;
class CSelectedItemIndex;
struct stSYNC_SETTING;
struct PIPE_BODY_SYNC_SETTING;

// One selected item of the sync setting as the engine's other parts take it:
// resource key (or "sharedroot" for the whole shared root), server path ("/"
// form) and the push topic stored for it. Sets of them are ordered by the
// server path alone.
struct _SYNCCONFIG_INFO {
  std::u16string strResourceKey;
  std::u16string strServerPath;
  std::u16string strTopic;
  bool operator<(const _SYNCCONFIG_INFO& other) const { return strServerPath < other.strServerPath; }
};

// The message posted to the main program's window (class QuenboxWndClass)
// after a reload, with wParam 0 and lParam 1.
inline constexpr uint32_t kMsgSyncConfigReloaded = 0x8000 + 1069;

class CSyncConfigManager {
 public:
  static CSyncConfigManager& Instance();
  virtual ~CSyncConfigManager();
  CSyncConfigManager(const CSyncConfigManager&) = delete;
  CSyncConfigManager& operator=(const CSyncConfigManager&) = delete;

  // The database facade (not owned); null detaches it.
  void SetSyncLogInfo(CSyncLogInfo* db);

  // Reads both lists again from the database and tells the main program.
  // A failed read of the sync configuration leaves it empty and the
  // selected items as they were; a failed read of the selected items leaves
  // them empty; neither posts.
  void DumpSyncConfigToMainWindow();
  void ReloadSyncConfig();
  // Empties the current and the previous lists (the saved copies stay).
  void ClearLists();

  // Stores a new setting: 1 stored, 0 not. The setting's result field gets
  // 1 when the database refuses it (or the setting is unusable).
  int ReUpdateSyncConfig(stSYNC_SETTING* setting);

  // Adds a selected item unless the path is covered already: 1 added, 0 not.
  // `serverPath` gets the server path stored for it.
  int AddLocalConfig(std::u16string_view path, std::u16string_view key, int isFolder,
                     std::u16string* serverPath = nullptr);
  // When the path is covered: removes the selected item of the path and the
  // ones below it, from the database and from the list.
  void DeleteLocalConfig(std::u16string_view path, int isFolder);
  // When the old path is covered: the selected item of the old path and the
  // ones below it move to the new path, in the database and in the list.
  void RenameLocalConfig(std::u16string_view oldPath, std::u16string_view newPath, int isFolder);

  // True when the configuration covers the local path. `relation` gets how:
  // 1 the path is a selected item, 3 it lies in one (or in the whole drive),
  // 2 a selected item lies in it.
  bool CheckPathInSyncConfig(std::u16string_view path, int isFolder, int* relation);
  // For an item of a server listing: true when the item is relevant to the
  // selection (a selected item, inside one or containing one). A selected
  // item found under a new path or with a new key is updated, moved to the
  // end of the list and stored. `flag` gets 0 when the item itself is
  // selected.
  bool CheckResourceKeyOrPathChanged(std::u16string_view serverPath, bool isFolder, std::u16string_view key,
                                     int* flag);
  // True when the selected folder of the key (outside the shared root) now
  // has another name.
  bool IsSharedFolderNameChanged(std::u16string_view name, std::u16string_view key);

  // The setting as the sync program reports it: kind 0 (nothing selected) or
  // 1; for select types 1 and 2 the sync path, whether the whole drive is
  // selected, and the selected items (type 2).
  void GetSyncSettingSet(int& kind, std::u16string* path, bool* allFolders, std::set<_SYNCCONFIG_INFO>* entries);
  // The setting as the agent pipe's body (allocated with malloc; the caller
  // frees it). No body and size 0 for an unknown select type. After
  // SetReloadOnce the next body is built from the saved copies.
  void BuildSyncSettingPipeBody(PIPE_BODY_SYNC_SETTING*& body, uint32_t* size);
  void SetReloadOnce();
  void SaveConfigCopy();

  // A copy of the selected items, in list order.
  std::vector<stSYNC_SETTING_FILTER> LocalConfig();
  // Insert every current (previous) selected item; an item whose server path
  // is in the set already is not inserted.
  void CollectConfigEntries(std::set<_SYNCCONFIG_INFO>& entries);
  void CollectLastConfigEntries(std::set<_SYNCCONFIG_INFO>& entries);
  // The sync path when the current (previous) configuration holds exactly
  // one entry, else empty.
  std::u16string GetSingleConfigPath();
  std::u16string GetSingleLastConfigPath();
  // True when the current (previous) configuration's first select type is 1 or 2.
  bool HasSingleSelectedConfig();
  bool HasSingleSelectedLastConfig();
  // True when the first select type is 1.
  bool IsWholeDriveSelected();

  // Type 1 personal, 2 shared, 3 group, 4 public: true when the server path
  // of some selected item, lower-cased, begins with "/" + the lower-cased
  // root folder of the type ("/" alone for other types); false for type 0.
  bool HasConfigUnderRootType(OLBRIX_FOLDERTYPE type);
  // With selected items (select type 2): true when the path and some
  // selected item's server path name the same root.
  bool SharesRootWithConfig(std::u16string_view path);
  bool HasGroupRootConfig();
  bool HasPublicRootConfig();
  bool HasSharedRootConfig();
  // The server name of a top folder ("\. Shared_folder\<name>", compared
  // without regard to case) as the selected item whose local path has that
  // top folder records it: the second part of its server path. Empty when no
  // selected item lies in the folder.
  std::u16string ServerNameOfTopFolder(std::u16string_view localTop);

 private:
  CSyncConfigManager();
  void StoreEntry(stSYNC_SETTING_FILTER& entry);
  // After every change of the selected items, under the exclusive lock.
  void Reindex();
  bool HasLocalEntryBelow(const char16_t* root);

  CRecursiveRWLock m_lock;
  std::vector<SYNC_CONFIG_INFO> m_vecSyncConfig;
  std::vector<stSYNC_SETTING_FILTER> m_vecLocalConfig;
  std::vector<SYNC_CONFIG_INFO> m_vecLastSyncConfig;
  std::vector<stSYNC_SETTING_FILTER> m_vecLastLocalConfig;
  std::atomic<bool> m_bReadOnce{false};
  std::vector<SYNC_CONFIG_INFO> m_vecSavedSyncConfig;
  std::vector<stSYNC_SETTING_FILTER> m_vecSavedLocalConfig;
  std::atomic<CSyncLogInfo*> m_pSyncLogInfo{nullptr};
  // The selected items' compared forms, and where a question's walk of the
  // list can start; rebuilt with the list.
  std::unique_ptr<CSelectedItemIndex> m_pIndex;
};
