// A download over a local file that holds a change the engine has not seen
// (written after its row, or a new file of the server file's name) keeps
// that change as a backup copy beside it before the server's version comes
// down; a file unchanged since its row, or the very file an answered
// conflict looked at, is replaced without one; a backup that cannot be made
// leaves the file untouched and the download failed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "actions_support.h"
#include "plat/fault_testing.h"
#include "plat/time.h"
#include "plat/utf.h"

// Stands in for one export of the provider library in the process's binding.
class HybridModuleTestAccess {
 public:
  static void* Bound(HybridModule::Export which) { return HybridModule::Instance().Bind(which); }
  static void Set(HybridModule::Export which, void* fn) { HybridModule::Instance().m_slots[which].store(fn); }
};

namespace {

using namespace acttest;
namespace fs = std::filesystem;

std::u16string LocalOf(CMergeBase* item) { return item->GetLocalPath(); }

// The file's size and its last-write time as the tree keeps it.
std::pair<int64_t, int64_t> DiskStamp(const std::u16string& local) {
  plat::FileAttributeData data{};
  EXPECT_TRUE(plat::GetFileAttributesEx(ToShortPathName(local), &data));
  plat::FileTime stamp = data.last_write_time.value();
  plat::FileTimeToLocalFileTime(data.last_write_time.value(), &stamp);
  return {static_cast<int64_t>(data.size()), static_cast<int64_t>(stamp)};
}

// The copies of the item's file in its folder (names that end in its
// name), as name -> bytes.
std::map<std::string, std::string> OthersIn(const std::u16string& folder, const std::string& own) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(synctest::Host(folder)))
    if (const std::string n = entry.path().filename().string();
        n != own && n.size() > own.size() && n.compare(n.size() - own.size(), own.size(), own) == 0)
      out[entry.path().filename().string()] = synctest::Slurp(folder + u"\\" + plat::Utf8To16(entry.path().filename().string()));
  return out;
}

