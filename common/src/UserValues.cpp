// Per-user and per-account values.
#include "UserValues.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "ClientIdentity.h"
#include "RegistryAccess.h"
#include "TimeUtil.h"
#include "plat/machine.h"
#include "plat/text.h"
#include "plat/wcase.h"

namespace reg = plat::reg;

namespace {

constexpr uint32_t kSecondsPerDay = 86400;

// Root of everything in this file: user values lie directly in it, account values in a key below
// LoginOpt.
std::u16string UserKey() { return GetProductRegistryRoot(); }

// A missing value reads as empty, so callers can't tell it from a stored empty text.
std::u16string ReadUserText(std::u16string_view name) {
  return ReadRegistryString(reg::kCurrentUser, UserKey(), name, u"", reg::kRead);
}
// The caller gets def when no value is stored, which makes the defaults passed by the accessors
// below part of their meaning.
uint32_t ReadUserNumber(std::u16string_view name, uint32_t def) {
  return ReadRegistryDword(reg::kCurrentUser, UserKey(), name, def, reg::kRead);
}
bool WriteUserText(std::u16string_view name, std::u16string_view text) {
  return WriteRegistryString(reg::kCurrentUser, UserKey(), name, text, kRegistryPersistent, reg::kAllAccess);
}
bool WriteUserNumber(std::u16string_view name, uint32_t value) {
  return WriteRegistryDword(reg::kCurrentUser, UserKey(), name, value, kRegistryPersistent, false,
                            reg::kAllAccess);
}

// The account location of the current account ("recent_id0" now).
std::u16string CurrentAccountKey() { return GetAccountKeyPath(GetRecentAccountId()); }

// The account is looked up again on each call, so a change of "recent_id0" redirects the next read
// at once.
std::u16string ReadAccountText(std::u16string_view name) {
  return ReadRegistryString(reg::kCurrentUser, CurrentAccountKey(), name, u"", reg::kRead);
}
uint32_t ReadAccountNumber(std::u16string_view name, uint32_t def) {
  return ReadRegistryDword(reg::kCurrentUser, CurrentAccountKey(), name, def, reg::kRead);
}
uint32_t ReadAccountNumberOf(std::u16string_view account, std::u16string_view name, uint32_t def) {
  return ReadRegistryDword(reg::kCurrentUser, GetAccountKeyPath(account), name, def, reg::kRead);
}
bool WriteAccountNumberOf(std::u16string_view account, std::u16string_view name, uint32_t value) {
  // Without an account there is no account key to write to.
  if (account.empty()) return false;
  return WriteRegistryDword(reg::kCurrentUser, GetAccountKeyPath(account), name, value, kRegistryPersistent,
                            false, reg::kAllAccess);
}
// Fails without writing when there is no current account.
bool WriteAccountNumber(std::u16string_view name, uint32_t value) {
  return WriteAccountNumberOf(GetRecentAccountId(), name, value);
}

// "recent_id0", read once more after 200 ms when it is empty.
std::u16string RecentAccountIdWithRetry() {
  // The wait blocks the calling thread, but only when the first read was empty. The result can
  // still be empty, and callers have to test for that.
  std::u16string id = GetRecentAccountId();
  if (id.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    id = GetRecentAccountId();
  }
  return id;
}

// The lock guards the key, which stays empty until a read has found one.
struct UniqueKeyCache {
  std::mutex lock;
  std::u16string key;
};

UniqueKeyCache& KeyCache() {
  static UniqueKeyCache* cache = [] {
    // Never deleted: the callback below holds this pointer, so it has to stay valid until the
    // process ends.
    auto* c = new UniqueKeyCache;
    // A test on a fresh machine root starts without a cached key.
    plat::OnMachineRootChange([c] {
      std::lock_guard<std::mutex> guard(c->lock);
      c->key.clear();
    });
    return c;
  }();
  return *cache;
}

}  // namespace

