// The transfer manager's listing and request operations against the stand-in:
// root pseudo-paths and their entries, path repairs, paging at exact
// multiples, the whole-tree refusals, and threads sharing the query session.
#include <set>
#include <thread>

#include "sockmgr_fixture.h"

using namespace socktest;
using ctltest::Fault;

namespace {

// Each test gets a new manager, initialised against a server that holds the base fixture's data
// plus a second account, a public drive and a share. A test calls the manager, then compares three
// things: the returned code, the filled list and the requests the server recorded, read through
// Seen(). The request log is cleared just before the calls that are to be counted, so nothing
// earlier mixes in. CancelAll puts the manager into a closing state in which the calls tried here
// return kTransClosing, so the tests that check this do it last.
class SockRequests : public SockMgrTest {
 protected:
  void SetUp() override {
    SockMgrTest::SetUp();
    // The folder lee shares with kim is the single entry the shared-root cases expect, and the
    // Company drive feeds the public-root case.
    auto more = server->Seed(R"({
      "accounts": [{"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
                    "tree": [{"name": "Shared", "children": [{"name": "x.txt", "content": "x"}]}]}],
      "drives": [{"kind": "public", "name": "Company", "location": 31,
                  "members": [{"userId": "kim", "ownership": "R"}], "tree": [{"name": "p.txt", "content": "p"}]}],
      "shares": [{"owner": "lee", "path": "/Shared", "shareNo": 501,
                  "members": [{"userId": "kim", "ownership": "R"}]}]})");
    ASSERT_TRUE(more) << server->LastError();
    // Success is 1 here, unlike the listing calls, which return 0.
    ASSERT_EQ(mgr.Initialize(&login, 0, nullptr), 1);
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    // The manager is a member and outlives TearDown, so it is cancelled and closed before the base
    // fixture is taken down. Some tests have already called CancelAll, so a second call has to be
    // harmless.
    mgr.CancelAll();
    mgr.CloseWebdav();
    SockMgrTest::TearDown();
  }
  static std::vector<std::u16string> Paths(const CSockMgr::ItemList& items) {
    std::vector<std::u16string> out;
    for (auto& i : items) out.push_back(i.path);
    return out;
  }
  // The null argument is the upload callback, which is not needed because nothing here uploads.
  CSockMgr mgr{nullptr, 0};
};

// An unrecognised root key is not an error: the call still returns 0 and the list stays empty. The
// cases also pin which calls compare the key case-sensitively, since GetSharedFolderList accepts
// "SharedRoot" and GetSharedRootList does not.
TEST_F(SockRequests, RootsAndFolders) {
  struct Case {
    const char* name;
    std::function<int32_t(CSockMgr::ItemList&)> call;
    size_t minEntries;  // 0: the list stays empty
    std::function<void(const CSockMgr::ItemList&)> check;
  };
  std::vector<Case> cases = {
      {"folder", [&](auto& l) { return mgr.GetFileList(WKey("kim:/Docs"), l); }, 3,
       [](auto& l) { EXPECT_EQ(l.size(), 3u); }},
      {"group roots", [&](auto& l) { return mgr.GetGroupRootList(u"grouproot", l); }, 1,
       [](auto& l) {
         EXPECT_EQ(l.front().path, u"Team" + l.front().text35);  // name, then drive id
         EXPECT_EQ(l.front().resourceType, u"folder");
       }},
      {"group roots, other key", [&](auto& l) { return mgr.GetGroupRootList(u"GroupRoot", l); }, 0, nullptr},
      {"group folder list of the roots", [&](auto& l) { return mgr.GetGroupFolderList(u"grouproot", l, u""); }, 1,
       nullptr},
      {"public roots", [&](auto& l) { return mgr.GetPublicFolderList(u"", u"publicroot", l); }, 1,
       [](auto& l) {
         EXPECT_EQ(l.front().folderShareBits, 0x2000);
         // rfind with position 0 can only match at the start, so this is a prefix test.
         EXPECT_EQ(l.front().path.rfind(u"Company", 0), 0u);
       }},
      {"shared roots, any case", [&](auto& l) { return mgr.GetSharedFolderList(u"SharedRoot", l, u""); }, 1,
       [](auto& l) {
         EXPECT_EQ(l.front().path.rfind(u"Shared@", 0), 0u);
         // The owner id and the resource number are joined as text, not added, before the base 62
         // step: "12" and 34 would encode "1234".
         EXPECT_EQ(l.front().path,
                   u"Shared@" + DecimalStringToBase62(l.front().shareOwnerId +
                                                     Utf8ToWide(std::to_string(l.front().resourceNo))));
       }},
      {"shared root list, lower case only", [&](auto& l) { return mgr.GetSharedRootList(u"SharedRoot", l); }, 0,
       nullptr},
      {"shared root list", [&](auto& l) { return mgr.GetSharedRootList(u"sharedroot", l); }, 1, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CSockMgr::ItemList items;
    EXPECT_EQ(c.call(items), 0);
    if (c.minEntries == 0)
      EXPECT_TRUE(items.empty());
    else
      EXPECT_GE(items.size(), c.minEntries);
    // The checks call front(), which is undefined on an empty list; a list that is wrongly empty
    // has already been reported above.
    if (c.check && !items.empty()) c.check(items);
  }
  // Three blank entries go in and one comes out, so the call must replace the vector's contents,
  // not append to them.
  std::vector<SharingOwnerFolderInfo> roots(3);
  EXPECT_EQ(mgr.GetSharedRootFolderList(roots), 0);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, u"Shared");
}

