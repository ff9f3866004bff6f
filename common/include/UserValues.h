#pragma once
// Per-user and per-account values in the registry. The user location is
// HKCU\<product root>; the account location is
// HKCU\<product root>\LoginOpt\<account id>, the account id being the user
// value "recent_id0" at the time of the call unless the accessor takes it
// from its caller. Every call opens and closes its key; only GetUniqueKey
// keeps an answer for the process.
#include <cstdint>
#include <string>
#include <string_view>

// HKCU\<product root>\LoginOpt\<account id>
std::u16string GetAccountKeyPath(std::u16string_view account_id);

// ---- User location ----------------------------------------------------------------------
std::u16string GetRecentAccountId();                 // "recent_id0"
void SetRecentDriveLetter(char16_t letter);          // "Recent Drive letter", "%C"
char16_t GetRecentDriveLetter();                     // upper-case A-Z, else 0
bool IsOnRecentDrive(std::u16string_view path);
void SetChangeAccountFlag();                         // "ChangAccountFlag" = "recent_id0"
bool IsAccountChanged();
void SetUnregisterHybirding(uint32_t value);         // "UnregisterHybirding"
bool IsUnregisterHybirding();
void SetResourceLocation(std::u16string_view location);  // "ResourceLocation"
std::u16string GetResourceLocation();
void SetHybridModule(uint32_t value);                // "Vedora Module"
void SetHybridRoot(std::u16string_view root);        // "Vedora Root"
std::u16string GetHybridRoot();
uint32_t GetLogoutDeleteCount();                     // default 10
uint32_t GetRegisterDeleteCount();                   // default 100
uint32_t GetUpdateChangedCount();                    // default 100
std::u16string GetServiceCode();                     // "SERVICE_CODE"

// ---- Account location ----------------------------------------------------------------
std::u16string GetDomainId();
std::u16string GetTenantId();
std::u16string GetAccountMail();
bool IsSyncOffOrHybridPath();
uint32_t GetPersonalSyncPathVersionFlag();
void SetPersonalSyncPathVersionFlag(std::u16string_view account_id, uint32_t value);
void SetPersonalSyncPathVersion2(std::u16string_view account_id);
void ClearDel260PathRecord();
uint32_t GetDel260PathRecord();                      // default 1
void SetStorageType(uint32_t value);
uint32_t GetStorageType();
void ClearUpgradHybridSyncFrist();
uint32_t GetUpgradHybridSyncFrist();                 // default 1
void SetUpgradV30SyncFrist();
void ClearUpgradV30SyncFrist();
uint32_t GetUpgradV30SyncFrist();                    // default 1
void ClearFirstCheckNTFSDisk();
uint32_t GetFirstCheckNTFSDisk();                    // default 1
void SetMigrateFinish();                             // "MigrateFinsh" = 1
uint32_t IsMigrateFinished();
void SetSharedFolderMigrateFlag(uint32_t stage);
uint32_t GetSharedFolderMigrateFlag();
void SetFullSyncSharedFolder(uint32_t value);
uint32_t GetFullSyncSharedFolder();
void SetMigrateCompleteNum(uint32_t count);
uint32_t GetMigrateCompleteNum();
bool SetNotShowDeleteWarning(uint32_t value);        // "NotShowDeleteWaring"
uint32_t GetNotShowDeleteWarning();
// A new 16-digit key for the given account.
void SetUniqueKey(std::u16string_view account_id);
// The process's cached key, else the key of `account_id` (or of the current
// account when empty), cached once found.
std::u16string GetUniqueKey(std::u16string_view account_id = {});
void SetSkipUpgradeTime();
bool IsSkipUpgradeExpired();
uint32_t GetSkipUpgradeInterval();                   // seconds
