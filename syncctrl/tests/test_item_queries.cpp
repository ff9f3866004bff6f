// The control object's item queries over a built tree: the flags of a node,
// the attribute record in its pipe form, the lock verdict, the read-only and
// move limits, and what every query answers without a manager or without
// the manager lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "MergeBase.h"
#include "SyncRootRegistry.h"
#include "plat/utf.h"

namespace {

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr int32_t kLocal = CMergeBase::kSourceLocal;
constexpr int32_t kServer = CMergeBase::kSourceServer;
constexpr int32_t kLog = CMergeBase::kSourceLog;

FILE_EXTRA_INFO Flat(std::u16string_view key, uint32_t rights = 7) {
  FILE_EXTRA_INFO r;
  std::memset(&r, 0, sizeof r);
  key.copy(r.resourceKey, std::min<size_t>(key.size(), 259));
  r.rights = rights;
  r.state = -1;
  return r;
}

void SetText(char16_t* field, std::u16string_view text) {
  text.copy(field, text.size());
  field[text.size()] = 0;
}

std::u16string Text(const char16_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n]) ++n;
  return std::u16string(field, n);
}

const std::u16string kOwner40 = u"0123456789012345678901234567890123456789";

// The tree, below C:\Sync:
//   \. Personal_Root\doc.txt           writable
//   \. Personal_Root\bad.bin           malware
//   \. Personal_Root\link.txt          sharing link
//   \. Personal_Root\mine.txt          locked by another user
//   \. Personal_Root\both.txt          locked by another user
//   \. Personal_Root\setup.exe         blocked extension
//   \. Personal_Root\tools.exe\        a folder with a blocked extension
//   \. Personal_Root\x\desktop.ini, \x\Desktop.ini
//   \. Personal_Root\ro.txt            the server says read only
//   \. Group_Root\Team\                group folder, group permission 1, write flag 0
//   \. Group_Root\Team\plan.txt
//   \. Group_Root\Team\Sub\            its children never listed
//   \. Group_Root\Open\                group folder with write rights
//   \. Group_Root\Open\notes.txt
struct ItemQueries : ::testing::Test {
  void SetUp() override {
    mgr.m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    std::u16string(kRoot).copy(mgr.m_szLocalRootPath, 7);
    mgr.m_bMonitoring = 1;
    root = mgr.m_pMergeRoot.get();
    personal = root->AddSubDir(u". Personal_Root", 0, kServer, u"root");
    group = root->AddSubDir(u". Group_Root", 0, kServer, u"grouproot");
    for (CMergeBase* c : {static_cast<CMergeBase*>(personal), static_cast<CMergeBase*>(group)})
      c->SetExistsIn(kLocal, true);
    File(personal, u"doc.txt", 0);
    File(personal, u"bad.bin", kItemFlagMalware);
    File(personal, u"link.txt", kItemFlagSharingLink);
    File(personal, u"mine.txt", kItemFlagLocked)->SetLockOwner(u"bob");
    File(personal, u"both.txt", kItemFlagLocked)->SetLockOwner(u"bob");
    File(personal, u"setup.exe", 0);
    personal->AddSubDir(u"tools.exe", 0, kServer, u"ktools");
    CMergeDir* x = personal->AddSubDir(u"x", 0, kServer, u"kx");
    File(x, u"desktop.ini", 0);
    File(x, u"Desktop.ini", 0);
    File(personal, u"ro.txt", 0)->SetFileExtraInfo(Flat(u"kro", 1), CMergeBase::kSideServer);

    team = GroupFolder(u"Team", /*groupPermission*/ 1, /*writeFlag*/ 0);
    File(team, u"plan.txt", 0);
    CMergeDir* sub = team->AddSubDir(u"Sub", 0, kServer, u"ksub");
    sub->SetChildListStale(true);
    open = GroupFolder(u"Open", 7, 1);
    File(open, u"notes.txt", 0);

    std::u16string(u"exe:msi:").copy(iface.Controller().GetLoginInfo()->blockedExtensions, 8);
    iface.Controller().ExchangeActiveSyncMgrForTesting(&mgr);
  }
  void TearDown() override { iface.Controller().ExchangeActiveSyncMgrForTesting(nullptr); }