TEST_F(ActionsTest, ADownloadKeepsALocalChangeItHasNotSeen) {
  enum class Book { kDisk, kOlder, kNone };  // what the row and the decision's local side hold
  struct Case {
    const char* name;
    Book row;
    Book decision;
    bool backup;
  } cases[] = {
      {"unchanged since its row", Book::kDisk, Book::kDisk, false},
      {"written after its row, unseen", Book::kOlder, Book::kOlder, true},
      {"a new local file of the server file's name", Book::kNone, Book::kNone, true},
      {"the file an answered conflict looked at", Book::kOlder, Book::kDisk, false},
      {"the decision saw it gone", Book::kOlder, Book::kNone, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string name = u"f" + plat::Utf8To16(std::to_string(n++)) + u".txt";
    const std::string own = plat::Utf16To8(name);
    CMergeFile* f = Scheduled(docs, name, SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
    const std::u16string local = LocalOf(f);
    synctest::Put(local, "the user's edit");
    const auto [size, stamp] = DiskStamp(local);
    const auto book = [&](Book b, int32_t source) {
      if (b == Book::kDisk) f->SetSourceTimes(size, stamp, source);
      if (b == Book::kOlder) f->SetSourceTimes(size, stamp - 3600 * 10'000'000LL, source);
    };
    book(c.row, kLog);
    book(c.decision, kLocal);
    ASSERT_TRUE(HybridModule::Instance().IsOfflineAvailability(local));

    EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
    EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
    EXPECT_EQ(DiskStamp(local).first, 20) << "the server's version is in place";
    const auto others = OthersIn(Docs(), own);
    if (c.backup) {
      EXPECT_EQ(others.size(), 1u);
      if (!others.empty()) {
        EXPECT_EQ(others.begin()->second, "the user's edit");
      }
    } else {
      EXPECT_TRUE(others.empty());
    }
    for (const auto& [other, bytes] : others) fs::remove(synctest::Host(Docs()) / other);
  }
}

// The engine's own placeholder, without its data on disk, whose size and
// time the tree never booked (a download that failed after the placeholder
// took them): nothing of the user's is in it, and no backup copy is made of
// it. Written by a program (here its file replaced, as editors save), it
// is the user's again.
TEST_F(ActionsTest, TheEnginesOwnPlaceholderIsReplacedWithoutABackup) {
  CMergeFile* f = Scheduled(docs, u"own.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  ASSERT_TRUE(IsPlaceholder(local, true));
  // As a failed download leaves them: the rows an hour older than the file.
  f->SetSourceTimes(7, kT - 3600 * 10'000'000LL, kLog);
  f->SetSourceTimes(7, kT - 3600 * 10'000'000LL, kLocal);
  f->SetSourceTimes(30, kT + 90'000'000, kServer);
  Schedule(f, SCHEDULE_DOWNLOAD);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(DiskStamp(local).first, 30);
  EXPECT_TRUE(OthersIn(Docs(), "own.txt").empty());

  // Out of sync with no byte on disk (a program changed its time only):
  // nothing of the user's in it either.
  const plat::FileTime touched = plat::NowFileTime();
  ASSERT_TRUE(plat::SetFileTimes(local, nullptr, nullptr, &touched));
  ASSERT_TRUE(HybridModule::Instance().IsPlaceholderInNotSync(local, true));
  f->SetSourceTimes(35, kT + 100'000'000, kServer);
  Schedule(f, SCHEDULE_DOWNLOAD);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(DiskStamp(local).first, 35);
  EXPECT_TRUE(OthersIn(Docs(), "own.txt").empty());

  // A program's save puts the user's bytes there: they are kept.
  synctest::Put(local + u".~save", "the user's edit");
  fs::rename(synctest::Host(local + u".~save"), synctest::Host(local));
  f->SetSourceTimes(40, kT + 120'000'000, kServer);
  Schedule(f, SCHEDULE_DOWNLOAD);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  const auto others = OthersIn(Docs(), "own.txt");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others.begin()->second, "the user's edit");
}

// A synced file whose server copy another client deleted (or moved away)
// is deleted here only as the tree last saw it: written since, the user's
// edit wins, and the file goes up again as a new one.
TEST_F(ActionsTest, ALocalDeleteNeverTakesAnEditItHasNotSeen) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "written after the decision" : "as the tree saw it");
    const std::u16string name = edited ? u"edited.txt" : u"seen.txt";
    CMergeFile* f = Scheduled(docs, name, SCHEDULE_DEL_LOCAL, true, false);
    f->SetLogIconState(0);
    const std::u16string local = LocalOf(f);
    synctest::Put(local, "synced");
    const auto [size, stamp] = DiskStamp(local);
    f->SetSourceTimes(size, stamp, kLog);
    f->SetSourceTimes(size, stamp, kLocal);
    if (edited) synctest::Put(local, "the user's edit");
    const SYNC_RES got = mgr->SyncFile(f, 3);
    if (!edited) {
      EXPECT_EQ(got, SYNC_RES_SUCCESS);
      EXPECT_FALSE(synctest::Exists(local));
      continue;
    }
    EXPECT_EQ(synctest::Slurp(local), "the user's edit");
    ASSERT_EQ(docs->FindChild(name), f);
    EXPECT_FALSE(f->ExistsIn(kLog));
    EXPECT_EQ(f->GetSize(kLocal), 15);
    EXPECT_TRUE(mgr->m_transFileList.Contains(f->GetRelativePath())) << "handed to the upload";
    for (const auto& item : plat::ListRecycleBin()) EXPECT_NE(item.original_path, local);
  }
}

// A synced folder whose server copy another client moved away (or deleted)
// goes here only as the tree saw it when that was decided: what the user
// wrote in it since, before the watcher told, keeps it, whole.
TEST_F(ActionsTest, ALocalFolderDeleteNeverTakesWhatWasWrittenInItSince) {
  struct Case {
    const char* name;
    const char* written;  // the path below the folder written after the decision ("" for none)
    bool kept;
  } cases[] = {
      {"as the tree saw it", "", false},
      {"a file new since", "new.txt", true},
      {"a folder new since, with a file", "sub\\n.dat", true},
      {"its synced file written since", "in.txt", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string name = u"Gone" + plat::Utf8To16(std::to_string(n++));
    CMergeDir* d = ScheduledDir(docs, name, SCHEDULE_DEL_LOCAL, true, false);
    d->SetLogIconState(0);
    SyncedFile(d, u"in.txt", "synced");
    const std::u16string local = LocalOf(d);
    const std::u16string written = local + u"\\" + plat::Utf8To16(c.written);
    if (*c.written) synctest::Put(written, "the user's new work");

    EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_SUCCESS);
    if (!c.kept) {
      EXPECT_FALSE(synctest::Exists(local));
      EXPECT_EQ(docs->FindChild(name), nullptr);
      continue;
    }
    EXPECT_EQ(synctest::Slurp(written), "the user's new work");
    EXPECT_TRUE(synctest::Exists(local + u"\\in.txt"));
    ASSERT_EQ(docs->FindChild(name), d);
    EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SUCCESS);
    // A local folder the server lacks now: read again as an addition, so it
    // and what it holds go up.
    EXPECT_FALSE(d->ExistsIn(CMergeBase::kSourceLog));
    EXPECT_TRUE(d->GetServerResourceKey().empty());
    EXPECT_TRUE(mgr->m_pJobQueue->HasQueuedAdd(d->GetRelativePath()));
    for (const auto& item : plat::ListRecycleBin()) EXPECT_NE(item.original_path.rfind(local, 0), 0u) << "nothing of it in the Trash";
  }
}

