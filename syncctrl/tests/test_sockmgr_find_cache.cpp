// The server listing cache and the server find iterator against the drive
// service stand-in: the sync folder's synthetic roots, one-folder listings,
// whole-tree fills in batches, refused roots kept visible, the fill codes,
// the selection filter, the find patterns and the failures through the
// thread's last error. The configuration lives in a real sync database.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "FindCache.h"
#include "HttpRespParser.h"
#include "JsonGetters.h"
#include "RequestConvert.h"
#include "VeskLogger.h"
#include "FindFile.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "plat/errors.h"
#include "sockmgr_fixture.h"

using namespace socktest;
using ctltest::Fault;

namespace {

// The cache with its fill helpers reachable.
struct OpenCache : CHVOFindCache {
  using CHVOFindCache::CHVOFindCache;
  using CHVOFindCache::_AppendRecord;
  using CHVOFindCache::_NewListing;
  using CHVOFindCache::_RemoveFolder;
};

// Copies the names in listing order, so comparisons against it also check the order of the
// records. A null listing gives an empty vector, which differs from an existing but empty folder:
// that one still yields "." and "..", two names.
std::vector<std::u16string> Names(const FindListing* l) {
  std::vector<std::u16string> out;
  if (l)
    for (auto& r : *l) out.push_back(r.findData.file_name);
  return out;
}

// The comparison is exact and case-sensitive, so "n.txt" and "N.txt" are different records here.
// The result points into the listing itself and is null both when there is no listing and when the
// name is absent; it must not be used after the cache has dropped that listing.
const SERVER_FIND_DATA* Record(const FindListing* l, std::u16string_view name) {
  if (l)
    for (auto& r : *l)
      if (name == r.findData.file_name) return &r;
  return nullptr;
}

// Hands out a different number on each call, starting at 1001. The iterator tests use it as owner
// key, and since HVOGetFindCache looks a cache up by owner, a new number means a cache that no
// earlier test has filled.
uint64_t NextOwner() {
  static std::atomic<uint64_t> n{1000};
  return ++n;
}

// Common ground for the cache and iterator tests: a seeded drive service, a socket manager logged
// in as kim, and a sync database attached to the process-wide configuration. Because that
// configuration outlives each test, both SetUp and TearDown empty it.
class FindCacheTest : public SockMgrTest {
 protected:
  void SetUp() override {
    SockMgrTest::SetUp();
    // The names in Docs come in pairs that a regular expression would confuse: "a+b.txt" read as
    // one also matches "ab.txt", "(1).txt" matches "1.txt" and "[x].txt" matches "x.txt". The two
    // locked files differ only in who holds the lock, kim being the user who is logged in.
    auto more = server->Seed(R"({
      "accounts": [
        {"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
         "tree": [{"name": "Shared", "children": [{"name": "x.txt", "content": "x"}]}]},
        {"userId": "kim", "tree": [
          {"name": "Docs", "children": [
            {"name": "l.txt", "content": "l", "isLocked": true, "lockUser": "lee"},
            {"name": "m.txt", "content": "m", "isLocked": true, "lockUser": "kim"},
            {"name": "u.txt", "content": "u", "isUploaded": false},
            {"name": "a+b.txt", "content": "1"}, {"name": "ab.txt", "content": "1"},
            {"name": "(1).txt", "content": "1"}, {"name": "1.txt", "content": "1"},
            {"name": "[x].txt", "content": "1"}, {"name": "x.txt", "content": "1"},
            {"name": "Sub", "children": [{"name": "s.txt", "content": "s"}]}]},
          {"name": "Other", "children": [{"name": "o.txt", "content": "o"}]}]}],
      "drives": [{"kind": "public", "name": "Company", "location": 31,
                  "members": [{"userId": "kim", "ownership": "R"}], "tree": [{"name": "p.txt", "content": "p"}]},
                 {"kind": "group", "name": "Crew", "collaboDriveId": "@1002", "type": "GROUP", "location": 21,
                  "members": [{"userId": "kim", "role": "MANAGER"}], "tree": [{"name": "c.txt", "content": "c"}]}],
      "shares": [{"owner": "lee", "path": "/Shared", "shareNo": 501,
                  "members": [{"userId": "kim", "ownership": "R"}]}]})");
    ASSERT_TRUE(more) << server->LastError();
    mgr = std::make_shared<CSockMgr>(nullptr, 0);
    ASSERT_EQ(mgr->Initialize(&login, 0, nullptr), 1);
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    // Entries left from another test would pass the selection filter and add roots, so the lists
    // are emptied before this test's database is attached.
    config().ClearLists();
    config().SetSyncLogInfo(&db);
    // Drops the requests made while the manager was initialised, so that Seen() and Requests()
    // count only what the test itself causes.
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    // The configuration holds a pointer to the fixture's own database member, so it has to let go
    // of it before the fixture is destroyed.
    config().SetSyncLogInfo(nullptr);
    config().ClearLists();
    mgr->CancelAll();
    mgr->CloseWebdav();
    SockMgrTest::TearDown();
  }
  static CSyncConfigManager& config() { return CSyncConfigManager::Instance(); }
  void Select(const std::u16string& local, const std::u16string& serverPath, const std::u16string& key) {
    // The row goes into the database first and the reload then brings it into the configuration
    // held in memory; without the reload the cache would not see the selection. A failed assertion
    // here leaves only this helper, and the calling test carries on.
    ASSERT_EQ(db.AddLocalSyncConfig(local.c_str(), serverPath.c_str(), key.c_str(), 1), 0);
    config().ReloadSyncConfig();
  }
  int Requests(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }
  // The key of a path of kim's drive.
  std::u16string K(const std::string& path) {
    // An unknown path gives an empty key instead of a failure. A test that needs the key of
    // something it is about to delete must therefore fetch it before the deletion.
    auto key = server->KeyOf("kim", path);
    return key ? Utf8ToWide(*key) : std::u16string();
  }
  std::shared_ptr<CSockMgr> mgr;
  CSyncLogInfo db;
};

