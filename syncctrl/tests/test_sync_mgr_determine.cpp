// The determine phase: both decision tables row by row (with their early
// exits and log lines), the steps after them (cross-root moves, a move onto
// a target locked by another user, moves found through the placeholder's
// identity), the pass over small trees with the real sync database and
// configuration, the merge pass, and the two local delete gates.
#include <gtest/gtest.h>

#include "HybridModule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "HybridModule.h"
#include "JobQueue.h"
#include "PathUtil.h"
#include "LocalDeleteManager.h"
#include "FindItemHelpers.h"
#include "RefusedFolders.h"
#include "ServerRecordLogger.h"
#include "determine_support.h"
#include "plat/file.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "syncctrl_support.h"

using namespace dettest;

namespace {

// The lines of the General category at information level holding the text.
// How often the server record holds the text.
size_t ServerRecords(const std::u16string& text) {
  const std::u16string& all = ServerRecordLogger::Instance().RecordText();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::u16string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

size_t GeneralInfoLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& l : mqtttest::LogLines())
    if (l.find("[Info]") != std::string::npos && l.find("[General]" + text) != std::string::npos) ++n;
  return n;
}

// ---- the file table ---------------------------------------------------------------------

struct FileCase {
  const char* what;
  bool log = true, local = true, server = true;
  FILE_SYNC state = FILE_SYNC_SUCCESS;
  SCHEDULE current = SCHEDULE_NO;
  int64_t logTime = kT, localTime = kT, serverTime = kT;
  int64_t logSize = 10, localSize = 10, serverSize = 10;
  int32_t record = 0;  // 1 rename, 2 move
  bool localSide = false;
  bool locked = false, inDelete = false, deleteFailed = false, readOnlyParent = false, keyChanged = false,
       flagsChanged = false;
  int32_t icon = 0, origin = -1, lastResult = SYNC_RES_UNKNOWN;
  FILE_SYNC wantState = FILE_SYNC_SUCCESS;
  SCHEDULE wantAction = SCHEDULE_NO;
  EXIST_JOB wantExist = EXIST_JOB_NOTHING;
  const char* line = nullptr;  // a General line the case writes
  int32_t wantLastResult = -2;  // -2: not checked
};

constexpr int64_t kMs = 10'000;        // one millisecond of FILETIME
constexpr int64_t kSec = 10'000'000;   // one second

const FileCase kFileCases[] = {
    // Early exits.
    {.what = "failed conflict", .state = FILE_SYNC_FAIL, .current = SCHEDULE_CONFLICT, .localSize = 11,
     .wantState = FILE_SYNC_UNDETERMINED},
    {.what = "a state no step sets", .state = static_cast<FILE_SYNC>(9), .current = SCHEDULE_UPLOAD,
     .wantState = FILE_SYNC_UNDETERMINED},
    {.what = "already scheduled keeps its action", .state = FILE_SYNC_SCHEDULE, .current = SCHEDULE_MOVE_LOCAL,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_MOVE_LOCAL},
    // A failed file that is no conflict is decided again, whatever its
    // recorded result (it is not in the log as synced).
    {.what = "failed in the way of a move", .state = FILE_SYNC_FAIL, .current = SCHEDULE_DOWNLOAD,
     .lastResult = SYNC_RES_CHILD_MOVE_BLOCKED, .wantExist = EXIST_JOB_ADD_LOG},
    // In the log, local and on the server.
    {.what = "same everywhere, rename record", .record = 1, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_RENAME_SERVER},
    {.what = "same everywhere, local-side move record", .record = 2, .localSide = true, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_MOVE_LOCAL},
    {.what = "same everywhere, a record of another kind", .record = 3, .wantState = FILE_SYNC_SCHEDULE},
    {.what = "same everywhere", .wantState = FILE_SYNC_SUCCESS},
    {.what = "same everywhere, only milliseconds apart", .localTime = kT + 400 * kMs, .serverTime = kT + 999 * kMs},
    {.what = "same everywhere, the key changed", .keyChanged = true, .wantExist = EXIST_JOB_UPDATE_LOG},
    {.what = "same everywhere, the flags changed", .flagsChanged = true, .wantExist = EXIST_JOB_UPDATE_LOG},
    {.what = "same everywhere, its row showing a failure", .icon = 1, .wantExist = EXIST_JOB_UPDATE_LOG},
    {.what = "same everywhere, local delete failed", .deleteFailed = true, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DEL_LOCAL, .line = "Del Point:Pending,SCHEDULE_DEL_LOCAL path:C:\\Sync"},
    {.what = "changed on the server", .serverTime = kT + 5 * kSec, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DOWNLOAD},
    {.what = "changed here", .localSize = 12, .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_UPLOAD},
    {.what = "changed here, equal times but another size", .localSize = 11, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_UPLOAD},
    {.what = "changed on both sides alike", .localTime = kT + 9 * kSec, .serverTime = kT + 9 * kSec,
     .wantExist = EXIST_JOB_UPDATE_LOG},
    {.what = "changed on both sides apart", .localTime = kT + 9 * kSec, .serverTime = kT + 7 * kSec,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_CONFLICT},
    {.what = "changed on both sides apart, read-only folder", .localTime = kT + 9 * kSec, .serverTime = kT + 7 * kSec,
     .readOnlyParent = true, .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_UPLOAD},
    // In the log and local, gone from the server.
    {.what = "gone from the server, icon failed", .server = false, .icon = 1,
     .line = "CRITICAL CASE: Attempt to delete the dir in PC side. The Action is ignored for safety \\. Personal_Root"},
    {.what = "gone from the server, in sync", .server = false, .icon = 0, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DEL_LOCAL, .line = "Del Point:server 0,SCHEDULE_DEL_LOCAL path:C:\\Sync\\. Personal_Root"},
    {.what = "gone from the server, changed here", .server = false, .localSize = 3, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_UPLOAD},
    // In the log and on the server, gone here.
    {.what = "gone here, changed on the server", .local = false, .serverSize = 4, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DOWNLOAD},
    {.what = "gone here, locked on the server", .local = false, .locked = true, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DOWNLOAD},
    {.what = "gone here, locked, inside a delete record", .local = false, .locked = true, .inDelete = true,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_DEL_SERVER},
    {.what = "gone here, server-side rename record", .local = false, .record = 1, .localSide = true,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_RENAME_LOCAL},
    {.what = "gone here", .local = false, .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_DEL_SERVER,
     .line = "Del Point:local 0,SCHEDULE_DEL_SERVER path:\\. Personal_Root"},
    {.what = "only in the log", .local = false, .server = false, .wantExist = EXIST_JOB_DEL_SYNCINFO},
    // Not in the log (or not synced).
    {.what = "new on both sides alike", .log = false, .wantExist = EXIST_JOB_ADD_LOG},
    {.what = "logged but never synced counts as new", .state = FILE_SYNC_UNDETERMINED, .logSize = 1,
     .wantExist = EXIST_JOB_ADD_LOG},
    {.what = "new on both sides apart", .log = false, .serverSize = 2, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_CONFLICT},
    {.what = "new on both sides apart, read-only folder", .log = false, .serverSize = 2, .readOnlyParent = true,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_UPLOAD},
    {.what = "new here", .log = false, .server = false, .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_UPLOAD},
    {.what = "new here with a move record", .log = false, .server = false, .record = 2, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_UPLOAD},
    {.what = "new here, renamed", .log = false, .server = false, .record = 1, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_UPLOAD_DST},
    {.what = "new here, renamed onto an existing name", .log = false, .server = false, .record = 1,
     .lastResult = SYNC_RES_SAME_NAME_AT_TARGET, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_RENAME_SERVER, .wantLastResult = SYNC_RES_UNKNOWN},
    {.what = "new here, renamed onto an existing folder", .log = false, .server = false, .record = 1, .localSide = true,
     .lastResult = SYNC_RES_SAME_FOLDER_AT_TARGET, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_RENAME_LOCAL, .wantLastResult = SYNC_RES_UNKNOWN},
    {.what = "new here, renamed while locked", .log = false, .server = false, .record = 1, .locked = true,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_RENAME_SERVER},
    {.what = "new on the server", .log = false, .local = false, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DOWNLOAD},
    {.what = "known to nobody", .log = false, .local = false, .server = false, .wantExist = EXIST_JOB_DEL_SYNCINFO},
};

TEST_F(DetermineTest, FileTableFirstMatchingRow) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CMergeFile* f = docs->AddSubFile(u"a.txt", c.logSize, c.logTime, kLog, u"k1", 0);
    ASSERT_NE(f, nullptr);
    if (!c.log) f->ClearSource(kLog);
    if (c.local)
      f->SetSourceTimes(c.localSize, c.localTime, kLocal);
    if (c.server)
      f->SetSourceTimes(c.serverSize, c.serverTime, kServer);
    f->SetServerResourceKey(c.keyChanged ? u"k2" : u"k1");
    const uint32_t flags = c.locked ? kItemFlagLocked : 0;
    f->SetServerFlags(flags | (c.flagsChanged ? kItemFlagSharingLink : 0));
    f->SetLogFlags(flags);
    if (c.locked) f->SetLockOwner(u"lee");
    f->SetSyncState(c.state);
    f->SetSchedule(c.current);
    if (c.record) f->SetMoveRenameInfo(u"b.txt", c.record == 2 ? u"\\. Personal_Root" : u"", c.record, c.localSide);
    f->SetDeleteDetermineMark(c.inDelete);
    f->SetLocalDeleteFailedMark(c.deleteFailed);
    f->SetLogIconState(c.icon);
    f->SetDeleteFolderType(c.origin);
    f->SetLastResult(c.lastResult);
    if (c.readOnlyParent) ReadOnly(docs);
    const size_t before = c.line ? GeneralInfoLines(c.line) : 0;

    FILE_SYNC state;
    SCHEDULE action;
    const EXIST_JOB exist = mgr->DetermineFileSyncJob(f, state, action);
    EXPECT_EQ(state, c.wantState);
    EXPECT_EQ(action, c.wantAction);
    EXPECT_EQ(exist, c.wantExist);
    if (c.line) {
      EXPECT_EQ(GeneralInfoLines(c.line), before + 1) << c.line;
    }
    if (c.wantLastResult != -2) {
      EXPECT_EQ(f->GetLastResult(), c.wantLastResult);
    }
    if (c.keyChanged) {
      EXPECT_EQ(f->GetLogResourceKey(), u"k2");
    }
    if (c.flagsChanged) {
      EXPECT_EQ(f->GetRawLogFlags(), kItemFlagSharingLink);
    }
  }
}

