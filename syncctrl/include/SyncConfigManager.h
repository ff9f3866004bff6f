#pragma once
// The engine's sync configuration: the sync path with its select type and
// the selected items (local path, server path, resource key, topic), as the
// sync state database holds them. Process-wide, built on first use.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SyncLogRecords.h"

class CSyncLogInfo;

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

class CSyncConfigManager {
 public:
  static CSyncConfigManager& Instance();
  virtual ~CSyncConfigManager() = default;
  CSyncConfigManager(const CSyncConfigManager&) = delete;
  CSyncConfigManager& operator=(const CSyncConfigManager&) = delete;

  // The database facade (not owned); null detaches it.
  void SetSyncLogInfo(CSyncLogInfo* db);
  // Reads both lists again from the database; a failed read leaves the
  // lists as they were at the failing step.
  void ReloadSyncConfig();
  void ClearLists();

  // Type 1 personal, 2 shared, 3 group, 4 public: true when the server path
  // of some selected item, lower-cased, begins with "/" + the lower-cased
  // root folder of the type; false for type 0.
  bool GetRootPathByType(int type);
  // For an item of a server listing: true when the item is relevant to the
  // selection (a selected item, inside one or containing one). A selected
  // item found under a new path or with a new key is updated and stored.
  // `flag` gets 0 when the item itself is selected.
  bool CheckResourceKeyOrPathChanged(std::u16string_view serverPath, bool isFolder, std::u16string_view key,
                                     int* flag);

  std::vector<stSYNC_SETTING_FILTER> LocalConfig();
  // Inserts every selected item (an item whose server path is in the set
  // already is not).
  void CollectConfigEntries(std::set<_SYNCCONFIG_INFO>& entries);

 private:
  CSyncConfigManager() = default;
  void StoreEntry(stSYNC_SETTING_FILTER& entry);

  std::recursive_mutex m_lock;
  std::vector<SYNC_CONFIG_INFO> m_vecSyncConfig;
  std::vector<stSYNC_SETTING_FILTER> m_vecLocalConfig;
  CSyncLogInfo* m_pSyncLogInfo = nullptr;
};