  CMergeFile* File(CMergeDir* folder, const char16_t* name, uint32_t flags) {
    CMergeFile* f = folder->AddSubFile(name, 5, 0, kServer, std::u16string(u"k") + name, flags);
    f->SetExistsIn(kLocal, true);
    f->SetExistsIn(kLog, true);
    FILE_EXTRA_INFO r = Flat(std::u16string(u"k") + name);
    r.fileStateBits = flags;
    f->SetFileExtraInfo(r, CMergeBase::kSideLocal);
    return f;
  }
  CMergeDir* GroupFolder(const char16_t* name, uint32_t groupPermission, int32_t writeFlag) {
    CMergeDir* d = group->AddSubDir(name, 0, kServer, std::u16string(u"g") + name);
    d->SetExistsIn(kLocal, true);
    FILE_EXTRA_INFO r = Flat(std::u16string(u"g") + name);
    SetText(r.text4, kOwner40);
    r.number10 = groupPermission;
    r.state = writeFlag;
    r.shareNo = 0x0102030405060708ll;
    d->SetFileExtraInfo(r, CMergeBase::kSideLocal);
    return d;
  }
  static std::u16string P(std::u16string_view rel) { return std::u16string(kRoot) + std::u16string(rel); }

  CHVOSyncDLLInterface iface;
  CHVOSyncMgr mgr;
  CMergeRootDir* root = nullptr;
  CMergeDir *personal = nullptr, *group = nullptr, *team = nullptr, *open = nullptr;
};