// ---- the folder table -------------------------------------------------------------------

struct DirCase {
  const char* what;
  bool log = true, local = true, server = true;
  FILE_SYNC state = FILE_SYNC_SUCCESS;
  SCHEDULE current = SCHEDULE_NO;
  int32_t record = 0;
  bool localSide = false;
  int32_t icon = 0, origin = -1, lastResult = SYNC_RES_UNKNOWN;
  bool keyChanged = false, flagsChanged = false;
  FILE_SYNC wantState = FILE_SYNC_SUCCESS;
  SCHEDULE wantAction = SCHEDULE_NO;
  EXIST_JOB wantExist = EXIST_JOB_NOTHING;
  const char* line = nullptr;
};

const DirCase kDirCases[] = {
    {.what = "failed conflict", .state = FILE_SYNC_FAIL, .current = SCHEDULE_CONFLICT, .wantState = FILE_SYNC_UNDETERMINED},
    {.what = "failed in the way of a move", .state = FILE_SYNC_FAIL, .current = SCHEDULE_DOWNLOAD,
     .lastResult = SYNC_RES_CHILD_MOVE_BLOCKED, .wantState = FILE_SYNC_UNDETERMINED},
    {.what = "a state no step sets", .state = static_cast<FILE_SYNC>(-3), .wantState = FILE_SYNC_UNDETERMINED},
    {.what = "already scheduled", .state = FILE_SYNC_SCHEDULE, .current = SCHEDULE_DEL_SERVER,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_DEL_SERVER},
    {.what = "everywhere, local-side rename record", .record = 1, .localSide = true, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_RENAME_LOCAL},
    {.what = "everywhere, server-side move record", .record = 2, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_MOVE_SERVER},
    {.what = "everywhere, a record of another kind", .record = 3, .wantState = FILE_SYNC_SCHEDULE},
    {.what = "everywhere", .wantState = FILE_SYNC_SUCCESS},
    {.what = "everywhere, key changed", .keyChanged = true, .wantExist = EXIST_JOB_UPDATE_LOG},
    {.what = "everywhere, flags changed", .flagsChanged = true, .wantExist = EXIST_JOB_UPDATE_LOG},
    {.what = "gone from the server, icon failed", .server = false, .icon = 1,
     .line = "CRITICAL CASE: Attempt to delete the file in PC side. The Action is ignored for safety \\. Personal_Root\\Docs\\D"},
    {.what = "gone from the server, icon failed, removed share", .server = false, .icon = 1, .origin = 10,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_DEL_LOCAL,
     .line = "Del Point:server 0,SCHEDULE_DEL_LOCAL path:C:\\Sync\\. Personal_Root\\Docs\\D"},
    {.what = "gone from the server, in sync", .server = false, .icon = 0, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DEL_LOCAL},
    {.what = "gone here, server-side move record", .local = false, .record = 2, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_MOVE_SERVER},
    {.what = "gone here, local-side rename record", .local = false, .record = 1, .localSide = true,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_RENAME_LOCAL},
    {.what = "gone here", .local = false, .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_DEL_SERVER,
     .line = "Del Point:local 0,SCHEDULE_DEL_SERVER path:\\. Personal_Root\\Docs\\D"},
    // Another client's folder moved or made under the name: not the one
    // deleted here, and not deleted with it.
    {.what = "gone here, another folder of the name on the server", .local = false, .keyChanged = true,
     .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_DOWNLOAD,
     .line = "Not deleted on the server, another folder stands there, SCHEDULE_DOWNLOAD path:\\. Personal_Root\\Docs\\D"},
    {.what = "only in the log", .local = false, .server = false, .wantExist = EXIST_JOB_DEL_SYNCINFO},
    {.what = "new on both sides", .log = false, .wantExist = EXIST_JOB_ADD_LOG},
    {.what = "logged but never synced counts as new", .state = FILE_SYNC_UNDETERMINED, .wantExist = EXIST_JOB_ADD_LOG},
    {.what = "new here", .log = false, .server = false, .wantState = FILE_SYNC_SCHEDULE, .wantAction = SCHEDULE_UPLOAD},
    {.what = "new here with a move record", .log = false, .server = false, .record = 2, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_UPLOAD},
    {.what = "new here, renamed", .log = false, .server = false, .record = 1, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_UPLOAD_DST},
    {.what = "new on the server", .log = false, .local = false, .wantState = FILE_SYNC_SCHEDULE,
     .wantAction = SCHEDULE_DOWNLOAD},
    {.what = "known to nobody", .log = false, .local = false, .server = false, .wantExist = EXIST_JOB_DEL_SYNCINFO},
};

TEST_F(DetermineTest, FolderTableFirstMatchingRow) {
  for (const DirCase& c : kDirCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CMergeDir* d = docs->AddSubDir(u"D", 0, kLog, u"kd");
    ASSERT_NE(d, nullptr);
    d->SetExistsIn(kLog, c.log);
    d->SetExistsIn(kLocal, c.local);
    d->SetExistsIn(kServer, c.server);
    d->SetServerResourceKey(c.keyChanged ? u"kd2" : u"kd");
    d->SetLogResourceKey(u"kd");
    d->SetServerFlags(c.flagsChanged ? kItemFlagSharingLink : 0);
    d->SetSyncState(c.state);
    d->SetSchedule(c.current);
    if (c.record) d->SetMoveRenameInfo(u"E", c.record == 2 ? u"\\. Personal_Root\\Docs" : u"", c.record, c.localSide);
    d->SetLogIconState(c.icon);
    d->SetDeleteFolderType(c.origin);
    d->SetLastResult(c.lastResult);
    const size_t before = c.line ? GeneralInfoLines(c.line) : 0;

    FILE_SYNC state;
    SCHEDULE action;
    const EXIST_JOB exist = mgr->DetermineDirSyncJob(d, state, action);
    EXPECT_EQ(state, c.wantState);
    EXPECT_EQ(action, c.wantAction);
    EXPECT_EQ(exist, c.wantExist);
    if (c.line) {
      EXPECT_EQ(GeneralInfoLines(c.line), before + 1) << c.line;
    }
    if (c.flagsChanged) {
      EXPECT_EQ(d->GetRawLogFlags(), kItemFlagSharingLink);
    }
  }
}

TEST(DetermineSameVersion, SizeAndWholeSecondsOfEitherPair) {
  CHVOSyncMgr mgr;
  mgr.m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
  CMergeFile* f = mgr.m_pMergeRoot->AddSubFile(u"f", 5, kT, kLog, u"k", 0);
  f->SetSourceTimes(5, kT + 999 * kMs, kLocal);
  f->SetSourceTimes(5, kT + kSec, kServer);
  EXPECT_EQ(mgr.IsSameVersion(f, kLog, kLocal), 1);
  EXPECT_EQ(mgr.IsSameVersion(f, kLog, kServer), 0);
  EXPECT_EQ(mgr.IsSameVersion(f, kLocal, kServer), 0);  // 1.000 s after 0.999 s: another second
  EXPECT_EQ(mgr.IsSameVersion(f, kLog, 3), 0);
  EXPECT_EQ(mgr.IsSameVersion(f, -1, kLog), 0);
  EXPECT_EQ(mgr.IsSameVersion(nullptr, kLog, kLocal), 0);
}

// ---- after the tables ---------------------------------------------------------------------

TEST_F(DetermineTest, ServerMovesAcrossRootAreasBecomeCopyAndDelete) {
  struct Case {
    const char* what;
    std::u16string destination;
    SCHEDULE want;
  } cases[] = {
      {"into a shared folder", u"\\. Shared_folder\\Team", SCHEDULE_MOVE_TO_COPYDELETE},
      {"into the group root", u"\\. Group_Root\\G", SCHEDULE_MOVE_TO_COPYDELETE},
      {"within the personal root", u"\\. Personal_Root\\Other", SCHEDULE_MOVE_SERVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    f->SetMoveRenameInfo(u"a.txt", c.destination, 2, false);
    FILE_SYNC state;
    SCHEDULE action;
    mgr->DetermineFileSyncJob(f, state, action);
    EXPECT_EQ(state, FILE_SYNC_SCHEDULE);
    EXPECT_EQ(action, c.want);
    if (c.want == SCHEDULE_MOVE_TO_COPYDELETE) {  // stored on the item
      EXPECT_EQ(f->GetSchedule(), c.want);
    }
    // The folder form of the same move.
    CMergeDir* d = Synced(docs, u"D", u"kd");
    d->SetMoveRenameInfo(u"D", c.destination, 2, false);
    mgr->DetermineDirSyncJob(d, state, action);
    EXPECT_EQ(action, c.want);
  }
}

TEST_F(DetermineTest, UploadsOfPlaceholdersMadeInAnotherRootAreaBecomeCopies) {
  CMergeDir* team = Synced(Synced(mgr->Root(), u". Shared_folder", u"sharedroot"), u"Team", u"kteam");
  CMergeFile* moved = File(team, u"a.txt", false, true, false);
  Identity(moved, std::u16string(kP) + u"\\Docs\\a.txt");
  EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_UPLOAD, moved), 1);
  EXPECT_EQ(moved->GetSchedule(), SCHEDULE_MOVE_TO_COPY);
  // A folder likewise, by its own relative path.
  CMergeDir* movedDir = team->AddSubDir(u"D", 0, kLocal, u"");
  Identity(movedDir, std::u16string(kP) + u"\\Docs\\D");
  EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_UPLOAD, movedDir), 1);
  EXPECT_EQ(movedDir->GetSchedule(), SCHEDULE_MOVE_TO_COPY);
  // Same area, no identity, other schedules, no item: unchanged.
  CMergeFile* local = File(docs, u"b.txt", false, true, false);
  Identity(local, std::u16string(kP) + u"\\Other\\b.txt");
  EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_UPLOAD, local), 0);
  CMergeFile* plain = File(docs, u"c.txt", false, true, false);
  EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_UPLOAD, plain), 0);
  EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_DOWNLOAD, moved), 0);
  EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_UPLOAD, nullptr), 0);
  EXPECT_EQ(local->GetSchedule(), SCHEDULE_NO);
  // The merge pass's name of the hook gives the same answer.
  EXPECT_EQ(mgr->IsMoveLimited(SCHEDULE_UPLOAD, moved), 1);
}