TEST_F(ActionsTest, ALocalChangeThatCannotBeBackedUpIsNeverReplaced) {
  CMergeFile* f = Scheduled(docs, u"keep.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  synctest::Put(local, "the user's edit");
  f->SetSourceTimes(3, kT, kLog);
  f->SetSourceTimes(3, kT, kLocal);
  const int fault = plat::AddFileFault({.path_contains = u"keep.txt", .operations = plat::fop::kCopy, .error = 112});
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_FAIL_MOVE);
  plat::RemoveFileFault(fault);
  EXPECT_EQ(synctest::Slurp(local), "the user's edit");
  EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"\\. personal_root\\docs\\keep.txt"}));
  EXPECT_TRUE(OthersIn(Docs(), "keep.txt").empty());
}

// A save that lands while the download keeps the file's change as a backup
// (after the engine read the version it copies): the download waits, and
// the file keeps that save, whole, for its own turn.
TEST_F(ActionsTest, ASaveDuringTheBackupKeepsTheFileFromTheDownload) {
  CMergeFile* f = Scheduled(docs, u"late.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  synctest::Put(local, "the user's edit");
  f->SetSourceTimes(3, kT, kLog);
  f->SetSourceTimes(3, kT, kLocal);
  // The copy waits 300 ms; the user saves again meanwhile.
  const int fault =
      plat::AddFileFault({.path_contains = u"late.txt", .operations = plat::fop::kCopy, .error = 0, .delay_ms = 300});
  std::thread saver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    synctest::Put(local, "the user's later save, longer");
  });
  const SYNC_RES result = mgr->SyncFile(f, 3);
  saver.join();
  plat::RemoveFileFault(fault);
  EXPECT_EQ(result, SYNC_RES_FAIL_MOVE);
  EXPECT_EQ(synctest::Slurp(local), "the user's later save, longer");
  EXPECT_TRUE(HybridModule::Instance().IsPlaceholderInNotSync(local, true) || !IsPlaceholder(local, true));
}

// A save that lands while the engine hands the file it read over for its
// replacement (between its read and the in-sync mark, while it asks the
// placeholder layer): the file is not handed over, and it is left not in
// sync (marked, the save would pass for the provider's version, which the
// replacement drops).
TEST_F(ActionsTest, ASaveWhileTheFileIsHandedOverKeepsItFromTheReplacement) {
  CMergeFile* f = Scheduled(docs, u"hand.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  ASSERT_TRUE(IsPlaceholder(local, true));
  // Out of sync with no byte on disk (a program changed its time).
  const plat::FileTime touched = plat::NowFileTime();
  ASSERT_TRUE(plat::SetFileTimes(local, nullptr, nullptr, &touched));
  ASSERT_TRUE(HybridModule::Instance().IsPlaceholderInNotSync(local, true));
  const auto [size, stamp] = DiskStamp(local);
  // The layer's opens of the file wait 300 ms; another program saves
  // meanwhile.
  const int fault =
      plat::AddFileFault({.path_contains = u"hand.txt", .operations = plat::fop::kOpen, .error = 0, .delay_ms = 300});
  std::thread saver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(synctest::Host(local), std::ios::binary | std::ios::trunc) << "the user's save";
  });
  const bool handed = mgr->ReleaseLocalForReplacement(local, size, stamp);
  saver.join();
  plat::RemoveFileFault(fault);
  EXPECT_FALSE(handed);
  EXPECT_TRUE(HybridModule::Instance().IsPlaceholderInNotSync(local, true));
  EXPECT_EQ(synctest::Slurp(local), "the user's save");
}

// The availability look of the provider, with another program's save in
// place landing while it looks at the file: the look reads the file
// half-written (emptied, then its new size), as holding no data.
struct SaveDuringTheLook {
  using Look = bool (*)(const char16_t*);
  static inline Look real = nullptr;
  static inline std::u16string path;
  static inline std::string save;
  static inline int looks = 0;
  static bool Answer(const char16_t* p) {
    if (path != p || looks++ > 0) return real(p);
    std::ofstream(synctest::Host(path), std::ios::binary | std::ios::trunc) << save;
    return false;
  }
};