// Only joins text and does not check the id. For an empty one the path ends at LoginOpt with a
// trailing backslash, which is why the writers test the id first.
std::u16string GetAccountKeyPath(std::u16string_view account_id) {
  return UserKey() + u"\\LoginOpt\\" + std::u16string(account_id);
}

// ---- User location ---------------------------------------------------------------------

std::u16string GetRecentAccountId() { return ReadUserText(u"recent_id0"); }

// A zero letter is stored as an empty text rather than as a NUL character.
void SetRecentDriveLetter(char16_t letter) {
  char16_t text[2] = {letter, u'\0'};
  WriteUserText(u"Recent Drive letter", std::u16string_view(text, letter ? 1 : 0));
}

char16_t GetRecentDriveLetter() {
  // Asked at every local find of an action: the letter read last on this
  // thread is kept while the registry has taken no write since its read
  // (the stamp is taken before the read, so a write during the read makes
  // the next stamp differ).
  struct Kept {
    plat::reg::ReadStamp stamp;
    char16_t letter = 0;
  };
  thread_local Kept kept;
  const plat::reg::ReadStamp stamp = plat::reg::CurrentReadStamp();
  if (stamp.valid() && stamp == kept.stamp) return kept.letter;
  uint32_t value = ReadUserNumber(u"Recent Drive letter", 0);
  // Only the low 16 bits count, taken as one UTF-16 unit: 0x64 ('d') becomes 'D'. Whatever is not
  // A to Z after that turns into 0, meaning no drive, and the 0 is kept like a letter.
  char16_t c = plat::ToUpperUnit(static_cast<char16_t>(value & 0xFFFF));
  const char16_t letter = (c >= u'A' && c <= u'Z') ? c : 0;
  kept = Kept{stamp, letter};
  return letter;
}

// Asks for letter, colon and backslash: with D as the recent drive, "d:\x" matches while "D:" and
// "D:x" do not. The length is tested first because path[2] is read below.
bool IsOnRecentDrive(std::u16string_view path) {
  if (path.size() <= 2) return false;
  char16_t letter = GetRecentDriveLetter();
  if (!letter) return false;
  return plat::ToUpperUnit(path[0]) == letter && path[1] == u':' && path[2] == u'\\';
}

// Stores the id that is current at this moment; IsAccountChanged compares the later id with it.
void SetChangeAccountFlag() { WriteUserText(u"ChangAccountFlag", GetRecentAccountId()); }

// Needs both ids. If either is empty the answer is false, and ids that differ only in case count
// as the same account.
bool IsAccountChanged() {
  std::u16string recent = GetRecentAccountId();
  std::u16string flag = ReadUserText(u"ChangAccountFlag");
  return !recent.empty() && !flag.empty() && !plat::EqualsNoCase(recent, flag);
}

void SetUnregisterHybirding(uint32_t value) { WriteUserNumber(u"UnregisterHybirding", value); }
// Only a stored 1 counts as set; other non-zero numbers do not.
bool IsUnregisterHybirding() { return ReadUserNumber(u"UnregisterHybirding", 0) == 1; }
void SetResourceLocation(std::u16string_view location) { WriteUserText(u"ResourceLocation", location); }
std::u16string GetResourceLocation() { return ReadUserText(u"ResourceLocation"); }
void SetHybridModule(uint32_t value) { WriteUserNumber(u"Vedora Module", value); }
void SetHybridRoot(std::u16string_view root) { WriteUserText(u"Vedora Root", root); }
std::u16string GetHybridRoot() { return ReadUserText(u"Vedora Root"); }
// The registry can override these three counts; without a stored value 10, 100 and 100 apply.
uint32_t GetLogoutDeleteCount() { return ReadUserNumber(u"LogoutDeleteCount", 10); }
uint32_t GetRegisterDeleteCount() { return ReadUserNumber(u"RegisterDeleteCount", 100); }
uint32_t GetUpdateChangedCount() { return ReadUserNumber(u"UpdateChangedCount", 100); }
std::u16string GetServiceCode() { return ReadUserText(u"SERVICE_CODE"); }

// ---- Account location ------------------------------------------------------------------