TEST_F(FindCacheTest, TheSyncFolderItselfGivesItsConfiguredRoots) {
  Select(u"\\. Personal_Root\\Docs", u"/. Personal_Root/Docs", WKey("kim:/Docs"));
  Select(u"\\. Group_Root\\Team", u"/. Group_Root/Team", u"team");
  Select(u"\\. Public_Root\\Company", u"/. Public_Root/Company", u"company");
  CHVOFindCache cache(mgr);
  const FindListing* top = nullptr;
  ASSERT_EQ(cache.GetList(u"", u"top", false, &top), 0);
  // The roots come in a fixed order, not in the order they were selected: Group was selected
  // before Public but is listed after it. The shared root is missing because nothing below it was
  // selected.
  EXPECT_EQ(Names(top), (std::vector<std::u16string>{u".", u"..", u". Personal_Root", u". Public_Root",
                                                     u". Group_Root"}));
  EXPECT_EQ(Record(top, u". Personal_Root")->extraInfo.folderShareBits, 64u);
  EXPECT_EQ(Record(top, u". Public_Root")->extraInfo.folderShareBits, 128u);
  EXPECT_EQ(Record(top, u". Group_Root")->extraInfo.folderShareBits, 256u);
  EXPECT_EQ(Record(top, u". Group_Root")->resourceKey, u"grouproot");
  EXPECT_EQ(Record(top, u". Group_Root")->findData.attributes, 0x10u);
  EXPECT_NE(Record(top, u". Group_Root")->findData.last_write_time.value(), 0u);

  // Built: the personal root's listing is the two-record one, no server call.
  const FindListing* personal = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root", u"root", false, &personal), 0);
  EXPECT_EQ(Names(personal), (std::vector<std::u16string>{u".", u".."}));
  const FindListing* shared = nullptr;
  // A lookup that finds nothing in a built cache still returns 0 and still takes a hold; only the
  // listing pointer tells the caller that there is none.
  ASSERT_EQ(cache.GetList(u"\\. Shared_folder", u"sharedroot", false, &shared), 0);
  EXPECT_EQ(shared, nullptr);  // not configured: no listing
  EXPECT_TRUE(Seen().empty());
  // One hold for each of the three successful calls, the one that gave no listing included.
  EXPECT_EQ(cache.HoldCount(), 3);

  // After the last release the server is asked again.
  for (int i = 0; i < 3; ++i) cache.ReleaseHold();
  cache.ReleaseHold();  // one too many: no effect
  EXPECT_EQ(cache.HoldCount(), 0);
  EXPECT_FALSE(cache.IsBuilt());
  const FindListing* docs = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Docs", WKey("kim:/Docs"), false, &docs), 0);
  // Either of the two routes may serve a one-folder listing, so their counts are added. The
  // requests prove that dropping the last hold emptied the cache: the same cache answered from
  // memory a moment ago.
  EXPECT_GT(Requests("resourceListRequest") + Requests("cmdGetList"), 0) << Served().size();
  EXPECT_NE(Record(docs, u"Sub"), nullptr);
  cache.ReleaseHold();
}

TEST_F(FindCacheTest, OneFolderListingLocksUploadsAndSubFolders) {
  CHVOFindCache cache(mgr);
  const FindListing* docs = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Docs", WKey("kim:/Docs"), false, &docs), 0);
  ASSERT_NE(docs, nullptr);
  auto names = Names(docs);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], u".");
  EXPECT_EQ(names[1], u"..");
  EXPECT_EQ(Record(docs, u"u.txt"), nullptr);  // upload not complete
  const SERVER_FIND_DATA* byLee = Record(docs, u"l.txt");
  const SERVER_FIND_DATA* byKim = Record(docs, u"m.txt");
  ASSERT_TRUE(byLee && byKim);
  EXPECT_EQ(byLee->LockUser(), u"lee");
  // Bit 0x1 is the read-only attribute. A lock held by someone else makes the file read-only and
  // lowers its rights to 1, while kim's own lock on m.txt does neither, though both records name
  // their lock holder.
  EXPECT_TRUE(byLee->findData.attributes & 0x1);
  EXPECT_EQ(byLee->extraInfo.rights, 1u);
  EXPECT_EQ(byKim->LockUser(), u"kim");
  EXPECT_FALSE(byKim->findData.attributes & 0x1);
  EXPECT_NE(byKim->extraInfo.rights, 1u);
  const SERVER_FIND_DATA* sub = Record(docs, u"Sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->findData.attributes, 0x10u);
  // The sub-folder got a listing of its own (". " and ".." only: not listed yet).
  const FindListing* subListing = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Docs\\Sub", K("/Docs/Sub"), false, &subListing), 0);
  EXPECT_EQ(Names(subListing).size(), 2u);
  // Two calls succeeded, so two holds are given back, the one for the sub-folder's listing
  // included.
  cache.ReleaseHold();
  cache.ReleaseHold();
}

TEST_F(FindCacheTest, FillFailuresGiveInvalidDataOrCancelledAndTakeNoHold) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int32_t expected;
  };
  // All cases share one manager, so the two that shut it down stand last; a case added after them
  // would meet a manager that is already closed. The last one expects its own code, which lets a
  // caller tell a cancelled fill from a failed one.
  std::vector<Case> cases = {
      {"server error",
       [&] {
         Fault f;
         f.route = "resourceListRequest";
         f.status = 500;
         f.errorForm = "description";
         f.errorCode = "INTERNAL_ERROR";
         f.errorText = "down";
         ASSERT_TRUE(server->SetFault(f));
       },
       kFindInvalidData},
      {"empty personal key", [] {}, kFindInvalidData},
      {"sessions closed", [&] { mgr->CloseWebdav(); }, kFindInvalidData},
      {"manager closing", [&] { mgr->CancelAll(); }, kFindCancelled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->ClearFaults());
    c.arrange();
    CHVOFindCache cache(mgr);
    // The pointer starts out as a non-null value that is never dereferenced. Had it started as
    // null, the check below could not show that a failing GetList clears it.
    const FindListing* l = reinterpret_cast<const FindListing*>(&cache);
    // The empty key is picked by comparing the case's name, so renaming that case would silently
    // make it run with the valid key.
    std::u16string key = std::string(c.name) == "empty personal key" ? u"" : WKey("kim:/Docs");
    EXPECT_EQ(cache.GetList(u"\\. Personal_Root\\Docs", key, false, &l), c.expected);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(cache.HoldCount(), 0);
    EXPECT_FALSE(cache.IsBuilt());
  }
}