TEST_F(SockRequests, AFailingRootListLeavesTheListAndReportsTheSession) {
  Fault f;
  f.route = "messageFolderGetListRequest";
  f.status = 500;
  f.errorForm = "description";
  f.errorCode = "INTERNAL_ERROR";
  f.errorText = "down";
  ASSERT_TRUE(server->SetFault(f));
  // The same failure is set on a second route, so the listing cannot succeed through either of
  // them.
  Fault g = f;
  g.route = "cmdOlbrixGetList";
  ASSERT_TRUE(server->SetFault(g));
  CSockMgr::ItemList items;
  int32_t code = mgr.GetGroupRootList(u"grouproot", items);
  EXPECT_TRUE(items.empty());
  EXPECT_NE(code, 0);
}

TEST_F(SockRequests, WholeTreeRefusalsAndPaging) {
  struct Refusal {
    const char* code;
    int32_t expected;
  };
  // Three server codes have results of their own; 9999 shows that a code without one falls back to
  // kTransResultError.
  for (const Refusal& r : {Refusal{"4101", kTransTreeRefused4101}, Refusal{"3101", kTransTreeRefused3101},
                           Refusal{"3111", kTransTreeRefused3111}, Refusal{"9999", kTransResultError}}) {
    SCOPED_TRACE(r.code);
    ASSERT_TRUE(server->ClearFaults());
    Fault f;
    f.route = "cmdGetAllFolder";
    f.errorForm = "message";
    f.errorCode = r.code;
    f.errorText = "refused";
    ASSERT_TRUE(server->SetFault(f));
    CSockMgr::ItemList items;
    EXPECT_EQ(mgr.GetTotalFolderList(WKey("kim:/Docs"), u"\\Docs", items), r.expected);
    EXPECT_TRUE(items.empty());
  }
  // Without this the 9999 refusal would also answer the paging check below.
  ASSERT_TRUE(server->ClearFaults());

  // Pages: a short first page ends the list.
  ASSERT_TRUE(server->ClearRequests());
  CSockMgr::ItemList items;
  ASSERT_EQ(mgr.GetTotalFolderList(WKey("kim:/Docs"), u"\\Docs", items), 0);
  int pages = 0;
  for (auto& s : Seen()) pages += s.route == "cmdGetAllFolder";
  EXPECT_EQ(pages, 1);
  // Folders before the folders inside them.
  size_t last = 0;
  // A parent's path is a prefix of its child's and so shorter: \Docs\Sub has 9 characters,
  // \Docs\Sub\Deep has 14. Equal lengths pass, so siblings may come in any order.
  for (auto& i : items) {
    EXPECT_GE(i.path.size(), last);
    last = i.path.size();
  }
}

