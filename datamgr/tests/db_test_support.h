#pragma once
// Shared fixture of the database tests: a fresh machine root per test (from
// the test main), the account database opened through the facade, one sync
// root C:\Sync, and direct SQL on the manager's own connection to inspect or
// to plant faults (triggers that abort a statement).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DBManager.h"
#include "SyncLogInfo.h"

inline constexpr char16_t kRoot[] = u"C:\\Sync";
inline constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";
inline constexpr char16_t kShared[] = u"C:\\Sync\\. Shared_folder";
inline constexpr char16_t kGroup[] = u"C:\\Sync\\. Group_Root";
inline constexpr char16_t kPublic[] = u"C:\\Sync\\. Public_Root";

// A record for `path` (full local path); the relative path is the part
// after C:\Sync.
SYNC_LOG_INFO MakeRecord(const std::u16string& path, int32_t dir, int32_t state = 0,
                         const std::u16string& key = u"", int64_t size = 0, int32_t attribute = 0);

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // count(*) or another integer of a statement on the open connection.
  int Scalar(const std::string& sql);
  void Exec(const std::string& sql);
  // A trigger that aborts every `op` (INSERT, UPDATE, DELETE) on `table`,
  // optionally only when `when` holds.
  void FailOn(const std::string& op, const std::string& table, const std::string& when = "1");
  void DropFaults();
  int32_t Put(const std::u16string& path, int32_t dir, int32_t state = 0, const std::u16string& key = u"");

  CSyncLogInfo db;
};