std::u16string GetDomainId() { return ReadAccountText(u"domainId"); }
std::u16string GetTenantId() { return ReadAccountText(u"tenantId"); }
std::u16string GetAccountMail() { return ReadAccountText(u"mail"); }

// A missing SyncOff reads as 1, so an account with neither value stored gives true. Having no
// account at all gives false.
bool IsSyncOffOrHybridPath() {
  std::u16string id = RecentAccountIdWithRetry();
  if (id.empty()) return false;
  uint32_t changed = ReadAccountNumberOf(id, u"ChangeToHybridSyncPathFlag", 0);
  uint32_t sync_off = ReadAccountNumberOf(id, u"SyncOff", 1);
  return changed != 0 || sync_off == 1;
}

// Settles the flag for the current account and stores what it settles. SyncOff is looked at first,
// then a stored non-zero flag, and only then is a value derived. Without an account the result is
// 0 and nothing is written.
uint32_t GetPersonalSyncPathVersionFlag() {
  std::u16string id = RecentAccountIdWithRetry();
  if (id.empty()) return 0;
  uint32_t flag = ReadAccountNumberOf(id, u"PersonalSyncPathVersionFlag", 0);
  uint32_t sync_off = ReadAccountNumberOf(id, u"SyncOff", 1);
  // Overrides a stored flag: with sync off, a stored 1 is replaced by 2. A missing SyncOff counts
  // as off here too.
  if (sync_off == 1) {
    WriteAccountNumberOf(id, u"PersonalSyncPathVersionFlag", 2);
    return 2;
  }
  if (flag != 0) return flag;
  // SyncOff was not 1 a moment ago, so the answer normally rests on ChangeToHybridSyncPathFlag:
  // non-zero gives 2, zero gives 1. Once stored, later calls return it at the test above while
  // sync stays on.
  uint32_t decided = IsSyncOffOrHybridPath() ? 2 : 1;
  WriteAccountNumberOf(id, u"PersonalSyncPathVersionFlag", decided);
  return decided;
}

// With an empty account id nothing is written, and the caller is not told.
void SetPersonalSyncPathVersionFlag(std::u16string_view account_id, uint32_t value) {
  WriteAccountNumberOf(account_id, u"PersonalSyncPathVersionFlag", value);
}
void SetPersonalSyncPathVersion2(std::u16string_view account_id) {
  WriteAccountNumberOf(account_id, u"PersonalSyncPathVersionFlag", 2);
}
// The getter's default is 1, so the flag counts as set for an account until this writes 0.
// UpgradHybridSyncFrist, UpgradV30SyncFrist and FirstCheckNTFSDisk follow the same pattern.
void ClearDel260PathRecord() { WriteAccountNumber(u"Del260PathRecord", 0); }
uint32_t GetDel260PathRecord() { return ReadAccountNumber(u"Del260PathRecord", 1); }
void SetStorageType(uint32_t value) { WriteAccountNumber(u"StorageType", value); }
uint32_t GetStorageType() { return ReadAccountNumber(u"StorageType", 0); }
void ClearUpgradHybridSyncFrist() { WriteAccountNumber(u"UpgradHybridSyncFrist", 0); }
uint32_t GetUpgradHybridSyncFrist() { return ReadAccountNumber(u"UpgradHybridSyncFrist", 1); }
void SetUpgradV30SyncFrist() { WriteAccountNumber(u"UpgradV30SyncFrist", 1); }
void ClearUpgradV30SyncFrist() { WriteAccountNumber(u"UpgradV30SyncFrist", 0); }
uint32_t GetUpgradV30SyncFrist() { return ReadAccountNumber(u"UpgradV30SyncFrist", 1); }
void ClearFirstCheckNTFSDisk() { WriteAccountNumber(u"FirstCheckNTFSDisk", 0); }
uint32_t GetFirstCheckNTFSDisk() { return ReadAccountNumber(u"FirstCheckNTFSDisk", 1); }
// The opposite default: 0 until written. The value name must stay spelled as it is in both
// functions, or flags already stored would no longer be found.
void SetMigrateFinish() { WriteAccountNumber(u"MigrateFinsh", 1); }
uint32_t IsMigrateFinished() { return ReadAccountNumber(u"MigrateFinsh", 0); }
void SetSharedFolderMigrateFlag(uint32_t stage) { WriteAccountNumber(u"SharedFolderMigrateFlag", stage); }
uint32_t GetSharedFolderMigrateFlag() { return ReadAccountNumber(u"SharedFolderMigrateFlag", 0); }
void SetFullSyncSharedFolder(uint32_t value) { WriteAccountNumber(u"FullSyncSharedFolder", value); }
uint32_t GetFullSyncSharedFolder() { return ReadAccountNumber(u"FullSyncSharedFolder", 0); }
void SetMigrateCompleteNum(uint32_t count) { WriteAccountNumber(u"MigrateCompleteNum", count); }
uint32_t GetMigrateCompleteNum() { return ReadAccountNumber(u"MigrateCompleteNum", 0); }
// Hands the result of the write to the caller, which the account setters above do not.
bool SetNotShowDeleteWarning(uint32_t value) { return WriteAccountNumber(u"NotShowDeleteWaring", value); }
uint32_t GetNotShowDeleteWarning() { return ReadAccountNumber(u"NotShowDeleteWaring", 0); }

