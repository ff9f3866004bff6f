// Per-user and per-account values.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "RegistryAccess.h"
#include "UserValues.h"
#include "plat/time.h"
#include "plat/time_testing.h"

namespace reg = plat::reg;

namespace {

void SetRecentId(std::u16string_view id) {
  ASSERT_TRUE(WriteRegistryString(reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", id, 1, reg::kAllAccess));
}

uint32_t AccountNumber(std::u16string_view id, std::u16string_view name, uint32_t def) {
  return ReadRegistryDword(reg::kCurrentUser, GetAccountKeyPath(id), name, def);
}

void SetAccountNumber(std::u16string_view id, std::u16string_view name, uint32_t v) {
  ASSERT_TRUE(WriteRegistryDword(reg::kCurrentUser, GetAccountKeyPath(id), name, v, 1, false, reg::kAllAccess));
}

}  // namespace

TEST(UserValues, AccountKeyPath) {
  EXPECT_EQ(GetAccountKeyPath(u"u1"), u"Software\\Harnwick\\Quenbox\\LoginOpt\\u1");
}

TEST(UserValues, RecentDriveLetter) {
  EXPECT_EQ(GetRecentDriveLetter(), 0);
  EXPECT_FALSE(IsOnRecentDrive(u"E:\\x"));
  SetRecentDriveLetter(u'e');
  EXPECT_EQ(GetRecentDriveLetter(), u'E');
  EXPECT_TRUE(IsOnRecentDrive(u"e:\\file"));
  EXPECT_TRUE(IsOnRecentDrive(u"E:\\"));
  EXPECT_FALSE(IsOnRecentDrive(u"E:"));
  EXPECT_FALSE(IsOnRecentDrive(u"F:\\file"));
  SetRecentDriveLetter(u'0');  // written at login: no letter
  EXPECT_EQ(GetRecentDriveLetter(), 0);
  // Two characters are more than four bytes: no letter.
  ASSERT_TRUE(WriteRegistryString(reg::kCurrentUser, GetProductRegistryRoot(), u"Recent Drive letter", u"EF", 1,
                                  reg::kAllAccess));
  EXPECT_EQ(GetRecentDriveLetter(), 0);
}

// The letter kept between reads on a thread follows every write of the
// value, from this thread and from another one, and a test machine of its
// own (another registry) reads its own.
TEST(UserValues, RecentDriveLetterFollowsWritesOfOtherThreads) {
  SetRecentDriveLetter(u'e');
  EXPECT_EQ(GetRecentDriveLetter(), u'E');
  EXPECT_EQ(GetRecentDriveLetter(), u'E');
  for (char16_t letter : {u'f', u'g', u'0'}) {
    std::thread([letter] { SetRecentDriveLetter(letter); }).join();
    EXPECT_EQ(GetRecentDriveLetter(), letter == u'0' ? 0 : letter - (u'a' - u'A'));
  }
  SetRecentDriveLetter(u'h');
  EXPECT_EQ(GetRecentDriveLetter(), u'H');
  // Another value's write leaves the letter as it is.
  SetRecentId(u"UserA");
  EXPECT_EQ(GetRecentDriveLetter(), u'H');
}

TEST(UserValues, AccountChange) {
  EXPECT_FALSE(IsAccountChanged());
  SetRecentId(u"UserA");
  EXPECT_FALSE(IsAccountChanged());  // no flag yet
  SetChangeAccountFlag();
  EXPECT_FALSE(IsAccountChanged());
  SetRecentId(u"usera");
  EXPECT_FALSE(IsAccountChanged());  // letter case is ignored
  SetRecentId(u"UserB");
  EXPECT_TRUE(IsAccountChanged());
  // Without a current account the flag is deleted.
  ASSERT_TRUE(WriteRegistryString(reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"", 1, reg::kAllAccess));
  SetChangeAccountFlag();
  EXPECT_FALSE(RegistryValueExists(reg::kCurrentUser, GetProductRegistryRoot(), u"ChangAccountFlag"));
}

TEST(UserValues, UserLocationValuesAndDefaults) {
  EXPECT_EQ(GetLogoutDeleteCount(), 10u);
  EXPECT_EQ(GetRegisterDeleteCount(), 100u);
  EXPECT_EQ(GetUpdateChangedCount(), 100u);
  EXPECT_FALSE(IsUnregisterHybirding());
  SetUnregisterHybirding(1);
  EXPECT_TRUE(IsUnregisterHybirding());
  SetUnregisterHybirding(2);
  EXPECT_FALSE(IsUnregisterHybirding());
  SetResourceLocation(u"loc-7");
  EXPECT_EQ(GetResourceLocation(), u"loc-7");
  SetHybridRoot(u"D:\\Sync");
  EXPECT_EQ(GetHybridRoot(), u"D:\\Sync");
  SetHybridModule(1);
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, GetProductRegistryRoot(), u"Vedora Module", 0), 1u);
  EXPECT_EQ(GetServiceCode(), u"");
}