TEST_F(ItemQueries, FlagsOfANode) {
  struct Case {
    const char16_t* path;
    int malware, link;
    uint32_t download;
  } cases[] = {
      {u"\\. Personal_Root\\doc.txt", 0, 0, 0},   {u"\\. Personal_Root\\bad.bin", 1, 0, 1},
      {u"\\. Personal_Root\\link.txt", 0, 1, 0},  {u"\\. Personal_Root\\setup.exe", 0, 0, 2},
      {u"\\. Personal_Root\\tools.exe", 0, 0, 0},  // a folder: never limited
      {u"\\. Personal_Root\\gone.bin", 0, 0, 0},  {u"\\. Personal_Root", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::u16string path = P(c.path);
    SCOPED_TRACE(plat::Utf16To8(path));
    EXPECT_EQ(iface.HDIsMailware(path), c.malware);
    EXPECT_EQ(iface.HDHasFileLink(path), c.link);
    EXPECT_EQ(iface.HDIsFileLimitDownload(path), c.download);
    EXPECT_EQ(iface.HDGetFileRestrictedAttribute(path, true), c.download);
    EXPECT_EQ(iface.HDGetFileRestrictedAttribute(path, false), 0u);
  }
  EXPECT_EQ(iface.HDIsFileLimited(u"a.MSI"), 1);
  EXPECT_EQ(iface.HDIsFileLimited(u"a.txt"), 0);
  // A path outside the sync root finds no node.
  EXPECT_EQ(iface.HDIsMailware(u"C:\\Other\\. Personal_Root\\bad.bin"), 0);
}

TEST_F(ItemQueries, SyncInfoCopiesTheRootBeforeMonitoring) {
  HYBRID_SYNC_INFO_DATA info{};
  mgr.m_bMonitoring = 0;
  EXPECT_EQ(iface.HDGetSyncInfo(info), 0);
  EXPECT_EQ(Text(info.rootPath, 1024), kRoot);
  EXPECT_EQ(info.state, 0);
  mgr.m_bMonitoring = 1;
  EXPECT_EQ(iface.HDGetSyncInfo(info), 1);
  EXPECT_EQ(info.state, 1);
  // A root path longer than 511 units arrives cut, with its terminator.
  const std::u16string longRoot = u"C:\\" + std::u16string(700, u'r');
  longRoot.copy(mgr.m_szLocalRootPath, longRoot.size());
  mgr.m_szLocalRootPath[longRoot.size()] = 0;
  HYBRID_SYNC_INFO_DATA cut;
  std::memset(&cut, 0x55, sizeof cut);
  EXPECT_EQ(iface.HDGetSyncInfo(cut), 1);
  EXPECT_EQ(Text(cut.rootPath, 1024), longRoot.substr(0, 511));
}

TEST_F(ItemQueries, AttributeRecordOfAFileInAGroupFolder) {
  auto rec = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
  InitFileAdvanceInfoWithParent(rec.get());
  ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(P(u"\\. Group_Root\\Team\\plan.txt"), *rec), 1);
  EXPECT_EQ(rec->found, 1);
  EXPECT_EQ(static_cast<uint32_t>(rec->item.value1), kRegKindGroupFolder);
  int64_t id = 0;
  std::memcpy(&id, reinterpret_cast<const uint8_t*>(&rec->item) + 8, 8);
  EXPECT_EQ(id, 0x0102030405060708ll) << "the 8-byte id at offset 8";
  EXPECT_EQ(rec->item.value7, 1) << "the group permission";
  EXPECT_EQ(Text(rec->item.text1, 35), kOwner40.substr(0, 34));
  EXPECT_EQ(Text(rec->item.text3, 1024), kRoot);
  EXPECT_EQ(rec->flag, 0) << "a file";
  EXPECT_EQ(Text(rec->extraText1, 260), u"plan.txt");
  EXPECT_EQ(static_cast<uint32_t>(rec->extra1) & kRegKindGroupContainer, kRegKindGroupContainer);

  // A malware file: the item flags; a folder: the is-folder field.
  InitFileAdvanceInfoWithParent(rec.get());
  ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(P(u"\\. Personal_Root\\bad.bin"), *rec), 1);
  EXPECT_EQ(static_cast<uint32_t>(rec->extra2), kItemFlagMalware);
  InitFileAdvanceInfoWithParent(rec.get());
  ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(P(u"\\. Group_Root\\Team"), *rec), 1);
  EXPECT_EQ(rec->flag, 1);

  // No node, or not monitoring yet: result 0.
  InitFileAdvanceInfoWithParent(rec.get());
  EXPECT_EQ(iface.HDGetHvoFileAdvancedAttributes(P(u"\\. Personal_Root\\none"), *rec), 0);
  EXPECT_EQ(rec->found, 0);
  mgr.m_bMonitoring = 0;
  InitFileAdvanceInfoWithParent(rec.get());
  EXPECT_EQ(iface.HDGetHvoFileAdvancedAttributes(P(u"\\. Personal_Root\\doc.txt"), *rec), 0);
  EXPECT_EQ(rec->found, 0);
}

// The registry is asked about a file's folder: "\\" for a file directly in
// the sync root, the cut of the file's path at its last "\\" when the path
// is longer than its 1,023 units.
TEST_F(ItemQueries, AttributeRecordOfFilesAtTheEdgesOfThePath) {
  auto rec = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
  File(root, u"top.txt", 0);
  InitFileAdvanceInfoWithParent(rec.get());
  ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(P(u"\\top.txt"), *rec), 1);
  EXPECT_EQ(static_cast<uint32_t>(rec->item.value1), kRegKindSyncRoot);
  EXPECT_EQ(Text(rec->item.text2, 1024), u"\\");

  const std::u16string a(600, u'a'), b(600, u'b');
  CMergeDir* deep = personal->AddSubDir(a, 0, kServer, u"ka")->AddSubDir(b, 0, kServer, u"kb");
  File(deep, u"f.txt", 0);
  team->AddSubDir(std::u16string(1000, u'c'), 0, kServer, u"kc");
  File(static_cast<CMergeDir*>(team->FindChild(std::u16string(1000, u'c'))), u"long-name.txt", 0);
  struct Case {
    std::u16string path;
    uint32_t kinds;            // of the ancestors
    const char16_t* nearest;   // the parent part's path
  } cases[] = {
      {P(u"\\. Personal_Root\\" + a + u"\\" + b + u"\\f.txt"), kRegKindPersonalContainer | kRegKindSyncRoot,
       u"\\. personal_root"},
      {P(u"\\. Group_Root\\Team\\" + std::u16string(1000, u'c') + u"\\long-name.txt"),
       kRegKindGroupFolder | kRegKindGroupContainer | kRegKindSyncRoot, u"\\. group_root\\team"},
  };
  for (const Case& c : cases) {
    InitFileAdvanceInfoWithParent(rec.get());
    ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(c.path, *rec), 1);
    EXPECT_EQ(static_cast<uint32_t>(rec->extra1), c.kinds);
    EXPECT_EQ(Text(rec->parent.text2, 1024), c.nearest);
  }
}