// A whole-tree fill that fails part-way keeps nothing of what it filled: the
// next fill lists the folder as the server has it then, without names the
// failed one had put in.
TEST_F(FindCacheTest, AFailedTreeFillLeavesNoStaleNames) {
  // The two routes fail the fill at different stages. When the file list fails, the folder list
  // has already been answered, so folder names may be in the cache by then; when the folder list
  // fails, nothing has arrived yet.
  for (const char* route : {"cmdGetAllFileList", "cmdGetAllFolder"}) {
    SCOPED_TRACE(route);
    // Seeded anew in each round, because the round deletes "Old" from the server.
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "Tree", "children": [{"name": "Old", "children": [{"name": "o.txt", "content": "o"}]},
                                      {"name": "t.txt", "content": "t"}]}]}]})"));
    CHVOFindCache cache(mgr);
    ASSERT_TRUE(server->ClearFaults());
    Fault f;
    f.route = route;
    // Only the first request on the route fails, so the second fill on the same cache reaches the
    // normal answer without the fault being cleared.
    f.count = 1;
    f.status = 500;
    f.errorForm = "description";
    f.errorCode = "INTERNAL_ERROR";
    ASSERT_TRUE(server->SetFault(f));
    const FindListing* tree = nullptr;
    EXPECT_NE(cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree), 0);
    EXPECT_EQ(tree, nullptr);
    // The folder goes from the server before the next fill.
    std::u16string oldKey = K("/Tree/Old");
    // Guards the final lookup: with an empty key it would find no listing whatever the cache still
    // held, and the test would prove nothing.
    ASSERT_FALSE(oldKey.empty());
    ASSERT_EQ(mgr->HVODeleteFile(u"\\Tree\\Old", oldKey, u"Old", 0, 0, 0, 0), 0);
    ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree), 0);
    EXPECT_EQ(Names(tree), (std::vector<std::u16string>{u".", u"..", u"t.txt"}));
    const FindListing* old = nullptr;
    // Looks in the cache built by the second fill, under the key of the deleted folder. A listing
    // here could only be left over from the failed fill. The lookup takes a hold as well, hence
    // two releases below; the failed fill took none.
    ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Tree\\Old", oldKey, false, &old), 0);
    EXPECT_EQ(old, nullptr) << "no listing of the folder that is gone";
    cache.ReleaseHold();
    cache.ReleaseHold();
  }
}

// A file entry of the legacy list replies, as the server would send it.
std::string FileEntry(const std::string& name, const std::string& key, const std::string& parent,
                      const std::string& size = "5", const std::string& created = "1700000000000",
                      const std::string& updated = "1700000000000") {
  // Size and dates are pasted in without quotes, so a caller can pass a number, a quoted text or
  // null and get exactly that JSON value. The update date also serves as the access date.
  std::string e = "{\"resourceNo\": 9, \"resourceName\": \"" + name + "\", \"parentResourceKey\": \"" + parent +
                  "\", \"isUploaded\": true, \"resourceSize\": " + size + ", \"createDate\": " + created +
                  ", \"updateDate\": " + updated + ", \"accessDate\": " + updated;
  // An empty key leaves the member out altogether, which is different from sending it as an empty
  // string.
  if (!key.empty()) e += ", \"resourceKey\": \"" + key + "\"";
  return e + "}";
}

// Wraps the entries in a successful reply, so that what a test observes comes from the entries and
// not from the reply's own status.
std::string FileListBody(const std::string& entries) {
  return "{\"code\": \"0\", \"message\": \"success\", \"result\": {\"fileList\": [" + entries + "]}}";
}