TEST_F(SockRequests, PagesAtExactMultiplesOfThePageSize) {
  // A full page asks for the next one at offset + page size; an entry
  // count that is an exact multiple costs one extra, empty page.
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Files", "generate": {"folders": 1, "files": 3000}},
      {"name": "Folders", "generate": {"folders": 3000}},
      {"name": "Changes", "generate": {"folders": 9999, "files": 0}}]}]})"))
      << server->LastError();
  // An unknown path gives an empty key here; the entry counts below would then show the mistake.
  auto key = [&](const std::string& path) { return Utf8ToWide(server->KeyOf("kim", path).value_or("")); };
  struct Case {
    const char* route;
    std::function<int32_t(std::vector<std::u16string>&)> call;
    size_t entries;
    std::vector<std::string> offsets;  // "startNum" of each request
  };
  std::vector<Case> cases = {
      {"cmdGetAllFileList",
       [&](auto& keys) {
         CSockMgr::ItemList items;
         int32_t code = mgr.GetAllFileList({key("/Files/d0")}, items, u"\\Files\\d0");
         for (auto& i : items) keys.push_back(i.resourceKey);
         return code;
       },
       3000, {"0", "3000"}},
      {"cmdGetAllFolder",
       [&](auto& keys) {
         CSockMgr::ItemList items;
         int32_t code = mgr.GetTotalFolderList(key("/Folders"), u"\\Folders", items);
         for (auto& i : items) keys.push_back(i.resourceKey);
         return code;
       },
       3000, {"0", "3000"}},
      {"cmdGetSyncUpdateList",
       [&](auto& keys) {
         int64_t serverTime = 0;
         std::multimap<std::u16string, CSockMgr::UpdateEntry> changes;
         int32_t code = mgr.RequestGetSyncUpdateList(u"\\Changes", key("/Changes"), 0, serverTime, changes);
         // A multimap keeps equal keys, so a row delivered twice still reaches the duplicate
         // check.
         for (auto& [k, e] : changes) keys.push_back(k);
         return code;
       },
       10000, {"0", "10000"}},  // the 9999 folders below and the asked folder itself
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.route);
    ASSERT_TRUE(server->ClearRequests());
    std::vector<std::u16string> keys;
    EXPECT_EQ(c.call(keys), 0);
    EXPECT_EQ(keys.size(), c.entries);
    // The count alone would miss a page sent twice in place of another; the set drops duplicates
    // and exposes it.
    EXPECT_EQ(std::set<std::u16string>(keys.begin(), keys.end()).size(), c.entries) << "a page repeated rows";
    std::vector<std::string> offsets;
    for (auto& r : Seen()) {
      if (r.route != c.route) continue;
      size_t at = r.query.find("startNum=");
      // The 9 is the length of "startNum=". In "a=1&startNum=3000&b=2", at is 4 and the next '&'
      // is at 17, so 17 - 4 - 9 = 4 characters are taken from 13, "3000". With no '&' after it the
      // length is huge and substr stops at the end.
      offsets.push_back(at == std::string::npos ? "" : r.query.substr(at + 9, r.query.find('&', at) - at - 9));
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

// Eight threads each ask 15 times for their own item, so an answer handed to the wrong thread
// shows up as a foreign key.
TEST_F(SockRequests, ThreadsSharingTheQuerySessionGetTheirOwnAnswers) {
  std::vector<std::string> labels = {"kim:/Docs/a.txt", "kim:/Docs/b.bin", "kim:/Docs", "kim:/Other",
                                     "kim:/Other/o.txt", "kim:/Docs/Sub", "kim:/Docs/Sub/s.txt", "kim:/Docs/Sub/Deep"};
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < labels.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // A new struct each time, so a key left from the previous pass cannot hide a missing
        // answer.
        stSERVER_RESOURCE_INFO info;
        if (mgr.HVOGetProperty(u"", WKey(labels[t]), info) != 0)
          ++failed;
        else if (info.resourceKey != WKey(labels[t]))
          ++wrong;
      }
    });
  // The threads use labels and the counters by reference, so they must end before the counters are
  // read and the locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SockRequests, MoveAndLockInformation) {
  EXPECT_EQ(mgr.MoveItem(u"\\Docs\\a.txt", u"\\Docs\\renamed.txt", 0, 1, WKey("kim:/Docs/a.txt"), u"",
                         u"renamed.txt"),
            0);
  EXPECT_FALSE(ItemAt("/Docs/renamed.txt").isNull());
  EXPECT_EQ(mgr.GetLockInfo(WKey("kim:/Docs/b.bin"), u"\\Docs\\b.bin"), u"");
  mgr.CancelAll();
  EXPECT_EQ(mgr.MoveItem(u"\\Docs\\renamed.txt", u"\\Docs\\again.txt", 0, 1, WKey("kim:/Docs/a.txt"), u"",
                         u"again.txt"),
            kTransClosing);
  CSockMgr::ItemList items;
  // Cleared after the refused move, so the empty log at the end speaks for the four listing calls
  // only.
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(mgr.GetFileList(WKey("kim:/Docs"), items), kTransClosing);
  EXPECT_EQ(mgr.GetGroupRootList(u"grouproot", items), kTransClosing);
  EXPECT_EQ(mgr.GetTotalFolderList(WKey("kim:/Docs"), u"\\Docs", items), kTransClosing);
  EXPECT_EQ(mgr.GetAllFileList({WKey("kim:/Docs")}, items, u"\\Docs"), kTransClosing);
  EXPECT_TRUE(Seen().empty());
}

}  // namespace

namespace {

TEST_F(SockRequests, ServerTimeAndUpdateList) {
  int64_t now = 0;
  ASSERT_EQ(mgr.RequestGetServerTime(now), 0);
  // The value is 1970 counted in 100 ns steps from 1601, so a plain Unix time in seconds or
  // milliseconds would fail here.
  EXPECT_GT(now, 116444736000000000LL);  // after 1970
  int64_t serverTime = 0;
  std::multimap<std::u16string, CSockMgr::UpdateEntry> changes;
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(mgr.RequestGetSyncUpdateList(u"\\Docs", WKey("kim:/Docs"), 0, serverTime, changes), 0);
  // The update list hands back a server time of its own, starting from the 0 set above.
  EXPECT_GT(serverTime, 116444736000000000LL);
  int pages = 0;
  for (auto& s : Seen()) pages += s.route == "cmdGetSyncUpdateList";
  EXPECT_EQ(pages, 1);
  // Closing: refused before any request.
  mgr.CancelAll();
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(mgr.RequestGetSyncUpdateList(u"\\Docs", WKey("kim:/Docs"), 0, serverTime, changes), kTransClosing);
  EXPECT_EQ(mgr.RequestGetServerTime(now), kTransClosing);
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