// A save in place just before the download of another client's version of
// a synced file (its data on disk): the first look at the file reads it as
// holding no data. The save is kept as a backup copy, and the download
// takes its road from the file it handed over: the file gets the server's
// version whole, never the save cut to the server's size and booked as it.
TEST_F(ActionsTest, ASaveReadAsHoldingNoDataIsNotTakenForTheServersVersion) {
  CMergeFile* f = Scheduled(docs, u"road.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  ASSERT_TRUE(IsPlaceholder(local, true));
  // The synced version, its bytes on disk.
  std::ofstream(synctest::Host(local), std::ios::binary | std::ios::trunc) << "the synced version, 30 bytes..";
  const auto [size, stamp] = DiskStamp(local);
  f->SetSourceTimes(size, stamp, kLog);
  f->SetSourceTimes(size, stamp, kLocal);
  // Another client's version, and the user's save as its download begins.
  f->SetSourceTimes(25, kT + 90'000'000, kServer);
  Schedule(f, SCHEDULE_DOWNLOAD);
  const std::string mine = "the user's save " + std::string(200, 'm');
  SaveDuringTheLook::real =
      reinterpret_cast<SaveDuringTheLook::Look>(HybridModuleTestAccess::Bound(HybridModule::kIsOfflineAvailability));
  ASSERT_NE(SaveDuringTheLook::real, nullptr);
  SaveDuringTheLook::path = local;
  SaveDuringTheLook::save = mine;
  SaveDuringTheLook::looks = 0;
  HybridModuleTestAccess::Set(HybridModule::kIsOfflineAvailability, reinterpret_cast<void*>(&SaveDuringTheLook::Answer));
  const SYNC_RES result = mgr->SyncFile(f, 3);
  HybridModuleTestAccess::Set(HybridModule::kIsOfflineAvailability, reinterpret_cast<void*>(SaveDuringTheLook::real));
  ASSERT_GE(SaveDuringTheLook::looks, 1) << "the save landed";
  EXPECT_EQ(result, SYNC_RES_SUCCESS);
  const auto others = OthersIn(Docs(), "road.txt");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others.begin()->second, mine);
  // The file holds no byte of the save: its data is the server's to come
  // (read beside the layer, which would fetch it).
  EXPECT_EQ(DiskStamp(local).first, 25);
  std::ifstream in(synctest::Host(local), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(bytes, mine.substr(0, 25)) << "the save, cut to the server's size, passes for the server's version";
}

}  // namespace