// A file brought into another root area whose contents are on this disk
// (available offline) is uploaded as it is; one whose contents are only on
// the server becomes a server copy.
TEST_F(DetermineTest, AnUploadAvailableOfflineIsNotTurnedIntoACopy) {
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxProbe"));
  std::filesystem::copy_file(QUENBOX_TEST_PROVIDER_PROBE, plat::HostPathOf(u"C:\\QbxProbe\\QBXSyncHybrid.dll"));
  HybridModule probe(u"C:\\QbxProbe\\QBXSyncHybrid.dll");
  ASSERT_TRUE(probe.IsLoaded());
  std::unique_ptr<CMergeRootDir> plain = std::exchange(mgr->m_pMergeRoot, std::make_unique<CMergeRootDir>(kRoot, &probe));
  CMergeDir* team = Synced(Synced(mgr->Root(), u". Shared_folder", u"sharedroot"), u"Team", u"kteam");
  struct Case {
    const char16_t* name;
    int converted;
    SCHEDULE after;
  } cases[] = {{u"here.txt", 0, SCHEDULE_NO}, {u"online-only.txt", 1, SCHEDULE_MOVE_TO_COPY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    CMergeFile* moved = File(team, c.name, false, true, false);
    Identity(moved, std::u16string(kP) + u"\\Docs\\" + c.name);
    EXPECT_EQ(mgr->ConvertCrossRootMove(SCHEDULE_UPLOAD, moved), c.converted);
    EXPECT_EQ(moved->GetSchedule(), c.after);
  }
  mgr->m_pMergeRoot = std::move(plain);
}

TEST_F(DetermineTest, AServerMoveOntoAFileLockedByAnotherUserTakesAction16) {
  CMergeDir* other = Synced(personal, u"Other", u"kother");
  CMergeFile* target = File(other, u"b.txt", true, true, true);
  target->SetServerFlags(kItemFlagLocked);
  for (const char16_t* owner : {u"lee", u""}) {
    target->SetLockOwner(owner);  // "" is this manager's user (none signed in)
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    f->SetMoveRenameInfo(u"b.txt", std::u16string(kP) + u"\\Other", 2, false);
    FILE_SYNC state;
    SCHEDULE action;
    mgr->DetermineFileSyncJob(f, state, action);
    const SCHEDULE want = *owner ? SCHEDULE_MOVE_LOCKED_SOURCE : SCHEDULE_MOVE_SERVER;
    EXPECT_EQ(action, want) << plat::Utf16To8(owner);
    if (*owner) {
      EXPECT_EQ(f->GetSchedule(), SCHEDULE_MOVE_LOCKED_SOURCE);
    }
    docs->DeleteChild(u"a.txt");
  }
}

TEST_F(DetermineTest, MovesFoundThroughThePlaceholderIdentity) {
  struct Case {
    const char* what;
    bool folder;
    std::u16string newParent;  // below \. Personal_Root; "" the root itself
    std::u16string newName;
    bool oldLocked = false;
    bool oldIsFile = false;   // the identity names an item of the other kind
    bool oldMissing = false;
    bool oldNameTaken = false; // the old item's path holds something on disk again
    const char16_t* identity = nullptr;  // nullptr: the old item's path; u"": none; u"!own": its own path
    SCHEDULE wantNew;          // the uploaded item's action
    SCHEDULE wantOld = SCHEDULE_NO;
    int32_t wantKind = 0;
    std::u16string wantTarget;
  } cases[] = {
      {.what = "file renamed", .folder = false, .newParent = u"\\Docs", .newName = u"b.txt", .wantNew = SCHEDULE_NO, .wantOld = SCHEDULE_RENAME_SERVER,
       .wantKind = 1},
      {.what = "file moved", .folder = false, .newParent = u"\\Other", .newName = u"a.txt", .wantNew = SCHEDULE_NO, .wantOld = SCHEDULE_MOVE_SERVER,
       .wantKind = 2, .wantTarget = u"\\. Personal_Root\\Other"},
      {.what = "file moved into another root area", .folder = false, .newParent = u"!shared", .newName = u"a.txt", .wantNew = SCHEDULE_UPLOAD},
      {.what = "file whose old item is locked", .folder = false, .newParent = u"\\Docs", .newName = u"b.txt", .oldLocked = true,
       .wantNew = SCHEDULE_UPLOAD},
      {.what = "file whose old item is gone", .folder = false, .newParent = u"\\Docs", .newName = u"b.txt", .oldMissing = true, .wantNew = SCHEDULE_UPLOAD},
      {.what = "file whose old name holds another file again", .folder = false, .newParent = u"\\Docs", .newName = u"b.txt",
       .oldNameTaken = true, .wantNew = SCHEDULE_UPLOAD},
      {.what = "folder renamed", .folder = true, .newParent = u"\\Docs", .newName = u"E", .wantNew = SCHEDULE_NO, .wantOld = SCHEDULE_RENAME_SERVER,
       .wantKind = 1},
      {.what = "folder moved", .folder = true, .newParent = u"\\Other", .newName = u"D", .wantNew = SCHEDULE_NO, .wantOld = SCHEDULE_MOVE_SERVER,
       .wantKind = 2, .wantTarget = u"\\. Personal_Root\\Other"},
      {.what = "folder whose old path holds a folder again", .folder = true, .newParent = u"\\Other", .newName = u"D",
       .oldNameTaken = true, .wantNew = SCHEDULE_UPLOAD},
      {.what = "folder whose identity names a file", .folder = true, .newParent = u"\\Docs", .newName = u"E", .oldIsFile = true, .wantNew = SCHEDULE_UPLOAD},
      {.what = "folder at the top with an empty parent", .folder = true, .newParent = u"!top", .newName = u"Zed", .wantNew = SCHEDULE_UPLOAD},
      {.what = "file without an identity", .folder = false, .newParent = u"\\Docs", .newName = u"b.txt", .identity = u"",
       .wantNew = SCHEDULE_UPLOAD},
      {.what = "file whose identity is its own path", .folder = false, .newParent = u"\\Docs", .newName = u"b.txt",
       .identity = u"!own", .wantNew = SCHEDULE_UPLOAD},
      {.what = "folder whose identity is its own path", .folder = true, .newParent = u"\\Docs", .newName = u"E",
       .identity = u"!own", .wantNew = SCHEDULE_UPLOAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CMergeDir* other = Synced(personal, u"Other", u"kother");
    CMergeDir* shared = Synced(mgr->Root(), u". Shared_folder", u"sharedroot");
    CMergeDir* team = Synced(shared, u"Team", u"kteam");
    // The old item: in the log and on the server, gone here.
    const std::u16string oldName = c.folder ? u"D" : u"a.txt";
    CMergeBase* old = nullptr;
    if (!c.oldMissing) {
      if (c.folder && !c.oldIsFile) {
        CMergeDir* d = Synced(docs, oldName, u"kold");
        d->SetExistsIn(kLocal, false);
        old = d;
      } else {
        old = File(docs, oldName, true, false, true);
      }
      if (c.oldLocked) old->SetServerFlags(kItemFlagLocked);
    }
    const std::filesystem::path oldOnDisk = synctestHost(std::u16string(kRoot) + kP + u"\\Docs\\" + oldName);
    std::filesystem::remove_all(oldOnDisk);
    if (c.oldNameTaken) {
      if (c.folder)
        std::filesystem::create_directories(oldOnDisk);
      else
        std::ofstream(oldOnDisk) << "another file";
    }
    CMergeDir* parent = c.newParent == u"!shared" ? team
                        : c.newParent == u"!top"  ? static_cast<CMergeDir*>(mgr->Root())
                        : c.newParent == u"\\Docs" ? docs
                                                   : other;
    CMergeBase* item;
    if (c.folder) {
      CMergeDir* d = parent->AddSubDir(c.newName, 0, kLocal, u"");
      item = d;
    } else {
      item = parent->AddSubFile(c.newName, 10, kT, kLocal, u"", 0);
    }
    ASSERT_NE(item, nullptr);
    const std::u16string oldPath = std::u16string(kP) + u"\\Docs\\" + oldName;
    if (!c.identity)
      Identity(item, oldPath);
    else if (std::u16string_view(c.identity) == u"!own")
      Identity(item, plat::ToUpper(item->GetRelativePath()));  // compared without regard to case
    logtest::RecordingCollector collector;
    FILE_SYNC state;
    SCHEDULE action;
    if (c.folder)
      mgr->DetermineDirSyncJob(static_cast<CMergeDir*>(item), state, action);
    else
      mgr->DetermineFileSyncJob(static_cast<CMergeFile*>(item), state, action);
    EXPECT_EQ(action, c.wantNew);
    EXPECT_EQ(state, c.wantNew == SCHEDULE_NO ? FILE_SYNC_SUCCESS : FILE_SYNC_SCHEDULE);
    // A folder whose identity names a file is told to the collector.
    const std::string mismatch = "folder branch,old path and cur path type mismatch,old path:" +
                                 plat::Utf16To8(plat::ToLower(oldPath)) + ",cur path:" +
                                 plat::Utf16To8(plat::ToLower(item->GetRelativePath()));
    EXPECT_EQ(collector.Has(mismatch), c.folder && c.oldIsFile) << mismatch;
    if (old && !c.oldIsFile) {
      EXPECT_EQ(old->GetSchedule(), c.wantOld);
      if (c.wantKind) {
        EXPECT_EQ(old->GetSyncState(), FILE_SYNC_SCHEDULE);
        ASSERT_NE(old->GetMoveRenameInfo(), nullptr);
        EXPECT_EQ(old->GetMoveRenameInfo()->kind, c.wantKind);
        EXPECT_EQ(old->GetMoveRenameInfo()->newName, c.newName);
        EXPECT_EQ(old->GetMoveRenameInfo()->destination, c.wantTarget);
        EXPECT_EQ(old->GetMoveRenameInfo()->localSide, 0);
        // The found item's job is counted in its folders.
        EXPECT_EQ(c.folder ? personal->GetStatistics().tdj : personal->GetStatistics().tfj, 1);
        if (c.folder) {
          EXPECT_TRUE(static_cast<CMergeDir*>(old)->GetLocalEventMark());
          EXPECT_TRUE(static_cast<CMergeDir*>(item)->GetLocalEventMark());
        }
      }
    }
  }
}

// The user moved an item out of a folder, then renamed that folder, while
// the engine was off: the start gives the item's server copy the move to
// its new path, and carries out the folder's rename first, which hangs the
// copy in the renamed folder with its move record (in sync until the reload
// after that rename makes the move its action again). The item's identity
// then names a path gone from the tree. A look at the item's new folder in
// between (a push reload) must leave the item to that move; taken for a new
// item, it went up as a second folder, the move met that one at its target
// and stopped half way, and the server's copy came back down under its old
// name.
TEST_F(DetermineTest, AnItemWhoseMoveWaitsInARenamedFolderIsNotNew) {
  struct Case {
    const char* what;
    bool folder;             // the item here a folder
    bool sourceFolder;       // the item whose move waits a folder
    bool scheduled;          // that move its action already (else in sync with its record)
    const char16_t* target;  // its new name, in \d2
    SCHEDULE want;
  } cases[] = {
      {"folder moved out, its old folder renamed", true, true, false, u"d2", SCHEDULE_NO},
      {"the same, the move its action already", true, true, true, u"d2", SCHEDULE_NO},
      {"file moved out, its old folder renamed", false, false, false, u"d2", SCHEDULE_NO},
      {"the waiting move goes elsewhere", true, true, false, u"elsewhere", SCHEDULE_UPLOAD},
      {"the waiting move is a file's", true, false, false, u"d2", SCHEDULE_UPLOAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    CMergeDir* d2 = Synced(personal, u"d2", u"kd2");
    CMergeDir* renamed = Synced(d2, u"Docs", u"kd3");  // was \d2\d3, its rename carried out
    CMergeBase* source;
    if (c.sourceFolder) {
      CMergeDir* sub = Synced(renamed, u"sub", u"ksub");
      sub->SetExistsIn(kLocal, false);
      source = sub;
    } else {
      source = File(renamed, u"sub", true, false, true);
    }
    if (c.scheduled) {
      source->SetSyncState(FILE_SYNC_SCHEDULE);
      source->SetSchedule(SCHEDULE_MOVE_SERVER);
    }
    source->SetMoveRenameInfo(c.target, std::u16string(kP) + u"\\d2", 2, false);
    CMergeBase* item = c.folder ? static_cast<CMergeBase*>(d2->AddSubDir(u"d2", 0, kLocal, u""))
                                : d2->AddSubFile(u"d2", 10, kT, kLocal, u"", 0);
    ASSERT_NE(item, nullptr);
    Identity(item, std::u16string(kP) + u"\\d2\\d3\\sub");
    FILE_SYNC state;
    SCHEDULE action;
    if (c.folder)
      mgr->DetermineDirSyncJob(static_cast<CMergeDir*>(item), state, action);
    else
      mgr->DetermineFileSyncJob(static_cast<CMergeFile*>(item), state, action);
    EXPECT_EQ(action, c.want);
    EXPECT_EQ(state, c.want == SCHEDULE_NO ? FILE_SYNC_SUCCESS : FILE_SYNC_SCHEDULE);
    // The waiting move stays as it was.
    EXPECT_EQ(source->GetSyncState(), c.scheduled ? FILE_SYNC_SCHEDULE : FILE_SYNC_SUCCESS);
    EXPECT_EQ(source->GetSchedule(), c.scheduled ? SCHEDULE_MOVE_SERVER : SCHEDULE_NO);
    ASSERT_NE(source->GetMoveRenameInfo(), nullptr);
    EXPECT_EQ(source->GetMoveRenameInfo()->newName, c.target);
    // A move that is its action already is the job of the item's look.
    if (c.want == SCHEDULE_NO && c.scheduled) {
      item->SetSchedule(SCHEDULE_NO);
      EXPECT_EQ(mgr->IdentityMoveSourceOf(item), source);
    }
  }
}

// ---- the pass over small trees --------------------------------------------------------------

TEST_F(DetermineTest, ExcludedNamesAndPlacesLeaveTheTreeWithTheirRows) {
  FreshWithRecordingProvider();
  const char16_t* excluded[] = {u"~$report.docx", u"draft.tmp", u"desktop.ini", u"Thumbs.db"};
  for (const char16_t* name : excluded) {
    File(docs, name, true, true, true);
    Row(std::u16string(kP) + u"\\Docs\\" + name, 0, std::u16string(u"k") + name);
  }
  File(docs, u"kept.txt", false, true, false);
  CMergeDir* stray = mgr->Root()->AddSubDir(u"Stray", 0, kLocal, u"");  // not one of the four root folders
  ASSERT_NE(stray, nullptr);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  for (const char16_t* name : excluded) {
    EXPECT_EQ(docs->FindChild(name), nullptr) << plat::Utf16To8(name);
    EXPECT_FALSE(HasRow(std::u16string(kP) + u"\\Docs\\" + name)) << plat::Utf16To8(name);
  }
  EXPECT_EQ(mgr->Root()->FindChild(u"Stray"), nullptr);
  ASSERT_NE(docs->FindChild(u"kept.txt"), nullptr);
  EXPECT_EQ(docs->FindChild(u"kept.txt")->GetSchedule(), SCHEDULE_UPLOAD);
  EXPECT_EQ(Filed(), std::vector<std::u16string>{std::u16string(kP) + u"\\Docs\\kept.txt"});
  // Each is left alone by the placeholder provider: files as files, the
  // folder with what lies below it; nothing else is.
  const std::u16string told = recording->TakeExcepted();
  size_t count = 0;
  for (const char16_t* name : excluded) {
    const std::u16string entry = std::u16string(kRoot) + kP + u"\\Docs\\" + name + u"*1|";
    EXPECT_NE(told.find(entry), std::u16string::npos) << plat::Utf16To8(entry);
    ++count;
  }
  EXPECT_NE(told.find(std::u16string(kRoot) + u"\\Stray*0|"), std::u16string::npos) << plat::Utf16To8(told);
  EXPECT_EQ(std::count(told.begin(), told.end(), u'|'), static_cast<std::ptrdiff_t>(count + 1)) << plat::Utf16To8(told);
}

TEST_F(DetermineTest, ChildrenOutsideTheConfigurationAreTakenOut) {
  Selected({{std::u16string(kP) + u"\\Docs", u"kdocs"}});
  CMergeDir* other = Synced(personal, u"Other", u"kother");
  other->SetExistsIn(kLocal, false);  // a server folder outside the selection
  File(personal, u"loose.txt", false, false, true);  // a server file outside it
  File(personal, u"mine.txt", false, true, false);   // a local personal item: not checked
  File(docs, u"in.txt", false, false, true);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_EQ(personal->FindChild(u"Other"), nullptr);
  EXPECT_EQ(personal->FindChild(u"loose.txt"), nullptr);
  EXPECT_NE(personal->FindChild(u"mine.txt"), nullptr);
  ASSERT_NE(docs->FindChild(u"in.txt"), nullptr);
  EXPECT_EQ(docs->FindChild(u"in.txt")->GetSchedule(), SCHEDULE_DOWNLOAD);
}

TEST_F(DetermineTest, ANewLocalTopFolderOfTheSharedRootIsTakenOut) {
  Selected({{kP, u"root"}, {u"\\. Shared_folder", u"sharedroot"}});
  CMergeDir* shared = Synced(mgr->Root(), u". Shared_folder", u"sharedroot");
  ASSERT_NE(shared->AddSubDir(u"Mine", 0, kLocal, u""), nullptr);  // cannot be made a share here
  CMergeDir* known = Synced(shared, u"Team", u"kteam");
  ASSERT_NE(known->AddSubFile(u"n.txt", 1, kT, kLocal, u"", 0), nullptr);  // a new file inside a share is fine
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_EQ(shared->FindChild(u"Mine"), nullptr);
  ASSERT_NE(known->FindChild(u"n.txt"), nullptr);
  EXPECT_EQ(known->FindChild(u"n.txt")->GetSchedule(), SCHEDULE_UPLOAD);
}

// A share selected alone whose server name differs from its folder's name
// here: local children are checked in the server form, so that a new file
// inside it stays, and a local folder beside it (no selected item) goes.
TEST_F(DetermineTest, LocalChildrenOfASelectedShareAreCheckedInTheServerForm) {
  Selected({{kP, u"root"}, {u"\\. Shared_folder\\Team", u"kteam", u"/. Shared_folder/Team (kim)"}});
  CMergeDir* shared = Synced(mgr->Root(), u". Shared_folder", u"sharedroot");
  CMergeDir* team = Synced(shared, u"Team", u"kteam");
  ASSERT_NE(team->AddSubFile(u"n.txt", 1, kT, kLocal, u"", 0), nullptr);
  CMergeDir* sub = team->AddSubDir(u"Sub", 0, kLocal, u"");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->AddSubFile(u"m.txt", 1, kT, kLocal, u"", 0), nullptr);
  ASSERT_NE(shared->AddSubDir(u"Other", 0, kLocal, u""), nullptr);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  ASSERT_NE(team->FindChild(u"n.txt"), nullptr);
  EXPECT_EQ(team->FindChild(u"n.txt")->GetSchedule(), SCHEDULE_UPLOAD);
  ASSERT_NE(sub->FindChild(u"m.txt"), nullptr);
  EXPECT_EQ(sub->FindChild(u"m.txt")->GetSchedule(), SCHEDULE_UPLOAD);
  EXPECT_EQ(shared->FindChild(u"Other"), nullptr);
}

TEST_F(DetermineTest, ARefusedFolderFailsWithItsCodeAndIsNotDescended) {
  mgr->m_spFoldNotPermission = std::make_shared<FoldNotPermission>();
  CMergeDir* locked = Synced(docs, u"Locked", u"klocked");
  File(locked, u"inside.txt", false, false, true);
  CMergeDir* open = Synced(docs, u"Open", u"kopen");
  File(open, u"inside.txt", false, false, true);
  ASSERT_TRUE(mgr->m_spFoldNotPermission->Add(std::u16string(kP) + u"\\Docs\\Locked", u"3101"));
  const std::u16string record = u"error Floder int map do nothing<" + locked->GetRelativePath() + u">\r\n";
  const size_t before = ServerRecords(record);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_EQ(ServerRecords(record), before + 1);
  EXPECT_EQ(locked->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(locked->GetSchedule(), SCHEDULE_NO);
  EXPECT_EQ(locked->GetLastResult(), 30);  // the refusal's reason
  EXPECT_EQ(locked->FindChild(u"inside.txt")->GetSyncState(), FILE_SYNC_UNDETERMINED);
  EXPECT_EQ(open->FindChild(u"inside.txt")->GetSchedule(), SCHEDULE_DOWNLOAD);
  EXPECT_EQ(docs->GetStatistics().tdf, 1);
  EXPECT_EQ(Filed(), std::vector<std::u16string>{std::u16string(kP) + u"\\Docs\\Open\\inside.txt"});
}

TEST_F(DetermineTest, ItemsNoSourceKnowsLeaveTheTreeAndTheDatabase) {
  File(docs, u"gone.txt", true, false, false);
  Row(std::u16string(kP) + u"\\Docs\\gone.txt", 0, u"kgone.txt");
  CMergeDir* gone = Synced(docs, u"GoneDir", u"kg");
  gone->SetExistsIn(kLocal, false);
  gone->SetExistsIn(kServer, false);
  File(gone, u"child.txt", true, false, false);
  Row(std::u16string(kP) + u"\\Docs\\GoneDir", 1, u"kg");
  Row(std::u16string(kP) + u"\\Docs\\GoneDir\\child.txt", 0, u"kc");
  // Each is reported settled (0x100001) as a file or a folder.
  const std::string fileLine =
      "result:not defined| TransErr: 0| SubErr: 0| dir: FALSE| target:\\. Personal_Root\\Docs\\gone.txt";
  const std::string dirLine =
      "result:not defined| TransErr: 0| SubErr: 0| dir: TRUE| target:\\. Personal_Root\\Docs\\GoneDir";
  const size_t files = CountLines(fileLine), dirs = CountLines(dirLine);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_EQ(CountLines(fileLine), files + 1);
  EXPECT_EQ(CountLines(dirLine), dirs + 1);
  EXPECT_EQ(docs->FindChild(u"gone.txt"), nullptr);
  EXPECT_EQ(docs->FindChild(u"GoneDir"), nullptr);
  EXPECT_FALSE(HasRow(std::u16string(kP) + u"\\Docs\\gone.txt"));
  EXPECT_FALSE(HasRow(std::u16string(kP) + u"\\Docs\\GoneDir"));
  EXPECT_FALSE(HasRow(std::u16string(kP) + u"\\Docs\\GoneDir\\child.txt"));
  EXPECT_TRUE(Filed().empty());
}

TEST_F(DetermineTest, AStopDecidesNothingAndRemovesNothing) {
  File(docs, u"gone.txt", true, false, false);
  Row(std::u16string(kP) + u"\\Docs\\gone.txt", 0, u"kgone.txt");
  CMergeDir* gone = Synced(docs, u"GoneDir", u"kg");
  gone->SetExistsIn(kLocal, false);
  gone->SetExistsIn(kServer, false);
  File(docs, u"new.txt", false, true, false);
  File(docs, u"~$lock.docx", false, true, false);
  mgr->Close();
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_EQ(mgr->DetermineDirState(gone, 1, 0), 1);
  EXPECT_EQ(mgr->DetermineFileState(static_cast<CMergeFile*>(docs->FindChild(u"gone.txt"))), 1);
  for (const char16_t* name : {u"gone.txt", u"GoneDir", u"new.txt", u"~$lock.docx"})
    EXPECT_NE(docs->FindChild(name), nullptr) << plat::Utf16To8(name);
  EXPECT_TRUE(HasRow(std::u16string(kP) + u"\\Docs\\gone.txt"));
  EXPECT_EQ(docs->FindChild(u"new.txt")->GetSyncState(), FILE_SYNC_UNDETERMINED);
  EXPECT_TRUE(Filed().empty());
}

// A stop lands somewhere in a pass over items no source knows any more: an
// item is removed together with its row or keeps both, and once the stop is
// seen nothing more goes.
TEST_F(DetermineTest, AStopDuringThePassRemovesRowsAndItemsTogether) {
  for (uint32_t seed : {1u, 7u, 52u, 99u}) {
    SCOPED_TRACE(seed);
    Fresh();
    std::vector<std::u16string> paths;
    for (int d = 0; d < 8; ++d) {
      CMergeDir* folder = Synced(docs, u"F" + std::u16string(1, static_cast<char16_t>(u'0' + d)), u"kf");
      for (int f = 0; f < 10; ++f) {
        const std::u16string name = u"g" + std::u16string(1, static_cast<char16_t>(u'0' + f)) + u".txt";
        File(folder, name, true, false, false);
        paths.push_back(folder->GetRelativePath() + u"\\" + name);
        Row(paths.back(), 0, u"k");
      }
    }
    std::thread stopper([&, seed] {
      std::this_thread::sleep_for(std::chrono::microseconds(seed * 97 % 4000));
      mgr->Close();
    });
    mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
    stopper.join();
    // After the stop nothing is decided any more.
    mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
    size_t kept = 0;
    for (const std::u16string& path : paths) {
      const bool item = mgr->GetMergeItemByPath(path) != nullptr;
      EXPECT_EQ(item, HasRow(path)) << plat::Utf16To8(path);
      kept += item;
    }
    for (const std::u16string& path : paths)
      if (mgr->GetMergeItemByPath(path)) {
        EXPECT_EQ(mgr->GetMergeItemByPath(path)->GetSyncState(), FILE_SYNC_SUCCESS);
      }
    RecordProperty("kept", static_cast<int>(kept));
  }
}

// Every item after the post-build pass: synced, or scheduled and filed once;
// failed conflicts undetermined; refused folders failed.
TEST_F(DetermineTest, ThePostBuildStateLaw) {
  mgr->m_spFoldNotPermission = std::make_shared<FoldNotPermission>();
  ASSERT_TRUE(mgr->m_spFoldNotPermission->Add(std::u16string(kP) + u"\\Refused", u"4101"));
  Synced(personal, u"Refused", u"kr");
  CMergeDir* a = Synced(docs, u"A", u"ka");
  File(a, u"same.txt", true, true, true);
  File(a, u"up.txt", true, true, true)->SetSourceTimes(11, kT, kLocal);
  File(a, u"down.txt", false, false, true);
  CMergeFile* conflict = File(a, u"conflict.txt", true, true, true);
  mgr->UpdateFileSyncStateAndStatistics(conflict, FILE_SYNC_FAIL, SCHEDULE_CONFLICT);
  CMergeFile* queued = File(a, u"queued.txt", true, true, true);
  mgr->UpdateFileSyncStateAndStatistics(queued, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
  CMergeDir* newDir = docs->AddSubDir(u"New", 0, kLocal, u"");
  File(newDir, u"n1.txt", false, true, false);
  File(docs, u"both.txt", false, true, true);  // first sync: a row is added
  AddSuccessSyncLogTransaction txn(&db);
  mgr->m_spDetermineTxn = std::shared_ptr<AddSuccessSyncLogTransaction>(&txn, [](auto*) {});
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  mgr->EndSuccessSyncLogBatch();
  mgr->m_spDetermineTxn.store(nullptr);

  const std::vector<std::u16string> filed = Filed();
  std::function<void(CMergeBase*)> check = [&](CMergeBase* item) {
    const std::u16string path = item->GetRelativePath();
    SCOPED_TRACE(plat::Utf16To8(path));
    const size_t times = std::count(filed.begin(), filed.end(), path);
    if (item == conflict) {
      EXPECT_EQ(item->GetSyncState(), FILE_SYNC_UNDETERMINED);
    } else if (item->GetName() == u"Refused") {
      EXPECT_EQ(item->GetSyncState(), FILE_SYNC_FAIL);
      EXPECT_EQ(item->GetLastResult(), 29);
    } else if (item->GetSyncState() == FILE_SYNC_SCHEDULE) {
      EXPECT_EQ(times, 1u);
    } else {
      EXPECT_EQ(item->GetSyncState(), FILE_SYNC_SUCCESS);
      EXPECT_EQ(times, 0u);
    }
    if (item->IsDir()) static_cast<CMergeDir*>(item)->ForEachChild(check);
  };
  mgr->Root()->ForEachChild(check);
  EXPECT_EQ(queued->GetSchedule(), SCHEDULE_UPLOAD);
  EXPECT_EQ(filed.size(), 5u);  // up, down, queued, New, n1
  EXPECT_EQ(personal->GetStatistics().tfj, 4);
  EXPECT_EQ(personal->GetStatistics().tdj, 1);
  EXPECT_EQ(personal->GetStatistics().tff, 0);  // the conflict no longer counts as failed
  EXPECT_EQ(personal->GetStatistics().tdf, 1);  // the refused folder
  EXPECT_TRUE(HasRow(std::u16string(kP) + u"\\Docs\\both.txt"));
  EXPECT_FALSE(HasRow(std::u16string(kP) + u"\\Docs\\A\\same.txt"));  // nothing to write for it
}

TEST_F(DetermineTest, ALocalTimeZoneChangeRewritesRowsAndTransfersNothing) {
  constexpr int64_t kHour = 3600 * kSec;
  for (int i = 0; i < 5; ++i) {
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".txt";
    CMergeFile* f = File(docs, name, true, true, true, 100 + i, kT);
    f->SetSourceTimes(100 + i, kT + kHour, kLocal);
    f->SetSourceTimes(100 + i, kT + kHour, kServer);
    Row(std::u16string(kP) + u"\\Docs\\" + name, 0, u"k" + name, 100 + i, kT);
  }
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_TRUE(Filed().empty());
  for (int i = 0; i < 5; ++i) {
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".txt";
    EXPECT_EQ(docs->FindChild(name)->GetSyncState(), FILE_SYNC_SUCCESS);
    auto row = RowOf(std::u16string(kP) + u"\\Docs\\" + name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->file_time.value(), static_cast<uint64_t>(kT + kHour));
  }
}

// A file found alike on both sides with no row (a first sync over files
// already here, or a run whose last rows a crash lost) is booked; its next
// change on either side is then a change of that side, not a conflict.
TEST_F(DetermineTest, AFileBookedAsAlikeOnBothSidesTakesItsNextChangeAsAnEdit) {
  CMergeFile* mine = File(docs, u"mine.txt", false, true, true, 20, kT);
  CMergeFile* theirs = File(docs, u"theirs.txt", false, true, true, 30, kT);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  ASSERT_EQ(mine->GetSyncState(), FILE_SYNC_SUCCESS);
  ASSERT_TRUE(RowOf(std::u16string(kP) + u"\\Docs\\mine.txt"));
  Filed();
  mine->SetSourceTimes(21, kT + 5 * kSec, kLocal);
  theirs->SetSourceTimes(31, kT + 5 * kSec, kServer);
  EXPECT_EQ(mgr->DetermineFileState(mine), 1);
  EXPECT_EQ(mgr->DetermineFileState(theirs), 1);
  EXPECT_EQ(mine->GetSchedule(), SCHEDULE_UPLOAD);
  EXPECT_EQ(theirs->GetSchedule(), SCHEDULE_DOWNLOAD);
}

// A folder showing a failure below it passes the mark down to the rows of
// all it holds, the files in sync as well. Once the failure is mended and
// the folder's own row shows it in sync again, the marks it passed down go
// from what is in sync itself; a mark that outlived its folder's (a row
// read back after a restart) goes at the item's next decision. No file
// stays booked failed with no failure of its own.
TEST_F(DetermineTest, AFileInSyncMarkedFailedWithItsFolderIsBookedInSyncAgain) {
  CMergeFile* ok = File(docs, u"ok.txt", true, true, true);
  CMergeFile* bad = File(docs, u"bad.txt", true, true, true);
  CMergeFile* other = File(docs, u"other.txt", true, true, true);
  mgr->LogResult(ok, 0, 2, nullptr);
  mgr->UpdateFileSyncStateAndStatistics(bad, FILE_SYNC_FAIL, SCHEDULE_NO);
  mgr->UpdateFileSyncStateAndStatistics(other, FILE_SYNC_FAIL, SCHEDULE_NO);
  ASSERT_EQ(mgr->GetIconState(docs), 1);
  mgr->LogResult(docs, 1, 0, nullptr);  // the folder's refresh: its mark goes down
  const std::u16string okPath = std::u16string(kP) + u"\\Docs\\ok.txt";
  const std::u16string otherPath = std::u16string(kP) + u"\\Docs\\other.txt";
  ASSERT_TRUE(RowOf(okPath));
  ASSERT_EQ(RowOf(okPath)->sync_state, 1) << "the mark the folder passed down";
  // One failure mended: the folder still shows the other.
  mgr->UpdateFileSyncStateAndStatistics(bad, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  mgr->LogResult(bad, mgr->GetIconState(bad), 1, nullptr);
  EXPECT_EQ(RowOf(std::u16string(kP) + u"\\Docs")->sync_state, 1);
  EXPECT_EQ(RowOf(okPath)->sync_state, 1);
  // Both mended: the folder in sync, and the file in sync with it; only
  // what still fails keeps its mark.
  File(docs, u"still.txt", true, true, true);  // never marked
  mgr->UpdateFileSyncStateAndStatistics(other, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  mgr->LogResult(other, mgr->GetIconState(other), 1, nullptr);
  ASSERT_EQ(RowOf(std::u16string(kP) + u"\\Docs")->sync_state, 0);
  EXPECT_EQ(RowOf(okPath)->sync_state, 0);
  EXPECT_EQ(ok->GetLogIconState(), 0);
  EXPECT_EQ(RowOf(otherPath)->sync_state, 0);
  EXPECT_FALSE(RowOf(std::u16string(kP) + u"\\Docs\\still.txt")) << "no row written for an unmarked item";

  // A mark read back with the row, its folder's gone: the next decision.
  ok->SetLogIconState(1);
  ASSERT_EQ(db.SetIconIndex((std::u16string(kRoot) + okPath).c_str(), 0, 1), 0);
  EXPECT_EQ(mgr->DetermineFileState(ok), 1);
  EXPECT_EQ(ok->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(ok->GetSchedule(), SCHEDULE_NO);
  EXPECT_EQ(RowOf(okPath)->sync_state, 0);
  EXPECT_EQ(ok->GetLogIconState(), 0);
}

// A folder's icon refreshed while work runs below it writes no row (the
// syncing icon is never written): the folder keeps the mark of its row as
// it stands, by either road of the refresh (an action's, upwards; a job
// with nothing to do, the item's own). Marked as never in sync instead, a
// folder in sync refused the other side's delete and was brought back.
TEST_F(DetermineTest, AFolderRefreshedWhileWorkRunsBelowItKeepsTheMarkOfItsRow) {
  for (const int32_t direction : {1, 0}) {
    for (const int32_t row : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "direction " << direction << ", row " << row);
      Fresh();
      CMergeDir* d = Synced(docs, u"D", u"kd");
      CMergeFile* f = File(d, u"f.txt", true, true, true);
      mgr->LogResult(d, row, 2, nullptr);
      ASSERT_EQ(RowOf(std::u16string(kP) + u"\\Docs\\D")->sync_state, row);
      CMergeFile* coming = File(d, u"new.txt", false, false, true);
      mgr->UpdateFileSyncStateAndStatistics(coming, FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
      ASSERT_EQ(mgr->GetIconState(d), 2);

      if (direction == 1)
        mgr->ActionIconRefresh(d);
      else
        mgr->RefreshItemIcon(d, 0, nullptr);
      EXPECT_EQ(RowOf(std::u16string(kP) + u"\\Docs\\D")->sync_state, row) << "no row written";
      EXPECT_EQ(d->GetLogIconState(), row);

      // The other side deletes the folder with what it holds.
      d->SetExistsIn(kServer, false);
      f->SetExistsIn(kServer, false);
      FILE_SYNC state = FILE_SYNC_UNDETERMINED;
      SCHEDULE action = SCHEDULE_NO;
      mgr->DetermineDirSyncJob(d, state, action);
      if (row == 0) {
        EXPECT_EQ(state, FILE_SYNC_SCHEDULE);
        EXPECT_EQ(action, SCHEDULE_DEL_LOCAL);
      } else {
        EXPECT_EQ(state, FILE_SYNC_SUCCESS) << "a folder shown failed is kept";
        EXPECT_EQ(action, SCHEDULE_NO);
      }
    }
  }
}

// A folder shown failed passed its mark down to what it holds. Shown in
// sync again, by the write that comes up from below when the work in it
// ends (its refresh while that work ran wrote nothing), or by its own
// refresh once its own failure is mended, it takes those marks back from
// what is in sync.
TEST_F(DetermineTest, AFolderShownInSyncAgainByARefreshTakesBackTheMarksItPassedDown) {
  for (const bool ownFailure : {false, true}) {
    SCOPED_TRACE(ownFailure ? "its own failure, mended by its action" : "a failure below, mended while work runs");
    Fresh();
    CMergeDir* d = Synced(docs, u"D", u"kd");
    CMergeFile* bad = File(d, u"bad.txt", true, true, true);
    CMergeDir* sub = Synced(d, u"Sub", u"ksub");
    File(sub, u"s.txt", true, true, true);
    // An edit not sent, its file in sync by its state (as a failed upload's
    // file carried along by its folder's move is).
    CMergeFile* edited = File(sub, u"edited.txt", true, true, true, 10);
    edited->SetSourceTimes(17, kT + 5 * kSec, kLocal);
    const std::u16string dPath = std::u16string(kP) + u"\\Docs\\D";
    if (ownFailure)
      mgr->UpdateDirSyncStateAndStatistics(d, FILE_SYNC_FAIL, SCHEDULE_NO);
    else
      mgr->UpdateFileSyncStateAndStatistics(bad, FILE_SYNC_FAIL, SCHEDULE_NO);
    ASSERT_EQ(mgr->GetIconState(d), 1);
    mgr->LogResult(d, 1, 0, nullptr);  // passed down to all it holds
    ASSERT_EQ(RowOf(dPath + u"\\Sub")->sync_state, 1);
    ASSERT_EQ(RowOf(dPath + u"\\Sub\\s.txt")->sync_state, 1);

    if (ownFailure) {
      mgr->UpdateDirSyncStateAndStatistics(d, FILE_SYNC_SUCCESS, SCHEDULE_NO);
      mgr->ActionIconRefresh(d);
    } else {
      CMergeFile* coming = File(d, u"new.txt", false, false, true);
      mgr->UpdateFileSyncStateAndStatistics(coming, FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
      mgr->UpdateFileSyncStateAndStatistics(bad, FILE_SYNC_SUCCESS, SCHEDULE_NO);
      mgr->ActionIconRefresh(bad);
      mgr->ActionIconRefresh(d);
      EXPECT_EQ(RowOf(dPath)->sync_state, 1) << "nothing written while the work runs";
      EXPECT_EQ(RowOf(dPath + u"\\Sub")->sync_state, 1);
      // The download ends: its refresh goes up through the folder.
      mgr->UpdateFileSyncStateAndStatistics(coming, FILE_SYNC_SUCCESS, SCHEDULE_NO);
      mgr->ActionIconRefresh(coming);
    }
    EXPECT_EQ(RowOf(dPath)->sync_state, 0);
    EXPECT_EQ(RowOf(dPath + u"\\Sub")->sync_state, 0);
    EXPECT_EQ(sub->GetLogIconState(), 0);
    EXPECT_EQ(RowOf(dPath + u"\\Sub\\s.txt")->sync_state, 0);
    EXPECT_EQ(RowOf(dPath + u"\\bad.txt")->sync_state, 0);
    // The edit keeps its mark, and its row the version last in sync.
    const auto editedRow = RowOf(dPath + u"\\Sub\\edited.txt");
    ASSERT_TRUE(editedRow);
    EXPECT_EQ(editedRow->sync_state, 1);
    EXPECT_EQ(editedRow->file_size, 10);
    EXPECT_EQ(edited->GetLogIconState(), 1);
  }
}

// A folder the server lost while its row did not show it in sync is kept
// here, and from then on it is a local folder the server lacks: it forgets
// the server's side and the log's, what it holds forgets the server's side
// (each keeps its row, by which it is decided), and it is read again as a
// local addition with what it holds. Left as it was, it stood in sync with
// its lost key, and everything written into it failed to go up for ever.
// Shown in sync, it is kept all the same while it holds an edit not sent
// (its row may show it in sync before the edit's upload has run); shown in
// sync with nothing of the user's unsent in it, the folder goes as the
// other side deleted it.
TEST_F(DetermineTest, AFolderKeptThoughTheServerLostItIsTakenAsALocalFolder) {
  struct Case {
    int32_t icon;
    bool unsentEdit;
  };
  for (const Case c : {Case{1, true}, Case{-1, true}, Case{0, true}, Case{0, false}}) {
    const int32_t icon = c.icon;
    SCOPED_TRACE(testing::Message() << icon << (c.unsentEdit ? " with an edit not sent" : ""));
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    CMergeDir* d = Synced(docs, u"Kept", u"kkept");
    d->SetExistsIn(kServer, false);
    d->SetLogIconState(icon);
    CMergeFile* f = File(d, u"f.txt", true, true, true);
    if (c.unsentEdit) f->SetSourceTimes(11, kT, kLocal);  // an edit not sent
    CMergeDir* sub = Synced(d, u"Sub", u"ksub");
    CMergeFile* s = File(sub, u"s.txt", true, true, true);

    EXPECT_EQ(mgr->DetermineDirState(d, 1, 0), 1);
    if (!c.unsentEdit) {
      EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SCHEDULE);
      EXPECT_EQ(d->GetSchedule(), SCHEDULE_DEL_LOCAL);
      EXPECT_TRUE(d->ExistsIn(kLog));
      EXPECT_EQ(mgr->m_pJobQueue->GetSize(), 0u);
      continue;
    }
    EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SUCCESS) << "not deleted here";
    EXPECT_FALSE(d->ExistsIn(kLog));
    EXPECT_TRUE(d->ExistsIn(kLocal));
    EXPECT_TRUE(d->GetServerResourceKey().empty());
    for (CMergeBase* below : {static_cast<CMergeBase*>(f), static_cast<CMergeBase*>(sub), static_cast<CMergeBase*>(s)}) {
      EXPECT_FALSE(below->ExistsIn(kServer)) << plat::Utf16To8(below->GetName());
      EXPECT_TRUE(below->ExistsIn(kLog)) << plat::Utf16To8(below->GetName());
    }
    JOB job;
    ASSERT_EQ(mgr->m_pJobQueue->GetSize(), 1u);
    ASSERT_TRUE(mgr->m_pJobQueue->Pop(job));
    EXPECT_EQ(job.kind, kChangeAdded);
    EXPECT_EQ(job.server, 0);
    EXPECT_EQ(job.folder, 1);
    EXPECT_EQ(job.pass_through, 1);
    EXPECT_EQ(plat::Utf16To8(job.path), plat::Utf16To8(std::u16string(kP) + u"\\Docs\\Kept"));
    // Read again, it is made on the server, and what it holds is decided by
    // its own rows: the edit goes up, the file in sync goes as the other
    // side deleted it.
    EXPECT_EQ(mgr->DetermineDirState(d, 1, 0), 1);
    EXPECT_EQ(d->GetSchedule(), SCHEDULE_UPLOAD);
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_UPLOAD);
    EXPECT_EQ(sub->GetSchedule(), SCHEDULE_DEL_LOCAL);
  }
}

// A folder another client deleted, in which the user renamed or moved a
// file in sync whose move has not gone up yet: the file at its new name
// (not in the tree until the move is carried out) is the version in sync,
// deleted with the folder there, and the folder goes here too. An edit of
// the moved file since, or a file moved in from outside the folder (its
// server copy lives on elsewhere), keeps it. The look before the delete
// reads the same.
TEST_F(DetermineTest, AFolderAnotherClientDeletedIsNotKeptByAMoveOfASyncedFileInIt) {
  struct Case {
    const char* what;
    bool fromOutside;  // the moved file was outside the folder
    bool toParent;     // moved from Sub up into the folder, else renamed in Sub
    bool edited;       // written to after the move
    bool kept;
  };
  const Case cases[] = {
      {"renamed in its folder", false, false, false, false},
      {"moved within the folder", false, true, false, false},
      {"renamed, then edited", false, false, true, true},
      {"moved within, then edited", false, true, true, true},
      {"moved in from outside", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    CMergeDir* gone = Synced(docs, u"Gone", u"kgone");
    gone->SetExistsIn(kServer, false);
    CMergeDir* sub = Synced(gone, u"Sub", u"ksub");
    const std::filesystem::path goneOnDisk = synctestHost(std::u16string(kRoot) + gone->GetRelativePath());
    std::filesystem::remove_all(goneOnDisk);
    std::filesystem::create_directories(goneOnDisk / "Sub");
    CMergeDir* to = c.toParent ? gone : sub;
    const std::filesystem::path target = synctestHost(std::u16string(kRoot) + to->GetRelativePath() + u"\\a.txt");
    std::ofstream(target) << "synced bytes";
    // The row's version is the file's as it is on the disk now.
    plat::FileAttributeData data{};
    ASSERT_TRUE(plat::GetFileAttributesEx(ToShortPathName(std::u16string(kRoot) + to->GetRelativePath() + u"\\a.txt"),
                                          &data));
    plat::FileTime stamp = data.last_write_time.value();
    if (!plat::FileTimeToLocalFileTime(data.last_write_time.value(), &stamp)) stamp = data.last_write_time.value();
    CMergeFile* moved = File(c.fromOutside ? docs : sub, u"c.md", true, true, true, 12, static_cast<int64_t>(stamp));
    if (c.fromOutside)
      ASSERT_TRUE(moved->SetMoveRenameInfo(u"a.txt", sub->GetRelativePath(), kMoveRecordMove, false));
    else if (c.toParent)
      ASSERT_TRUE(moved->SetMoveRenameInfo(u"a.txt", gone->GetRelativePath(), kMoveRecordMove, false));
    else
      ASSERT_TRUE(moved->SetMoveRenameInfo(u"a.txt", u"", kMoveRecordRename, false));
    if (c.edited) std::ofstream(target, std::ios::app) << " and an edit";

    EXPECT_EQ(mgr->HoldsWorkWrittenSince(gone), c.kept) << "the look before the delete";
    EXPECT_EQ(mgr->DetermineDirState(gone, 1, 0), 1);
    if (c.kept) {
      EXPECT_EQ(gone->GetSyncState(), FILE_SYNC_SUCCESS) << "not deleted here";
    } else {
      EXPECT_EQ(gone->GetSyncState(), FILE_SYNC_SCHEDULE);
      EXPECT_EQ(gone->GetSchedule(), SCHEDULE_DEL_LOCAL);
    }
    std::filesystem::remove_all(goneOnDisk);
  }
}

// ---- the merge pass ---------------------------------------------------------------------------

TEST_F(DetermineTest, TheMergePassEndsIdleAndLeavesAStopAlone) {
  ASSERT_EQ(db.SetFailureLog(u"\\. Personal_Root\\old.txt"), 0);
  ASSERT_EQ(db.SetFailureLogCheck(), 0);
  mgr->m_nRunState.store(1);
  mgr->DoMergeSync();
  EXPECT_EQ(mgr->m_nRunState.load(), 0);
  int32_t count = -1;
  db.GetFailureLogCount(count);
  EXPECT_EQ(count, 0);  // the checked rows went
  ASSERT_EQ(db.SetFailureLog(u"\\. Personal_Root\\new.txt"), 0);
  ASSERT_EQ(db.SetFailureLogCheck(), 0);
  mgr->Close();
  mgr->DoMergeSync();
  EXPECT_EQ(mgr->m_nRunState.load(), SYNC_STATE_CLOSE);
  db.GetFailureLogCount(count);
  EXPECT_EQ(count, 1);
}

// ---- the local delete gates ---------------------------------------------------------------------

class DeleteGateTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bTreeBuilt = 1;
  }
  void TearDown() override {
    CLocalDeleteManager::Instance().ClearAll();
    DetermineTest::TearDown();
  }
  static JOB LocalDelete(const std::u16string& path) {
    JOB j;
    j.kind = kChangeDeleted;
    j.path = path;
    return j;
  }
};

TEST_F(DeleteGateTest, ChangeRecordsOfLocalDeletes) {
  const std::u16string onServer = std::u16string(kP) + u"\\Docs\\s.txt";
  const std::u16string localOnly = std::u16string(kP) + u"\\Docs\\l.txt";
  File(docs, u"s.txt", true, false, true);
  File(docs, u"l.txt", false, true, false);
  struct Case {
    const char* what;
    std::function<void(JOB&)> setup;
    int want;
  } cases[] = {
      {"a server record", [&](JOB& j) { j = LocalDelete(onServer), j.server = 1; }, 0},
      {"not a delete", [&](JOB& j) { j = LocalDelete(onServer), j.kind = kChangeModified; }, 0},
      {"a replaced file's delete", [&](JOB& j) { j = LocalDelete(onServer), j.replaced = 1; }, 0},
      {"never on the server", [&](JOB& j) { j = LocalDelete(localOnly); }, 0},
      {"missing from the tree", [&](JOB& j) { j = LocalDelete(std::u16string(kP) + u"\\Docs\\x.txt"); }, 0},
      {"on the server", [&](JOB& j) { j = LocalDelete(onServer); }, 1},
      {"on the server, the path still there",
       [&](JOB& j) {
         j = LocalDelete(onServer);
         synctest::Put(std::u16string(kRoot) + onServer, "x");
       },
       0},
      {"missing before the tree is built",
       [&](JOB& j) {
         mgr->m_bTreeBuilt = 0;
         j = LocalDelete(std::u16string(kP) + u"\\Docs\\x.txt");
       },
       1},
      {"never on the server but its add is queued",
       [&](JOB& j) {
         JOB add;
         add.kind = kChangeAdded;
         add.path = localOnly;
         mgr->m_pJobQueue->Push(add);
         j = LocalDelete(localOnly);
       },
       1},
      {"never on the server but in transfer",
       [&](JOB& j) {
         mgr->m_transFileList.AddPath(localOnly, 1, 0);
         j = LocalDelete(localOnly);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mgr->m_bTreeBuilt = 1;
    JOB j;
    c.setup(j);
    EXPECT_EQ(mgr->ConfirmLocalDeleteOfChange(j), c.want);
    EXPECT_EQ(CLocalDeleteManager::Instance().IsPathPending(j.path), c.want == 1);
    CLocalDeleteManager::Instance().ClearAll();
    plat::DeleteFile(std::u16string(kRoot) + onServer);
  }
  // Outside the configuration: the delete goes on without a question.
  Selected({{std::u16string(kP) + u"\\Other", u"kother"}});
  EXPECT_EQ(mgr->ConfirmLocalDeleteOfChange(LocalDelete(onServer)), 0);
}

TEST_F(DeleteGateTest, ItemsOfTheMergePass) {
  CMergeFile* f = File(docs, u"s.txt", true, false, true);
  EXPECT_EQ(mgr->ConfirmLocalDeleteOfItem(nullptr), 0);
  EXPECT_EQ(mgr->ConfirmLocalDeleteOfItem(f), 0);  // no delete scheduled
  f->SetSchedule(SCHEDULE_DEL_SERVER);
  // A delete the user converted already runs, once.
  mgr->m_vecConvertedDeletes.push_back(u"\\. personal_root\\docs\\S.TXT");
  EXPECT_EQ(mgr->ConfirmLocalDeleteOfItem(f), 0);
  EXPECT_TRUE(mgr->m_vecConvertedDeletes.empty());
  EXPECT_FALSE(CLocalDeleteManager::Instance().IsPathPending(f->GetRelativePath()));
  // The path came back: the delete runs.
  synctest::Put(std::u16string(kRoot) + f->GetRelativePath(), "x");
  EXPECT_EQ(mgr->ConfirmLocalDeleteOfItem(f), 0);
  plat::DeleteFile(std::u16string(kRoot) + f->GetRelativePath());
  // Gone: the user is asked first, and the merge pass skips the item.
  EXPECT_EQ(mgr->ConfirmLocalDeleteOfItem(f), 1);
  EXPECT_TRUE(CLocalDeleteManager::Instance().IsPathPending(f->GetRelativePath()));
  EXPECT_EQ(mgr->IsJobToSkip(f), 1);
}

// A server delete whose path waits in a local delete question is not filed
// again; the question's answer decides it.
TEST_F(DeleteGateTest, AServerDeleteAWaitingLocalDeleteCoversIsNotFiled) {
  const std::u16string asked = std::u16string(kP) + u"\\Docs\\asked.txt";
  const std::u16string other = std::u16string(kP) + u"\\Docs\\other.txt";
  File(docs, u"asked.txt", true, false, true);
  File(docs, u"other.txt", true, false, true);
  ASSERT_EQ(mgr->ConfirmLocalDeleteOfChange(LocalDelete(asked)), 1);
  // Every delete decided is in the server record, filed or not (4 is
  // SCHEDULE_DEL_SERVER).
  static_assert(SCHEDULE_DEL_SERVER == 4);
  const std::u16string askedRecord = u"File Delete(4)<" + asked + u"> \r\n";
  const std::u16string otherRecord = u"File Delete(4)<" + other + u"> \r\n";
  const size_t askedBefore = ServerRecords(askedRecord), otherBefore = ServerRecords(otherRecord);
  mgr->DetermineSyncStateOfSubItems(mgr->Root(), 0);
  EXPECT_EQ(docs->FindChild(u"asked.txt")->GetSchedule(), SCHEDULE_DEL_SERVER);
  EXPECT_EQ(docs->FindChild(u"other.txt")->GetSchedule(), SCHEDULE_DEL_SERVER);
  EXPECT_EQ(Filed(), std::vector<std::u16string>{other});
  EXPECT_EQ(ServerRecords(askedRecord), askedBefore + 1);
  EXPECT_EQ(ServerRecords(otherRecord), otherBefore + 1);
  // A folder's delete, the same.
  CMergeDir* gone = Synced(docs, u"GoneHere", u"kg");
  gone->SetExistsIn(kLocal, false);
  const std::u16string folderRecord = u"Floder will be delete(4)<" + gone->GetRelativePath() + u">\r\n";
  const size_t folderBefore = ServerRecords(folderRecord);
  EXPECT_EQ(mgr->DetermineDirState(gone, 0, 0), 1);
  EXPECT_EQ(ServerRecords(folderRecord), folderBefore + 1);
}

// The gate reads the tree on the intake's threads while the sync thread
// adds and removes items beside it.
TEST_F(DeleteGateTest, TheGateReadsTheTreeWhileTheSyncThreadChangesIt) {
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  const std::u16string path = std::u16string(kP) + u"\\Docs\\Churn\\c5.txt";
  std::thread intake([&] {
    while (!done.load()) {
      JOB j = LocalDelete(path);
      mgr->ConfirmLocalDeleteOfChange(j);
      CLocalDeleteManager::Instance().ClearAll();
      ++calls;
    }
  });
  while (calls.load() == 0) std::this_thread::yield();
  uint32_t seed = 52;
  for (int round = 0; round < 300; ++round) {
    CMergeDir* churn;
    {
      std::unique_lock<std::shared_mutex> tree(mgr->Root()->TreeLock());
      churn = docs->AddSubDir(u"Churn", 0, kLog, u"kc");
      churn->SetExistsIn(kServer, true);
      for (int i = 0; i < 10; ++i) {
        const std::u16string name = u"c" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".txt";
        churn->AddSubFile(name, 1, kT, kServer, u"k", 0);
      }
    }
    seed = seed * 1103515245u + 12345u;
    if (seed & 0x100)
      mgr->ForgetSourceBelow(churn, kServer);
    mgr->DeleteSyncItem(churn);
  }
  done = true;
  intake.join();
  EXPECT_EQ(docs->FindChild(u"Churn"), nullptr);
  EXPECT_EQ(docs->GetStatistics(), MERGE_STATISTICS{});
}

}  // namespace