// Hostile entries in a whole-tree fill's file page: each is kept with its
// values held to their bounds (left out, it would read as deleted on the
// server) and named in one warning line; the good ones beside it stay as
// they are and the fill succeeds.
TEST_F(FindCacheTest, BadEntriesOfATreeFillAreHeldToTheirBoundsOneByOne) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Tree", "children": [{"name": "t.txt", "content": "t"}]}]}]})"));
  const std::string parent = plat::Utf16To8(K("/Tree"));
  const std::string ok = "1700000000000";
  // The expected times go through the same conversion as the cache's, with 0 and kMaxListingTimeMs
  // as the two ends that out-of-range dates are held to.
  FILETIME_VALUE okTime = 0, epoch = 0, last = 0;
  UnixMsToFileTime(1700000000000, &okTime);
  UnixMsToFileTime(0, &epoch);
  UnixMsToFileTime(kMaxListingTimeMs, &last);
  // Each row breaks one thing, except the two good ones and the last. A size of 2^62 is kept,
  // while -1 and 2^63 become 0. Dates below zero become the epoch, and those past the upper bound
  // become that bound: 253402300800000 is the first millisecond of the year 10000. Values that are
  // not numbers, such as "5" in quotes or null, give size 0 or the epoch.
  struct Case {
    const char* name;
    std::string key, size, created, updated;
    uint64_t wantSize;
    FILETIME_VALUE wantCreated, wantUpdated;
    bool warned;
  } cases[] = {
      {"good.txt", "k-good", "5", ok, ok, 5, okTime, okTime, false},
      {"largest.txt", "k-largest", "4611686018427387904", ok, ok, uint64_t{1} << 62, okTime, okTime, false},
      {"nokey.txt", "", "5", ok, ok, 5, okTime, okTime, true},
      {"neg.txt", "k-neg", "-1", ok, ok, 0, okTime, okTime, true},
      {"huge.txt", "k-huge", "9223372036854775808", ok, ok, 0, okTime, okTime, true},
      {"old.txt", "k-old", "5", "-86400000", "-1", 5, epoch, epoch, true},
      {"late.txt", "k-late", "5", ok, "253402300800000", 5, okTime, last, true},
      {"later.txt", "k-later", "5", "18446744073709551615", ok, 5, last, okTime, true},
      {"text.txt", "k-text", "\"5\"", "\"x\"", "null", 0, epoch, epoch, true},
  };
  std::string entries;
  for (auto& c : cases) entries += (entries.empty() ? "" : ",") + FileEntry(c.name, c.key, parent, c.size, c.created, c.updated);
  Fault f;
  f.route = "cmdGetAllFileList";
  // The made-up page is served once; a further request on the route gets the server's normal
  // answer.
  f.count = 1;
  f.body = FileListBody(entries);
  ASSERT_TRUE(server->SetFault(f));
  std::mutex lock;
  std::vector<std::string> warnings;
  HttpRespParser::SetReportSink([&](int severity, int, const std::u16string& text) {
    // Keeps the vector whole should the sink be called from more than one thread.
    std::lock_guard<std::mutex> g(lock);
    if (severity == kVeskWarning && text.find(u"GetMultiFileList entry") != std::u16string::npos)
      warnings.push_back(plat::Utf16To8(text));
  });
  CHVOFindCache cache(mgr);
  const FindListing* tree = nullptr;
  const int32_t filled = cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree);
  // The sink captures local variables by reference, so it is removed before the first assertion
  // that could leave the test; otherwise later reports would write into a dead stack frame.
  HttpRespParser::SetReportSink(nullptr);
  ASSERT_EQ(filled, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SERVER_FIND_DATA* r = Record(tree, Utf8ToWide(c.name));
    ASSERT_NE(r, nullptr);
    // For nokey.txt this expects an empty key: the record stays in the listing although the server
    // sent no key for it.
    EXPECT_EQ(plat::Utf16To8(r->resourceKey), c.key);
    // The size is stored in two 32-bit halves. For largest.txt the high half is 0x40000000 and the
    // low half 0, so mixing up the halves would show.
    EXPECT_EQ((static_cast<uint64_t>(r->findData.size_high) << 32) | r->findData.size_low, c.wantSize);
    EXPECT_EQ(r->findData.creation_time.value(), c.wantCreated);
    EXPECT_EQ(r->findData.last_write_time.value(), c.wantUpdated);
    // Finds a warning by looking for the file name anywhere in its text. The name of a new case
    // must therefore not be contained in another's, or a warning for one would count for both.
    const bool warned = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.find(std::string("/") + c.name) != std::string::npos || w.find(c.name) != std::string::npos;
    });
    EXPECT_EQ(warned, c.warned);
  }
  cache.ReleaseHold();
}

// Pages of a whole-tree list: one larger than asked is taken whole and the
// next asked for after it; a server that sends the same full page again and
// again ends the fill as a failure instead of being asked without end, and
// the next fill serves the tree as it is.
TEST_F(FindCacheTest, TreeListPagesLargerThanAskedOrRepeatingWithoutEnd) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Tree", "children": [{"name": "t.txt", "content": "t"}]}]}]})"));
  const std::string parent = plat::Utf16To8(K("/Tree"));
  std::string entries;
  // The names and keys are all distinct, so no entry can be lost as a duplicate and the count
  // below is exact.
  for (int i = 0; i < 3001; ++i) entries += (i ? "," : "") + FileEntry("p" + std::to_string(i) + ".txt", "pk" + std::to_string(i), parent);
  // The value is the fault's repeat count: 1 serves the large page once, -1 serves it for every
  // request until the faults are cleared.
  for (int count : {1, -1}) {
    SCOPED_TRACE(count == 1 ? "one page larger than asked" : "the same full page without end");
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->ClearRequests());
    Fault f;
    f.route = "cmdGetAllFileList";
    f.count = count;
    f.body = FileListBody(entries);
    ASSERT_TRUE(server->SetFault(f));
    CHVOFindCache cache(mgr);
    const FindListing* tree = nullptr;
    const int32_t filled = cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree);
    std::vector<std::string> starts;
    for (auto& r : Seen())
      if (r.route == "cmdGetAllFileList") starts.push_back(r.QueryValue("startNum").value_or("?"));
    if (count == 1) {
      ASSERT_EQ(filled, 0);
      // The second request starts at the number of entries received, 3001, and not at the number
      // asked for; otherwise the surplus entries would be fetched twice.
      EXPECT_EQ(starts, (std::vector<std::string>{"0", "3001"}));
      EXPECT_EQ(Names(tree).size(), 3003u);  // ".", ".." and every entry of the page, once
      cache.ReleaseHold();
    } else {
      EXPECT_NE(filled, 0);
      EXPECT_EQ(tree, nullptr);
      // The repetition is noticed on the second page already, so the fill stops after two
      // requests.
      EXPECT_EQ(starts, (std::vector<std::string>{"0", "3001"}));
      // This fault does not run out by itself, so it has to be cleared before the cache can be
      // filled properly.
      ASSERT_TRUE(server->ClearFaults());
      ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree), 0);
      EXPECT_EQ(Names(tree), (std::vector<std::u16string>{u".", u"..", u"t.txt"}));
      cache.ReleaseHold();
    }
  }
}

// A list answer longer than the length it announced: the page is read as far
// as announced, fails as unreadable and fails the fill; the bytes beyond
// are not taken for the next answer on the connection.
TEST_F(FindCacheTest, AListAnswerLongerThanItsAnnouncedLengthFailsOnlyItsFill) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Tree", "children": [{"name": "t.txt", "content": "t"}]}]}]})"));
  const std::string parent = plat::Utf16To8(K("/Tree"));
  for (const char* route : {"cmdGetAllFolder", "cmdGetAllFileList"}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(server->ClearFaults());
    Fault f;
    f.route = route;
    f.count = 1;
    f.body = FileListBody(FileEntry("x.txt", "k-x", parent));
    // Keeps the server from adding its own length header, so that the false one in the next line
    // is the only one. It covers just the first 24 bytes of the body, {"code": "0", "message": and
    // nothing more, which is not complete JSON. Since the cut comes that early, the same body
    // serves for the folder route too.
    f.noContentLength = true;
    f.rawHeaderLines = {"Content-Length: 24"};
    ASSERT_TRUE(server->SetFault(f));
    CHVOFindCache cache(mgr);
    const FindListing* tree = nullptr;
    EXPECT_NE(cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree), 0);
    EXPECT_EQ(tree, nullptr);
    // Runs on the same manager right after the failure. If the unread rest of the long answer were
    // taken as the reply to this fill's request, it would fail here or bring in x.txt.
    ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Tree", K("/Tree"), true, &tree), 0);
    EXPECT_EQ(Names(tree), (std::vector<std::u16string>{u".", u"..", u"t.txt"}));
    cache.ReleaseHold();
  }
}