TEST(UserValues, NewAccountDefaults) {
  SetRecentId(u"new");
  EXPECT_EQ(GetDel260PathRecord(), 1u);
  EXPECT_EQ(GetUpgradHybridSyncFrist(), 1u);
  EXPECT_EQ(GetFirstCheckNTFSDisk(), 1u);
  EXPECT_EQ(GetUpgradV30SyncFrist(), 1u);
  EXPECT_EQ(IsMigrateFinished(), 0u);
  EXPECT_EQ(GetSkipUpgradeInterval(), 604800u);
  EXPECT_EQ(GetStorageType(), 0u);
  EXPECT_EQ(GetNotShowDeleteWarning(), 0u);
  ClearDel260PathRecord();
  ClearFirstCheckNTFSDisk();
  SetMigrateFinish();
  EXPECT_TRUE(SetNotShowDeleteWarning(1));
  SetSharedFolderMigrateFlag(5);
  SetMigrateCompleteNum(321);
  EXPECT_EQ(GetDel260PathRecord(), 0u);
  EXPECT_EQ(GetFirstCheckNTFSDisk(), 0u);
  EXPECT_EQ(IsMigrateFinished(), 1u);
  EXPECT_EQ(GetNotShowDeleteWarning(), 1u);
  EXPECT_EQ(GetSharedFolderMigrateFlag(), 5u);
  EXPECT_EQ(GetMigrateCompleteNum(), 321u);
  // Values live under the misspelled names the other versions share.
  EXPECT_EQ(AccountNumber(u"new", u"MigrateFinsh", 9), 1u);
  EXPECT_EQ(AccountNumber(u"new", u"NotShowDeleteWaring", 9), 1u);
  // Another account starts fresh.
  SetRecentId(u"other");
  EXPECT_EQ(GetDel260PathRecord(), 1u);
}

TEST(UserValues, PersonalSyncPathVersionFlag) {
  // Without "SyncOff" the account counts as sync off: 2, stored.
  SetRecentId(u"a1");
  EXPECT_EQ(GetPersonalSyncPathVersionFlag(), 2u);
  EXPECT_EQ(AccountNumber(u"a1", u"PersonalSyncPathVersionFlag", 0), 2u);

  // Sync on, nothing stored, not changed to the placeholder layout: 1, kept.
  SetRecentId(u"a2");
  SetAccountNumber(u"a2", u"SyncOff", 0);
  SetAccountNumber(u"a2", u"ChangeToHybridSyncPathFlag", 0);
  EXPECT_FALSE(IsSyncOffOrHybridPath());
  EXPECT_EQ(GetPersonalSyncPathVersionFlag(), 1u);
  EXPECT_EQ(AccountNumber(u"a2", u"PersonalSyncPathVersionFlag", 0), 1u);
  SetAccountNumber(u"a2", u"ChangeToHybridSyncPathFlag", 1);
  EXPECT_TRUE(IsSyncOffOrHybridPath());
  EXPECT_EQ(GetPersonalSyncPathVersionFlag(), 1u);

  // A stored flag with sync off is moved to 2.
  SetPersonalSyncPathVersionFlag(u"a2", 1);
  SetAccountNumber(u"a2", u"SyncOff", 1);
  EXPECT_EQ(GetPersonalSyncPathVersionFlag(), 2u);
  SetPersonalSyncPathVersion2(u"a3");
  EXPECT_EQ(AccountNumber(u"a3", u"PersonalSyncPathVersionFlag", 0), 2u);
}

TEST(UserValues, NoCurrentAccount) {
  EXPECT_FALSE(IsSyncOffOrHybridPath());
  EXPECT_EQ(GetPersonalSyncPathVersionFlag(), 0u);
  // Readers answer their defaults; writers write nothing.
  SetStorageType(4);
  EXPECT_EQ(GetStorageType(), 0u);
  EXPECT_FALSE(SetNotShowDeleteWarning(1));
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser, ProductRegistryPath(u"LoginOpt")));
}

TEST(UserValues, UniqueKey) {
  SetUniqueKey(u"k1");
  std::u16string first = ReadRegistryString(reg::kCurrentUser, GetAccountKeyPath(u"k1"), u"UniqueKey", u"");
  ASSERT_EQ(first.size(), 16u);
  for (char16_t c : first) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << char(c);
  SetUniqueKey(u"k1");
  std::u16string second = ReadRegistryString(reg::kCurrentUser, GetAccountKeyPath(u"k1"), u"UniqueKey", u"");
  EXPECT_NE(first, second);

  // A call that finds nothing leaves the cache empty.
  EXPECT_EQ(GetUniqueKey(u"nobody"), u"");
  SetRecentId(u"k1");
  EXPECT_EQ(GetUniqueKey(), second);
  // The first key found is kept for the process.
  SetUniqueKey(u"k1");
  SetUniqueKey(u"k2");
  EXPECT_EQ(GetUniqueKey(u"k2"), second);
}

TEST(UserValues, SkipUpgradeTime) {
  SetRecentId(u"s1");
  plat::ManualClock clock;
  EXPECT_TRUE(IsSkipUpgradeExpired());
  SetSkipUpgradeTime();
  EXPECT_FALSE(IsSkipUpgradeExpired());
  clock.AdvanceMs(604800ull * 1000);
  EXPECT_FALSE(IsSkipUpgradeExpired());  // exactly the interval: still hidden
  clock.AdvanceMs(1000);
  EXPECT_TRUE(IsSkipUpgradeExpired());
  SetAccountNumber(u"s1", u"TimeIntervalToSkipUpgrade", 1);
  EXPECT_EQ(GetSkipUpgradeInterval(), 86400u);
}
