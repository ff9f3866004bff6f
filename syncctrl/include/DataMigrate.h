#pragma once
// The data migration the sync controller embeds: it would move the data of
// an older client generation into the current layout. This port never had
// an older generation, so the object reports that no migration is needed and
// that no older database exists, and its runs do nothing but report. The
// records and the calls are those the controller and the sync program use;
// tests put in a migration object of their own through the virtual calls.
#include <atomic>
#include <cstdint>
#include <string>

class CHVOSyncCtrl;
class CSyncLogInfo;

// The result of a data or shared-folder migration: 0 stopped, 1 done, 2 a
// database is unusable, 3 failed.
using MigrateResult = uint32_t;
inline constexpr MigrateResult kMigrateStopped = 0;
inline constexpr MigrateResult kMigrateDone = 1;
inline constexpr MigrateResult kMigrateDatabaseUnusable = 2;
inline constexpr MigrateResult kMigrateFailed = 3;

// A progress record: made on the heap by the migration, owned by the
// receiver once posted (it frees it after the callback).
struct MIGRATE_PROGRESS {
  int32_t stage = 0;  // 0 start, 1 item, 2 end
  int64_t completed = 0;
  int64_t total = 0;
  std::u16string text;
};

// An item that could not be migrated: made on the heap by the migration; the
// host frees it after the callback.
struct MIGRATE_FAILED_ITEM {
  std::u16string path;
  int32_t code = 0;  // 1 not moved, created or listed; 0 migrated but the old item stayed
};

class ZMTDataMigrate {
 public:
  ZMTDataMigrate() = default;
  virtual ~ZMTDataMigrate() = default;
  ZMTDataMigrate(const ZMTDataMigrate&) = delete;
  ZMTDataMigrate& operator=(const ZMTDataMigrate&) = delete;

  void SetSyncLogInfo(CSyncLogInfo* db) { m_pDb = db; }
  void SetDataDir(const char16_t* userId, size_t length) { m_userId.assign(userId ? userId : u"", userId ? length : 0); }
  void SetController(CHVOSyncCtrl* controller) { m_pController = controller; }

  virtual bool IsNeedDataMigrate() { return false; }
  virtual bool IsNeedSharedFolderMigrate() { return false; }
  virtual bool HasOldSyncConfigs() { return false; }
  virtual bool HasOldLocalConfigs() { return false; }
  // Run on the calling thread (the controller's migration threads).
  virtual MigrateResult DataMigrate() { return kMigrateDone; }
  virtual MigrateResult SharedFolderMigrate() { return kMigrateDone; }
  virtual void CheckMigrateFailedItem() {}
  // Raises the stop flag; the running migration ends at its next check.
  virtual void StopDataMigrate() { m_bStop.store(true); }

  bool HasFailedItem() const { return m_bFailedItem.load(); }
  bool IsStopped() const { return m_bStop.load(); }
  CHVOSyncCtrl* Controller() const { return m_pController; }
  const std::u16string& DataDir() const { return m_userId; }

 protected:
  std::atomic<bool> m_bFailedItem{false};
  std::atomic<bool> m_bStop{false};
  CSyncLogInfo* m_pDb = nullptr;
  CHVOSyncCtrl* m_pController = nullptr;
  std::u16string m_userId;
};