TEST_F(FindCacheTest, ATreeFillAsksForFilesInBatches) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Small", "generate": {"folders": 10, "files": 1}},
      {"name": "Big", "generate": {"folders": 250, "files": 1}}]}]})"));
  ASSERT_TRUE(server->ClearRequests());
  // 10 folders and the root in batches of 4: 4, 4 and 3 keys.
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"foldernum", 4, 0, false, plat::reg::kAllAccess));
  {
    // Made after "foldernum" was written, and the next line makes sure the value took effect;
    // without that check a wrong batch size would only show as odd key counts.
    CHVOFindCache cache(mgr);
    ASSERT_EQ(cache.FoldersPerRequest(), 4);
    const FindListing* small = nullptr;
    ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Small", K("/Small"), true, &small), 0);
    std::vector<int> keys;
    for (auto& r : Seen()) {
      if (r.route != "cmdGetAllFileList") continue;
      // Counts the keys in one request by stepping from one "resourceKey=" to the next. Searching
      // again from p + 1 keeps the loop moving past the match just found.
      int n = 0;
      for (size_t p = r.bodyHead.find("resourceKey="); p != std::string::npos; p = r.bodyHead.find("resourceKey=", p + 1))
        ++n;
      keys.push_back(n);
    }
    // Ten folders and the root make 11 keys. The last batch is a short one, so this also catches a
    // fill that sends only full batches.
    EXPECT_EQ(keys, (std::vector<int>{4, 4, 3}));
    EXPECT_EQ(Names(small).size(), 12u);  // ".", ".." and d0..d9
    cache.ReleaseHold();
  }
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"foldernum", 100, 0, false, plat::reg::kAllAccess));
  ASSERT_TRUE(server->ClearRequests());
  // A second cache, with "foldernum" now at 100. The 250 folders and the root make 251 keys, hence
  // 100, 100 and 51.
  CHVOFindCache cache(mgr);
  const FindListing* big = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Big", K("/Big"), true, &big), 0);
  EXPECT_EQ(Requests("cmdGetAllFolder"), 1);
  EXPECT_EQ(Requests("cmdGetAllFileList"), 3);  // 100, 100 and 51 keys
  EXPECT_EQ(Names(big).size(), 252u);
  // Every folder's file arrived: d249 holds f0.txt.
  const SERVER_FIND_DATA* last = Record(big, u"d249");
  ASSERT_NE(last, nullptr);
  const FindListing* inLast = nullptr;
  // Uses the key from d249's own record and asks without the whole tree; the listing is already
  // there from the fill above.
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Big\\d249", last->resourceKey, false, &inLast), 0);
  EXPECT_EQ(Names(inLast), (std::vector<std::u16string>{u".", u"..", u"f0.txt"}));
  cache.ReleaseHold();
  cache.ReleaseHold();
}

TEST_F(FindCacheTest, RefusedRootsStayVisibleAndTheBuildGoesOn) {
  struct Case {
    // The two codes leave different marks: 4101 is kept as the record's error text, 3111 leaves
    // that text empty. In both cases the root stays listed as a folder, and "roots" counts these
    // records without "." and "..".
    const char* name;
    std::u16string path, key;
    const char* code;
    size_t roots;  // root records expected
    std::u16string errorText;
  } cases[] = {
      {"group root refused with 4101", u"\\. Group_Root", u"grouproot", "4101", 2, u"4101"},
      {"shared root refused with 3111", u"\\. Shared_folder", u"sharedroot", "3111", 1, u""},
  };
  // Root lists pass the selection filter only for configured roots.
  Select(u"\\. Group_Root", u"/. Group_Root", u"grouproot");
  Select(u"\\. Shared_folder", u"/. Shared_folder", u"sharedroot");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->ClearFaults());
    Fault f;
    f.route = "cmdGetAllFolder";
    f.errorForm = "message";
    f.errorCode = c.code;
    f.errorText = "refused";
    // One refusal only, so it falls on the first root's folder list and the second root is read
    // normally.
    f.count = 1;
    ASSERT_TRUE(server->SetFault(f));
    CHVOFindCache cache(mgr);
    const FindListing* roots = nullptr;
    ASSERT_EQ(cache.GetList(c.path, c.key, true, &roots), 0);
    auto names = Names(roots);
    ASSERT_EQ(names.size(), 2 + c.roots) << names.size();
    // Index 2 is the first root, after "." and "..".
    const SERVER_FIND_DATA& first = (*roots)[2];
    EXPECT_EQ(first.ErrorText(), c.errorText);
    EXPECT_EQ(first.findData.attributes, 0x10u);
    const FindListing* inFirst = nullptr;
    // The last part of the path is made up. In a built cache the listing is found by its resource
    // key, so "\\x" does no harm as long as the key is right.
    ASSERT_EQ(cache.GetList(c.path + u"\\x", first.resourceKey, false, &inFirst), 0);
    EXPECT_EQ(Names(inFirst).size(), 2u);  // an empty listing
    if (c.roots > 1) {  // the next root was still built
      const FindListing* inSecond = nullptr;
      ASSERT_EQ(cache.GetList(c.path + u"\\y", (*roots)[3].resourceKey, false, &inSecond), 0);
      EXPECT_GT(Names(inSecond).size(), 2u);
    }
    // Gives back one hold for each successful GetList above: the root list, the first root and, in
    // the case with two roots, the second.
    for (int i = 0; i < (c.roots > 1 ? 3 : 2); ++i) cache.ReleaseHold();
  }
}