// The bytes the caller receives: both parts are written whole (the same
// bytes whatever the record held before, zero after each text and where no
// value goes); outside the parts only the fields are written (the names'
// terminators end them, the reserved bytes and what follows a terminator
// stay as the caller left them).
TEST_F(ItemQueries, AttributeRecordBytesDoNotDependOnWhatTheRecordHeld) {
  using Rec = PIPE_FILE_ADVANCE_INFO_WITH_PARENT;
  const std::u16string longName = std::u16string(300, u'n') + u".txt";
  File(team, longName.c_str(), 0);
  const std::u16string paths[] = {P(u"\\. Group_Root\\Team\\plan.txt"), P(u"\\. Group_Root\\Team"),
                                  P(u"\\. Personal_Root\\doc.txt"), P(u"\\. Group_Root\\Team\\" + longName)};
  const size_t partEnd = offsetof(Rec, found), parentAt = offsetof(Rec, parent);
  for (const std::u16string& path : paths) {
    SCOPED_TRACE(plat::Utf16To8(path));
    auto a = std::make_unique<Rec>(), b = std::make_unique<Rec>();
    std::memset(a.get(), 0x00, sizeof(Rec));
    std::memset(b.get(), 0xA5, sizeof(Rec));
    ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(path, *a), 1);
    ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(path, *b), 1);
    const auto* x = reinterpret_cast<const uint8_t*>(a.get());
    const auto* y = reinterpret_cast<const uint8_t*>(b.get());
    EXPECT_EQ(std::memcmp(x, y, partEnd), 0) << "the item part";
    EXPECT_EQ(std::memcmp(x + parentAt, y + parentAt, sizeof(Rec) - parentAt), 0) << "the parent part";
    for (const PIPE_FILE_ADVANCE_PART* part : {&b->item, &b->parent}) {
      auto zeroAfterText = [](const char16_t* field, size_t units) {
        size_t n = 0;
        while (n < units && field[n]) ++n;
        EXPECT_LT(n, units) << "terminated";
        for (size_t i = n; i < units; ++i)
          if (field[i] != 0) return false;
        return true;
      };
      EXPECT_TRUE(zeroAfterText(part->text1, 35));
      EXPECT_TRUE(zeroAfterText(part->text2, 1024));
      EXPECT_TRUE(zeroAfterText(part->text3, 1027));
    }
    // Between the parts: the fields written, the rest as it was.
    for (size_t at = partEnd; at < parentAt; ++at) {
      const size_t name = offsetof(Rec, extraText1), text = offsetof(Rec, extraText2);
      const size_t nameEnd = name + (Text(b->extraText1, 260).size() + 1) * 2;
      const size_t textEnd = text + (Text(b->extraText2, 1024).size() + 1) * 2;
      const bool written = at < offsetof(Rec, reserved) || (at >= offsetof(Rec, extra4) && at < name) ||
                           (at >= name && at < nameEnd) || (at >= text && at < textEnd);
      if (written)
        ASSERT_EQ(x[at], y[at]) << "offset " << at;
      else
        ASSERT_EQ(y[at], 0xA5) << "offset " << at;
    }
  }
  // The long name arrives cut to 259 units.
  auto rec = std::make_unique<Rec>();
  InitFileAdvanceInfoWithParent(rec.get());
  ASSERT_EQ(iface.HDGetHvoFileAdvancedAttributes(paths[3], *rec), 1);
  EXPECT_EQ(Text(rec->extraText1, 260), longName.substr(0, 259));
}