namespace {

// The provider's conversion of a plain file into a placeholder, with
// another program's save renamed over the file just before it (a new file
// at the name since the download handed the old one over).
struct SaveBeforeTheConversion {
  using Convert = void (*)(const char16_t*, const FILE_EXTRA_INFO*, bool, int32_t);
  static inline Convert real = nullptr;
  static inline std::u16string path;
  static inline std::string save;
  static inline int saves = 0;
  static void Answer(const char16_t* p, const FILE_EXTRA_INFO* info, bool isFile, int32_t pinMode) {
    if (path == p && saves++ == 0) {
      synctest::Put(path + u".~save", save);
      fs::rename(synctest::Host(path + u".~save"), synctest::Host(path));
    }
    real(p, info, isFile, pinMode);
  }
};

// A synced plain file (not yet a placeholder) handed over to the download
// of another client's version, and the user's save renamed over it before
// the file is made a placeholder for that version: the conversion marks
// what it finds in sync, and the restart of its hydration would drop it.
// The save is not that file: it stays whole at its name and the download
// waits (the save's own event then takes it up).
TEST_F(ActionsTest, ASaveRenamedOverTheFileHandedOverIsNeverMadeTheServersVersion) {
  CMergeFile* f = Scheduled(docs, u"conv.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  synctest::Put(local, "the synced version");
  ASSERT_FALSE(IsPlaceholder(local, true));
  const auto [size, stamp] = DiskStamp(local);
  f->SetSourceTimes(size, stamp, kLog);
  f->SetSourceTimes(size, stamp, kLocal);
  ASSERT_TRUE(HybridModule::Instance().IsOfflineAvailability(local));
  const std::string mine = "the user's save, renamed over it " + std::string(100, 'm');
  SaveBeforeTheConversion::real = reinterpret_cast<SaveBeforeTheConversion::Convert>(
      HybridModuleTestAccess::Bound(HybridModule::kConvertToPlaceholder));
  ASSERT_NE(SaveBeforeTheConversion::real, nullptr);
  SaveBeforeTheConversion::path = local;
  SaveBeforeTheConversion::save = mine;
  SaveBeforeTheConversion::saves = 0;
  HybridModuleTestAccess::Set(HybridModule::kConvertToPlaceholder,
                              reinterpret_cast<void*>(&SaveBeforeTheConversion::Answer));
  const SYNC_RES result = mgr->SyncFile(f, 3);
  HybridModuleTestAccess::Set(HybridModule::kConvertToPlaceholder,
                              reinterpret_cast<void*>(SaveBeforeTheConversion::real));
  ASSERT_EQ(SaveBeforeTheConversion::saves, 1) << "the save landed";
  EXPECT_NE(result, SYNC_RES_SUCCESS) << "the server's version took the save's place";
  EXPECT_EQ(DiskStamp(local).first, static_cast<int64_t>(mine.size()));
  std::ifstream in(synctest::Host(local), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, mine);
  if (IsPlaceholder(local, true)) {
    EXPECT_TRUE(HybridModule::Instance().IsPlaceholderInNotSync(local, true)) << "the save is marked as the server's";
  }
}

}  // namespace

namespace {

// The provider's update of a placeholder for another client's version, with
// a fetch of the version before ending just before it (its bytes on disk,
// in sync): the update keeps what the file holds.
struct FetchBeforeTheUpdate {
  using Update = bool (*)(const char16_t*, const FILE_EXTRA_INFO*, const plat::FileTime*, const plat::FileTime*,
                          int64_t, int32_t*);
  static inline Update real = nullptr;
  static inline std::u16string path;
  static inline std::string before;
  static inline int updates = 0;
  static bool Answer(const char16_t* p, const FILE_EXTRA_INFO* info, const plat::FileTime* written,
                     const plat::FileTime* created, int64_t size, int32_t* hr) {
    if (path == p && updates++ == 0) {
      synctest::Put(path, before);
      HybridModule::Instance().SetItemInSync(path, true, 1);
    }
    return real(p, info, written, created, size, hr);
  }
};

// A placeholder without data handed over to the download of another
// client's version, and a fetch of the version before that ends between the
// download's look and its update: the old bytes never stand as the new
// version (cut or padded to its size and marked in sync); they go, and the
// new version is fetched whole.
TEST_F(ActionsTest, AnOlderVersionFetchedJustBeforeTheUpdateDoesNotPassForTheNewOne) {
  CMergeFile* f = Scheduled(docs, u"late.txt", SCHEDULE_DOWNLOAD, false, true, 20, kT + 50'000'000);
  const std::u16string local = LocalOf(f);
  ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  ASSERT_TRUE(IsPlaceholder(local, true));
  ASSERT_FALSE(HybridModule::Instance().IsOfflineAvailability(local));
  const auto [size, stamp] = DiskStamp(local);
  f->SetSourceTimes(size, stamp, kLog);
  f->SetSourceTimes(size, stamp, kLocal);
  // Another client's version, larger.
  f->SetSourceTimes(60, kT + 90'000'000, kServer);
  Schedule(f, SCHEDULE_DOWNLOAD);
  FetchBeforeTheUpdate::real =
      reinterpret_cast<FetchBeforeTheUpdate::Update>(HybridModuleTestAccess::Bound(HybridModule::kUpdatePlaceholder));
  ASSERT_NE(FetchBeforeTheUpdate::real, nullptr);
  FetchBeforeTheUpdate::path = local;
  FetchBeforeTheUpdate::before = "the version before, 20";
  FetchBeforeTheUpdate::before.resize(20, '.');
  FetchBeforeTheUpdate::updates = 0;
  HybridModuleTestAccess::Set(HybridModule::kUpdatePlaceholder, reinterpret_cast<void*>(&FetchBeforeTheUpdate::Answer));
  const SYNC_RES result = mgr->SyncFile(f, 3);
  HybridModuleTestAccess::Set(HybridModule::kUpdatePlaceholder, reinterpret_cast<void*>(FetchBeforeTheUpdate::real));
  ASSERT_EQ(FetchBeforeTheUpdate::updates, 1) << "the fetch landed";
  EXPECT_EQ(result, SYNC_RES_SUCCESS);
  EXPECT_EQ(DiskStamp(local).first, 60);
  // Read beside the layer (which would fetch what is missing): no byte of
  // the version before is left.
  std::ifstream in(synctest::Host(local), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("the version before"), std::string::npos) << "the older bytes stand as the new version";
}

}  // namespace