TEST_F(FindCacheTest, TheSelectionFilterKeepsSelectedItemsOnly) {
  Select(u"\\. Personal_Root\\Docs", u"/. Personal_Root/Docs", WKey("kim:/Docs"));
  CHVOFindCache cache(mgr);
  // Turns the selection filter on for this cache. Without it the whole-tree fill below would also
  // bring in "Other".
  cache.SetSelection(7);
  const FindListing* root = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root", u"root", true, &root), 0);
  EXPECT_NE(Record(root, u"Docs"), nullptr);
  EXPECT_EQ(Record(root, u"Other"), nullptr);
  // Not descended into: the folder has no listing.
  const FindListing* other = nullptr;
  // Returns 0 with no listing, the sign that a skipped folder left nothing in the cache. It takes
  // a hold all the same, which is why three are released at the end.
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Other", K("/Other"), false, &other), 0);
  EXPECT_EQ(other, nullptr);
  const FindListing* docs = nullptr;
  ASSERT_EQ(cache.GetList(u"\\. Personal_Root\\Docs", WKey("kim:/Docs"), false, &docs), 0);
  EXPECT_NE(Record(docs, u"l.txt"), nullptr);
  EXPECT_NE(Record(docs, u"Sub"), nullptr);
  for (int i = 0; i < 3; ++i) cache.ReleaseHold();
}

TEST_F(FindCacheTest, RecordsFirstNameWinsUnsafeNamesSkippedFoldersRemoved) {
  OpenCache cache(mgr);
  // Creates the listing that the appends below go into; it starts with "." and "..", so the first
  // appended record has index 2.
  cache._NewListing(u"k");
  // Builds a server entry from its path. The record's name is the part after the last "/", which
  // is why "/a/n.txt" and "/b/n.txt" collide in one listing.
  auto item = [](std::u16string path, std::u16string key, std::u16string type = u"file") {
    stSERVER_FILE_ITEM e;
    e.path = path;
    e.resourceKey = key;
    e.resourceType = type;
    e.uploadState = 1;
    return e;
  };
  cache._AppendRecord(u"k", item(u"/a/n.txt", u"first"));
  cache._AppendRecord(u"k", item(u"/b/n.txt", u"second"));
  cache._AppendRecord(u"k", item(u"N.txt", u"upper"));
  cache._AppendRecord(u"k", item(u"/a/..\\..\\evil.txt", u"bs"));
  cache._AppendRecord(u"k", item(u"/a/tab\tname", u"ctl"));
  cache._AppendRecord(u"k", item(u"/a/dir", u" fk \n", u"folder"));
  cache._AppendRecord(u"k", item(u"..", u"dots"));
  cache._AppendRecord(u"k", item(u"/a/" + std::u16string(300, u'z'), u"long"));
  const FindListing* l = nullptr;
  // Built by hand: GetList on an unknown root kind only looks up.
  ASSERT_EQ(cache.GetList(u"\\Elsewhere", u"k", false, &l), 0);
  auto names = Names(l);
  // Four of the eight entries stay, next to "." and "..". Dropped are the second n.txt, the name
  // with backslashes, the one with a tab and "..". N.txt stays, since duplicates are told apart by
  // case.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[2], u"n.txt");
  EXPECT_EQ((*l)[2].resourceKey, u"first");
  EXPECT_EQ(names[3], u"N.txt");
  EXPECT_EQ(names[4], u"dir");
  // A name that is too long is shortened, not dropped: 300 characters become 259.
  EXPECT_EQ(names[5].size(), 259u);
  EXPECT_EQ((*l)[2].findData.attributes, 0x20u);
  cache.ReleaseHold();

  OpenCache tree(mgr);
  // Both keys carry blanks or control characters at their ends, while the listings are stored
  // under "fk" and "parent". The removal below works only if the keys are trimmed before the
  // lookup.
  stSERVER_FILE_ITEM folder = item(u"/a/dir", u" fk\t", u"folder");
  folder.parentKey = u"\nparent ";
  tree._NewListing(u"parent");
  tree._NewListing(u"fk");
  tree._AppendRecord(u"parent", item(u"/a/dir", u"fk", u"folder"));
  tree._AppendRecord(u"parent", item(u"/a/f.txt", u"f1"));
  // Takes away two things at once: the folder's record in its parent's listing and the listing of
  // the folder itself. The checks below look at each.
  tree._RemoveFolder(folder);
  const FindListing* p = nullptr;
  ASSERT_EQ(tree.GetList(u"\\Elsewhere", u"parent", false, &p), 0);
  EXPECT_EQ(Names(p), (std::vector<std::u16string>{u".", u"..", u"f.txt"}));
  const FindListing* gone = nullptr;
  ASSERT_EQ(tree.GetList(u"\\Elsewhere", u"fk", false, &gone), 0);
  EXPECT_EQ(gone, nullptr);
  // The removed folder's name is free again; a name still held is not.
  tree._AppendRecord(u"parent", item(u"/a/dir", u"fk2", u"folder"));
  tree._AppendRecord(u"parent", item(u"/a/f.txt", u"f2"));
  // The pointer from the earlier GetList shows records appended since, as it refers to the cache's
  // own listing and not to a copy. The folder added again stands at the end, not in its old place.
  EXPECT_EQ(Names(p), (std::vector<std::u16string>{u".", u"..", u"f.txt", u"dir"}));
  EXPECT_EQ((*p)[2].resourceKey, u"f1");
  tree.ReleaseHold();
  tree.ReleaseHold();

  // Many names, each given twice, the second time among later ones: the
  // first of each stays, in order.
  OpenCache wide(mgr);
  wide._NewListing(u"w");
  // Gives f0 to f599 once as "early" and, from i = 300 on, f0 to f299 again as "late": the step i
  // = 300 adds f300 and then f0 a second time. The 300 repeats are dropped, which leaves 600
  // records and the two dots, 602.
  for (int i = 0; i < 600; ++i) {
    wide._AppendRecord(u"w", item(u"/w/f" + Utf8ToWide(std::to_string(i)), u"early"));
    if (i >= 300) wide._AppendRecord(u"w", item(u"/w/f" + Utf8ToWide(std::to_string(i - 300)), u"late"));
  }
  const FindListing* w = nullptr;
  ASSERT_EQ(wide.GetList(u"\\Elsewhere", u"w", false, &w), 0);
  ASSERT_EQ(w->size(), 602u);
  for (size_t i = 2; i < w->size(); ++i) {
    EXPECT_EQ((*w)[i].findData.file_name, u"f" + Utf8ToWide(std::to_string(i - 2)));
    EXPECT_EQ((*w)[i].resourceKey, u"early");
  }
  wide.ReleaseHold();
}