// A lock request of the given paths; `length` overrides the entry bytes.
std::vector<uint8_t> LockRequest(const std::vector<std::u16string>& paths, int32_t length = -1) {
  std::vector<uint8_t> body(sizeof(PIPE_LOCK_QUERY) + paths.size() * kLockInfoEntryBytes, 0);
  PIPE_LOCK_QUERY head{static_cast<int32_t>(paths.size()),
                       length >= 0 ? length : static_cast<int32_t>(paths.size() * kLockInfoEntryBytes)};
  std::memcpy(body.data(), &head, sizeof head);
  for (size_t i = 0; i < paths.size(); ++i)
    std::memcpy(body.data() + sizeof head + i * kLockInfoEntryBytes, paths[i].c_str(),
                (paths[i].size() + 1) * sizeof(char16_t));
  return body;
}

PIPE_RES_LOCK_INFO CheckLock(CHVOSyncDLLInterface& iface, const std::vector<uint8_t>& body) {
  PIPE_RES_LOCK_INFO out{7, 7, 7};
  iface.HDCheckLockInfo(reinterpret_cast<const PIPE_REQ_ADDON_LOCK_INFO*>(body.data()), &out);
  EXPECT_EQ(out.value2, 0);
  return out;
}

TEST_F(ItemQueries, LockVerdicts) {
  const std::u16string doc = P(u"\\. Personal_Root\\doc.txt"), link = P(u"\\. Personal_Root\\link.txt"),
                       mine = P(u"\\. Personal_Root\\mine.txt"), both = P(u"\\. Personal_Root\\both.txt"),
                       bad = P(u"\\. Personal_Root\\bad.bin"), plan = P(u"\\. Group_Root\\Team\\plan.txt");
  struct Case {
    const char* what;
    std::vector<std::u16string> paths;
    int lock, unlock;
  } cases[] = {
      {"two writable files", {doc, link}, 1, 0},
      {"two writable files, one locked", {doc, mine}, 0, 0},
      {"two writable files, both locked", {mine, both}, 0, 1},
      {"a malware item", {mine, bad}, 0, 0},
      {"a read-only item", {plan}, 0, 0},
      {"count 0", {}, 1, 0},
  };
  for (const Case& c : cases) {
    PIPE_RES_LOCK_INFO out = CheckLock(iface, LockRequest(c.paths));
    EXPECT_EQ(out.value1, c.lock) << c.what;
    EXPECT_EQ(out.value3, c.unlock) << c.what;
  }
  // Entry bytes that disagree with the count are not read.
  PIPE_RES_LOCK_INFO out = CheckLock(iface, LockRequest({doc, link}, kLockInfoEntryBytes));
  EXPECT_EQ(out.value1, 0);
  EXPECT_EQ(out.value3, 0);
  out = CheckLock(iface, LockRequest({doc}, -1 + 0x7FFFFFFF));
  EXPECT_EQ(out.value1 + out.value3, 0);

  // Without an active manager the query succeeds with an empty record
  // (permission 0): no lock.
  iface.Controller().ExchangeActiveSyncMgrForTesting(nullptr);
  out = CheckLock(iface, LockRequest({doc}));
  EXPECT_EQ(out.value1, 0);
  EXPECT_EQ(out.value3, 0);
}