void SetUniqueKey(std::u16string_view account_id) {
  std::u16string guid = NewGuidString();
  // Dropping the dashes from a GUID in braces leaves 34 characters: a brace, 32 digits and a
  // brace. Starting at 34 - 17 = 17 and taking 16 gives positions 17 to 32, the last 16 digits,
  // and stops before the closing brace at 33.
  std::u16string digits;
  for (char16_t c : guid)
    if (c != u'-') digits.push_back(c);
  // The last 16 hexadecimal digits, without the closing brace.
  std::u16string key = digits.size() <= 16 ? digits : digits.substr(digits.size() - 17, 16);
  // Without this test an empty account id would put the key into LoginOpt itself.
  if (key.empty() || account_id.empty()) return;
  WriteRegistryString(reg::kCurrentUser, GetAccountKeyPath(account_id), u"UniqueKey", key, kRegistryPersistent,
                      reg::kAllAccess);
}

// The lock is held across the registry read, so threads asking at the same time wait for the first
// one's result. An empty result does not count as cached, and the next call reads again.
std::u16string GetUniqueKey(std::u16string_view account_id) {
  UniqueKeyCache& cache = KeyCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (!cache.key.empty()) return cache.key;
  std::u16string id = account_id.empty() ? GetRecentAccountId() : std::u16string(account_id);
  cache.key = ReadRegistryString(reg::kCurrentUser, GetAccountKeyPath(id), u"UniqueKey", u"", reg::kRead);
  return cache.key;
}

// The time is cut to the 32 bits of a registry number; IsSkipUpgradeExpired widens it again before
// subtracting.
void SetSkipUpgradeTime() {
  WriteAccountNumber(u"TimeToSkipUpgrade", static_cast<uint32_t>(GetCurrentTime64()));
}

// Without a stored time the skip counts as expired. The comparison is strict: with the default
// interval of 604800 seconds, exactly 604800 elapsed is not yet expired and 604801 is. The
// difference is signed, so a clock set back gives a negative number and not a huge one.
bool IsSkipUpgradeExpired() {
  uint32_t stored = ReadAccountNumber(u"TimeToSkipUpgrade", 0);
  if (stored == 0) return true;
  int64_t elapsed = GetCurrentTime64() - static_cast<int64_t>(stored);
  return elapsed > static_cast<int64_t>(GetSkipUpgradeInterval());
}

// Stored in days and returned in seconds: the default 7 becomes 7 x 86400 = 604800.
uint32_t GetSkipUpgradeInterval() { return ReadAccountNumber(u"TimeIntervalToSkipUpgrade", 7) * kSecondsPerDay; }