TEST_F(FindCacheTest, TheConfigurationSaysWhichEntriesMatter) {
  Select(u"\\. Personal_Root\\Docs", u"/. Personal_Root/Docs", u"K1");
  // One selected folder anywhere below a root is enough for its root type to count as configured.
  EXPECT_TRUE(config().HasConfigUnderRootType(OLBRIX_FOLDER_PERSONAL));
  EXPECT_FALSE(config().HasConfigUnderRootType(OLBRIX_FOLDER_SHARED));
  EXPECT_FALSE(config().HasConfigUnderRootType(OLBRIX_FOLDER_UNKNOWN));
  struct Case {
    // An entry matters if it is the selected folder, a folder above it or something inside it; a
    // sibling does not. Case is ignored, as the /. PERSONAL_ROOT row shows. The flag is written
    // only for the selected folder itself and is otherwise left alone.
    std::u16string path;
    bool folder;
    std::u16string key;
    bool relevant;
    int flag;  // -1: left as it was
  } cases[] = {
      {u"/. Personal_Root/Docs/", true, u"k1", true, 0},  // server folders end in "/"
      {u"/. PERSONAL_ROOT", true, u"x", true, -1},
      {u"/. Personal_Root/Docs/Sub", true, u"y", true, -1},
      {u"/. Personal_Root/Docs/a.txt", false, u"y", true, -1},
      {u"/. Personal_Root/Other", true, u"z", false, -1},
      {u"/. Personal_Root/Documents", true, u"z", false, -1},
  };
  for (auto& c : cases) {
    int flag = -1;
    EXPECT_EQ(config().CheckResourceKeyOrPathChanged(c.path, c.folder, c.key, &flag), c.relevant)
        << plat::Utf16To8(c.path);
    EXPECT_EQ(flag, c.flag) << plat::Utf16To8(c.path);
  }
  // The selected folder met under a new name: the entry follows it, also in the database.
  int flag = -1;
  // The key K1 is the selected one but the path is not, so the entry is recognised by its key and
  // takes over the new path, in lower case and without the trailing slash.
  EXPECT_TRUE(config().CheckResourceKeyOrPathChanged(u"/. Personal_Root/Renamed/", true, u"K1", &flag));
  auto entries = config().LocalConfig();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::u16string(entries[0].server_path), u"/. personal_root/renamed");
  // Reads the lists from the database again, which shows that the existing row was changed there
  // and no second one was added.
  config().ReloadSyncConfig();
  entries = config().LocalConfig();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::u16string(entries[0].file_resourcekey), u"K1");
}

// ---- The server iterator ----------------------------------------------------------------

class ServerFind : public FindCacheTest {
 protected:
  // Fills in what the server iterator needs. The owner key decides which cache is used, so walks
  // with the same owner share one, and a test changes the owner to start from an empty one.
  FIND_FILE_OPTION Option(const std::u16string& key, bool fullTree = false) {
    FIND_FILE_OPTION o;
    o.ownerKey = owner;
    o.kind = kFindServer;
    o.socketManager = mgr;
    o.resourceKey = key;
    o.fullTree = fullTree;
    return o;
  }
  // Collects the names of a whole walk. The first call already delivers a record, so the loop
  // stores before it advances. An invalid handle gives an empty list and must not be closed;
  // otherwise the walk has to end with error 18, no more files.
  std::vector<std::u16string> Walk(const std::u16string& search, const std::u16string& key, bool fullTree = false) {
    std::vector<std::u16string> out;
    SYNC_FIND_DATA r;
    HVOFindHandle h = HVOFindFirstFile(search.c_str(), r, Option(key, fullTree));
    if (h == kInvalidFindHandle) return out;
    do out.push_back(r.findData.file_name);
    while (HVOFindNextFile(h, r));
    EXPECT_EQ(plat::LastError(), 18u);
    EXPECT_TRUE(HVOFindClose(h));
    return out;
  }
  // Set once for each test object, so the walks of one test share a cache and those of different
  // tests do not.
  uint64_t owner = NextOwner();
};

TEST_F(ServerFind, PatternsAndTheFolderItself) {
  auto all = Walk(u"\\. Personal_Root\\*.*", u"root");
  // The pattern *.* also matches names without a dot, such as "Docs", as Windows file searches do.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], u".");
  EXPECT_EQ(all[1], u"..");
  EXPECT_NE(std::find(all.begin(), all.end(), u"Docs"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), u"Other"), all.end());

  // The characters + ( ) [ and ] stand for themselves, and case is ignored. Each of these patterns
  // has to give one record, although the folder also holds the name a regular expression would
  // match.
  struct Case {
    std::u16string pattern;
    std::vector<std::u16string> want;
  } cases[] = {
      {u"A+B.TXT", {u"a+b.txt"}}, {u"(1).txt", {u"(1).txt"}}, {u"[x].txt", {u"[x].txt"}},
      {u"L.txt", {u"l.txt"}},     {u"1.txt", {u"1.txt"}},
  };
  for (auto& c : cases)
    EXPECT_EQ(Walk(u"\\. Personal_Root\\Docs\\" + c.pattern, WKey("kim:/Docs")), c.want)
        << plat::Utf16To8(c.pattern);

  // "." gives the folder itself and nothing after it.
  SYNC_FIND_DATA r;
  // The record is named after the last folder of the path, and its attributes are 0 instead of the
  // 0x10 that a folder has in a listing.
  HVOFindHandle h = HVOFindFirstFile(u"\\. Personal_Root\\.", r, Option(u"root"));
  ASSERT_NE(h, kInvalidFindHandle);
  EXPECT_EQ(std::u16string(r.findData.file_name), u". Personal_Root");
  EXPECT_EQ(r.findData.attributes, 0u);
  EXPECT_FALSE(HVOFindNextFile(h, r));
  EXPECT_EQ(plat::LastError(), 18u);
  EXPECT_TRUE(HVOFindClose(h));

  // A trailing backslash: the folder's own name looked up in the given listing.
  EXPECT_EQ(Walk(u"\\. Personal_Root\\Docs\\", u"root"), std::vector<std::u16string>{u"Docs"});

  // The records carry the fixed-width extra information.
  h = HVOFindFirstFile(u"\\. Personal_Root\\Docs\\l.txt", r, Option(WKey("kim:/Docs")));
  ASSERT_NE(h, kInvalidFindHandle);
  EXPECT_EQ(r.lockUser, u"lee");
  EXPECT_EQ(r.extraInfo.rights, 1u);
  EXPECT_EQ(std::u16string(r.extraInfo.resourceKey), K("/Docs/l.txt"));
  EXPECT_TRUE(HVOFindClose(h));
  // Same owner, so this is the cache all the walks above went through. A count of 0 shows that
  // each closed iterator gave its hold back.
  auto cache = HVOGetFindCache(owner, mgr);
  EXPECT_EQ(cache->HoldCount(), 0);
}