TEST_F(ItemQueries, ReadOnlyRules) {
  mgr.m_transFileList.AddPath(u"\\. Personal_Root\\link.txt", 5, 1);
  struct Case {
    const char16_t* path;
    int readOnly;
  } cases[] = {
      {u"\\. Personal_Root\\doc.txt", 0},
      {u"\\. Personal_Root\\bad.bin", 1},            // malware
      {u"\\. Personal_Root\\mine.txt", 1},           // locked by another user
      {u"\\. Personal_Root\\link.txt", 1},           // in a transfer
      {u"\\. Personal_Root\\x\\desktop.ini", 1},
      {u"\\. Personal_Root\\x\\Desktop.ini", 1},     // the name, whatever its case
      {u"\\. Personal_Root\\ro.txt", 1},             // the server's permission lacks write
      {u"\\. Group_Root\\Team\\plan.txt", 1},        // the group folder is read only
      {u"\\. Group_Root\\Team\\Sub", 1},             // a folder below a read-only group folder
      {u"\\. Group_Root\\Open\\notes.txt", 0},
      {u"\\. Personal_Root\\none.txt", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(iface.HDIsFileReadonly(P(c.path)), c.readOnly) << plat::Utf16To8(c.path);

  // A failed item that is not on the disk may go, read only or not.
  CMergeFile* plan = team->FindSubFile(u"plan.txt");
  plan->SetSyncState(FILE_SYNC_FAIL);
  plan->SetExistsIn(kLocal, false);
  EXPECT_EQ(iface.HDIsFileReadonly(P(u"\\. Group_Root\\Team\\plan.txt")), 0);
}

// Answers asked again and again follow the registry's changes and the
// folder of the item to its new place: what a folder's lookups left behind
// is not taken once anything they read has changed.
TEST_F(ItemQueries, RepeatedAnswersFollowRenamesAndRegistryChanges) {
  const std::u16string notes = P(u"\\. Group_Root\\Open\\notes.txt");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(iface.HDIsFileReadonly(notes), 0);
  // The group folder loses its write rights: its items turn read only.
  FILE_EXTRA_INFO r = Flat(u"gOpen");
  r.number10 = 1;
  r.state = 0;
  open->SetFileExtraInfo(r, CMergeBase::kSideLocal);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(iface.HDIsFileReadonly(notes), 1);
  r.number10 = 7;
  r.state = 1;
  open->SetFileExtraInfo(r, CMergeBase::kSideLocal);
  EXPECT_EQ(iface.HDIsFileReadonly(notes), 0);
  // A plain folder moved from the read-only group folder into the open one
  // takes the rights of its new place.
  CMergeDir* plain = team->AddSubDir(u"Plain", 0, kServer, u"kplain");
  plain->SetExistsIn(kLocal, true);
  File(plain, u"a.txt", 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(iface.HDIsFileReadonly(P(u"\\. Group_Root\\Team\\Plain\\a.txt")), 1);
  ASSERT_EQ(team->DetachChild(u"Plain"), plain);
  ASSERT_TRUE(open->AttachChild(u"Plain", plain));
  plain->RebuildRelativePath();
  const std::u16string moved = P(u"\\. Group_Root\\Open\\Plain\\a.txt");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(iface.HDIsFileReadonly(moved), 0);
    EXPECT_EQ(iface.HDIsLimitRenameOrMove(moved, P(u"\\. Group_Root\\Open\\a.txt"), false), 0);
  }
  EXPECT_EQ(iface.HDIsFileReadonly(P(u"\\. Group_Root\\Team\\Plain\\a.txt")), 0);  // no node there any more
}

TEST_F(ItemQueries, MoveLimits) {
  // A rename in place: 0 without even asking for the lock.
  std::promise<void> held, release;
  std::thread writer([&] {
    CHVOSyncMgrAutoLocker lock = iface.LockWriter();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(iface.HDIsLimitPublicMove(P(u"\\. Group_Root\\Team\\Sub"), P(u"\\. Group_Root\\Team\\Sub2")), 0);
  // Everything else needs the lock: not had within 100 ms, the answer is 0.
  EXPECT_EQ(iface.HDIsFileReadonly(P(u"\\. Personal_Root\\bad.bin")), 0);
  EXPECT_EQ(iface.HDIsMailware(P(u"\\. Personal_Root\\bad.bin")), 0);
  PIPE_RES_LOCK_INFO out = CheckLock(iface, LockRequest({P(u"\\. Personal_Root\\bad.bin")}));
  EXPECT_EQ(out.value1, 1) << "the first query failed: nothing gathered";
  EXPECT_EQ(out.value3, 0);
  release.set_value();
  writer.join();

  // Into a folder whose server permission is 1; a group folder's folder
  // that holds unlisted children; an ordinary move.
  team->FindSubDir(u"Sub")->SetFileExtraInfo(Flat(u"ksub", 7), CMergeBase::kSideLocal);
  CMergeDir* ro = personal->AddSubDir(u"ro", 0, kServer, u"kro2");
  ro->SetFileExtraInfo(Flat(u"kro2", 1), CMergeBase::kSideServer);
  EXPECT_EQ(iface.HDIsLimitPublicMove(P(u"\\. Personal_Root\\doc.txt"), P(u"\\. Personal_Root\\ro\\doc.txt")), 1);
  EXPECT_EQ(iface.HDIsLimitPublicMove(P(u"\\. Group_Root\\Team\\Sub"), P(u"\\. Personal_Root\\Sub")), 1);
  EXPECT_EQ(iface.HDIsLimitPublicMove(P(u"\\. Personal_Root\\doc.txt"), P(u"\\. Personal_Root\\x\\doc.txt")), 0);
  // A public folder's folder with unlisted children; the same in the
  // personal root is no public move.
  CMergeDir* pub = root->AddSubDir(u". Public_Root", 0, kServer, u"publicroot");
  CMergeDir* inner = pub->AddSubDir(u"Pub", 0, kServer, u"kpub")->AddSubDir(u"Inner", 0, kServer, u"kin");
  inner->SetChildListStale(true);
  personal->AddSubDir(u"Stale", 0, kServer, u"kst")->SetChildListStale(true);
  EXPECT_EQ(iface.HDIsLimitPublicMove(P(u"\\. Public_Root\\Pub\\Inner"), P(u"\\. Personal_Root\\Inner")), 1);
  EXPECT_EQ(iface.HDIsLimitPublicMove(P(u"\\. Personal_Root\\Stale"), P(u"\\. Personal_Root\\x\\Stale")), 0);
  // The provider's rename check: read-only first, then the move limit.
  EXPECT_EQ(iface.HDIsLimitRenameOrMove(P(u"\\. Personal_Root\\bad.bin"), P(u"\\. Personal_Root\\b.bin"), false), 1);
  EXPECT_EQ(iface.HDIsLimitRenameOrMove(P(u"\\. Personal_Root\\doc.txt"), P(u"\\. Personal_Root\\ro\\d"), false), 1);
  EXPECT_EQ(iface.HDIsLimitRenameOrMove(P(u"\\. Personal_Root\\doc.txt"), P(u"\\. Personal_Root\\d.txt"), false), 0);
}

// Queries on the agent thread beside the sync thread changing the tree:
// files added, renamed, given states and removed under the tree lock while
// the queries read nodes, records and the registry. The stable nodes keep
// their answers throughout; a query that read without the lock would read
// freed nodes (the sanitizer runs see that).
TEST_F(ItemQueries, QueriesBesideTheSyncThread) {
  const unsigned seed = 20261217;
  SCOPED_TRACE(seed);
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread sync([&] {
    std::mt19937 rng(seed);
    std::vector<std::u16string> live;
    for (int i = 0; !stop.load() && i < 200000; ++i) {
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      const int op = live.empty() ? 0 : static_cast<int>(rng() % 4);
      if (op == 0) {
        const std::u16string name = u"churn" + plat::Utf8To16(std::to_string(i)) + u".txt";
        CMergeFile* f = personal->AddSubFile(name, 1, 0, kServer, u"kc", rng() % 2 ? kItemFlagMalware : 0);
        if (f) live.push_back(name);
      } else if (op == 1) {
        const size_t at = rng() % live.size();
        const std::u16string to = live[at] + u"r";
        if (personal->RenameChild(live[at], to) == 1) {
          personal->FindChild(to)->SetName(to);
          live[at] = to;
        }
      } else if (op == 2) {
        if (CMergeBase* c = personal->FindChild(live[rng() % live.size()]))
          c->ChangeSyncState(rng() % 2 ? FILE_SYNC_FAIL : FILE_SYNC_SUCCESS);
      } else {
        const size_t at = rng() % live.size();
        personal->DeleteChild(live[at]);
        live.erase(live.begin() + static_cast<long>(at));
      }
      ++writes;
    }
  });
  std::atomic<long> wrong{0}, queries{0};
  std::vector<std::thread> agents;
  for (int t = 0; t < 2; ++t)
    agents.emplace_back([&, t] {
      std::mt19937 rng(seed + 1 + t);
      auto rec = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
      const auto start = std::chrono::steady_clock::now();
      // At least 1.5 s, and until the sync thread has made its changes in
      // among the queries (bounded for a slow machine).
      auto running = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::milliseconds(1500) ||
               (writes.load() < 500 && elapsed < std::chrono::seconds(60));
      };
      while (running()) {
        const std::u16string churn =
            P(u"\\. Personal_Root\\churn" + plat::Utf8To16(std::to_string(rng() % 2000)) + u".txt");
        iface.HDIsMailware(churn);
        iface.HDIsFileReadonly(churn);
        iface.HDGetHvoFileAdvancedAttributes(churn, *rec);
        iface.HDIsLimitRenameOrMove(churn, P(u"\\. Group_Root\\Team\\x.txt"), false);
        if (iface.HDIsMailware(P(u"\\. Personal_Root\\bad.bin")) != 1) ++wrong;
        if (iface.HDIsFileReadonly(P(u"\\. Group_Root\\Team\\plan.txt")) != 1) ++wrong;
        if (iface.HDIsFileReadonly(P(u"\\. Personal_Root\\doc.txt")) != 0) ++wrong;
        InitFileAdvanceInfoWithParent(rec.get());
        if (iface.HDGetHvoFileAdvancedAttributes(P(u"\\. Group_Root\\Team\\plan.txt"), *rec) != 1 ||
            rec->item.value7 != 1)
          ++wrong;
        queries += 4;
      }
    });
  for (auto& a : agents) a.join();
  stop = true;
  sync.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(writes.load(), 500);
  EXPECT_GT(queries.load(), 0);
}

// The provider's threads asking while the controller replaces the active
// manager under the writer lock: a query keeps the manager it found for its
// whole run (a freed one would be read otherwise; the sanitizer runs see
// that), and each answer is the one of a whole manager.
TEST(ItemQueriesManagerReplaced, QueriesKeepTheManagerTheyFound) {
  CHVOSyncDLLInterface iface;
  auto makeManager = [] {
    auto m = std::make_unique<CHVOSyncMgr>();
    m->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    std::u16string(kRoot).copy(m->m_szLocalRootPath, 7);
    m->m_bMonitoring = 1;
    CMergeDir* personal = m->m_pMergeRoot->AddSubDir(u". Personal_Root", 0, kServer, u"root");
    personal->AddSubFile(u"bad.bin", 1, 0, kServer, u"kb", kItemFlagMalware);
    return m;
  };
  std::unique_ptr<CHVOSyncMgr> active = makeManager();
  iface.Controller().ExchangeActiveSyncMgrForTesting(active.get());
  std::atomic<bool> stop{false};
  std::atomic<long> found{0}, odd{0}, replaced{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t)
    callers.emplace_back([&] {
      const std::u16string bad = std::u16string(kRoot) + u"\\. Personal_Root\\bad.bin";
      while (!stop.load()) {
        const int r = iface.HDIsMailware(bad);
        if (r == 1) ++found;
        if (r != 0 && r != 1) ++odd;
        iface.HDIsLimitRenameOrMove(bad, bad + u"2", false);
      }
    });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000) ||
         (found.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))) {
    std::unique_ptr<CHVOSyncMgr> next = makeManager();
    CHVOSyncMgrAutoLocker lock = iface.LockWriter();
    if (!lock) continue;
    iface.Controller().ExchangeActiveSyncMgrForTesting(next.get());
    active = std::move(next);  // the one before goes while the writer lock is held
    ++replaced;
  }
  stop = true;
  for (auto& c : callers) c.join();
  iface.Controller().ExchangeActiveSyncMgrForTesting(nullptr);
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_GT(replaced.load(), 0);
}

}  // namespace