TEST_F(ServerFind, FailuresThroughTheLastError) {
  // The errors are the Windows ones: 2 for file not found, 3 for path not found and 13 for invalid
  // data. The listingFailed mark is 1 only where the listing could not be fetched, so a caller can
  // tell a failed listing from a folder without a match.
  struct Case {
    const char* name;
    const char16_t* search;
    std::u16string key;
    uint32_t error;
    uint8_t listingFailed;
  } cases[] = {
      {"null path", nullptr, u"root", 3, 0},
      {"empty pattern", u"", u"root", 2, 0},
      {"no match", u"\\. Personal_Root\\nothing.txt", u"root", 2, 0},
      {"a key the server does not know", u"\\. Personal_Root\\*.*", u"unknown", 13, 1},
      {"unknown root kind", u"\\Elsewhere\\*.*", u"x", 3, 0},
      {"empty personal key", u"\\. Personal_Root\\Docs\\*.*", u"", 13, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner = NextOwner();  // a fresh cache each
    SYNC_FIND_DATA r;
    // Cleared first, so that an error left by the previous case cannot pass for this one's.
    plat::SetLastError(0);
    EXPECT_EQ(HVOFindFirstFile(c.search, r, Option(c.key)), kInvalidFindHandle);
    EXPECT_EQ(plat::LastError(), c.error);
    EXPECT_EQ(r.listingFailed, c.listingFailed);
    EXPECT_EQ(HVOGetFindCache(owner, mgr)->HoldCount(), 0);
  }
  SYNC_FIND_DATA r;
  // An arbitrary value that has to survive the four calls below: an invalid or null handle is
  // refused without touching the last error.
  plat::SetLastError(77);
  EXPECT_FALSE(HVOFindNextFile(kInvalidFindHandle, r));
  EXPECT_FALSE(HVOFindNextFile(nullptr, r));
  EXPECT_FALSE(HVOFindClose(kInvalidFindHandle));
  EXPECT_FALSE(HVOFindClose(nullptr));
  EXPECT_EQ(plat::LastError(), 77u);
  // Docs is there in the root's listing, but it is a folder, and only files count as present.
  EXPECT_FALSE(HVOIsFilePresent(u"\\. Personal_Root\\Docs", Option(u"root")));
  EXPECT_TRUE(HVOIsFilePresent(u"\\. Personal_Root\\Docs\\a+b.txt", Option(WKey("kim:/Docs"))));
}

TEST_F(ServerFind, ASelectiveWalkFiltersAndTheCloseClearsTheSelection) {
  Select(u"\\. Personal_Root\\Docs", u"/. Personal_Root/Docs", WKey("kim:/Docs"));
  SYNC_FIND_DATA r;
  // A whole-tree walk with the filter on for its duration; the last argument is the selection
  // handed to the cache. Closing the handle has to clear it again, because the cache stays with
  // the owner and serves later walks.
  HVOFindHandle h = HVOFindFirstFileSelective(u"\\. Personal_Root\\*.*", r, Option(u"root", true), 5);
  ASSERT_NE(h, kInvalidFindHandle);
  std::vector<std::u16string> names{r.findData.file_name};
  while (HVOFindNextFile(h, r)) names.push_back(r.findData.file_name);
  EXPECT_TRUE(HVOFindClose(h));
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"Docs"}));
  // The next walk is not selective.
  auto all = Walk(u"\\. Personal_Root\\*.*", u"root", true);
  EXPECT_NE(std::find(all.begin(), all.end(), u"Other"), all.end());
}

TEST_F(ServerFind, OneIteratorServesSeveralThreadsOneCallAtATime) {
  SYNC_FIND_DATA first;
  HVOFindHandle h = HVOFindFirstFile(u"\\. Personal_Root\\Docs\\*.*", first, Option(WKey("kim:/Docs")));
  ASSERT_NE(h, kInvalidFindHandle);
  // Sized before the threads start, so the references they hold stay valid. Each thread writes to
  // its own vector, and the iterator is the only thing they share.
  std::vector<std::vector<std::u16string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& names : seen)
    threads.emplace_back([&h, &names] {
      SYNC_FIND_DATA r;
      while (HVOFindNextFile(h, r)) names.push_back(r.findData.file_name);
    });
  // The handle is closed only after all threads have finished, since each of them may still be
  // inside HVOFindNextFile until then.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(HVOFindClose(h));
  // Every entry once: none skipped, none handed to two threads.
  std::vector<std::u16string> all{first.findData.file_name};
  // Merges what the threads received with the record from the first call. Which thread gets which
  // record varies from run to run, so both sides are sorted before they are compared with a plain
  // walk; a record handed out twice or lost would make them differ.
  for (auto& names : seen) all.insert(all.end(), names.begin(), names.end());
  std::sort(all.begin(), all.end());
  auto walked = Walk(u"\\. Personal_Root\\Docs\\*.*", WKey("kim:/Docs"));
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(all, walked);
  EXPECT_GE(walked.size(), 12u);
}

}  // namespace
