// Root folder renames while logged out, against the drive service stand-in
// (its three list calls answering what a test gives them): one rename job
// and one topic update for a group folder renamed on the server, nothing
// for a change of letter case, the shared folder's local name from its
// owner and resource number, the public write flag refreshed once, and
// server names that cannot be folder names refused.
#include <gtest/gtest.h>

#include "MqttSyncController.h"
#include "RootLists.h"
#include "actions_support.h"
#include "plat/wcase.h"
#include "sockmgr_fixture.h"

namespace {

using namespace acttest;
using ctltest::Fault;

std::string U8(const std::u16string& s) { return WideToUtf8(s); }

// Reads the text of every .log file below the data root into one string and counts the lines
// holding `part`. A line counts once however often the text occurs in it.
size_t CountLines(const std::string& part) {
  std::string all;
  std::error_code ec;
  // The error_code forms don't throw: a data root that cannot be opened gives the end iterator at
  // once, and the count is 0.
  for (auto it = std::filesystem::recursive_directory_iterator(plat::HostPathOf(logtest::DataRoot()), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".log") all += logtest::ReadLogText(it->path());
  size_t n = 0;
  for (const std::string& line : logtest::SplitLines(all))
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// Each test writes its folders with Configured, sets what the server holds or answers, runs
// RefreshSharedFolderInfo, then reads the outcome from the job queue, the folder topics and the
// log.
class RootRenames : public socktest::SockMgrTest, public ActionsWorld {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    Init(false);
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    // The controller is a singleton that outlives the test, so the topics subscribed here are
    // dropped, or the next test would start with them.
    CMqttSyncController::Instance().SubscribeFolderTopics({});
    Fini(false);
    socktest::SockMgrTest::TearDown();
  }
  // A list call answers `result` (the envelope's result member).
  void Answer(const std::string& route, const std::string& result) {
    // `result` is pasted into the envelope unescaped, so it must be JSON text itself, an object or
    // an array.
    Fault f;
    f.route = route;
    f.body = R"({"code":"0","message":"success","result":)" + result + "}";
    f.replaceBody = true;
    ASSERT_TRUE(server->SetFault(f));
  }
  // A configured top folder: its row (the container's table) and its entry
  // in the selected folders (with the personal root).
  void Configured(const std::u16string& relative, const std::u16string& key) {
    // Calls add up: each one writes its own row, then writes the whole selection again with the
    // folders of the earlier calls.
    SYNC_LOG_INFO r;
    r.dir_flag = 1;
    (std::u16string(kRoot) + relative).copy(r.file_name, 1023);
    // copy() writes no terminator, so at most 1023 characters are taken and the array has to start
    // out zeroed.
    relative.copy(r.relative_path, 1023);
    r.file_resourcekey = key;
    ASSERT_EQ(db().SetSyncInfo(r), 0);
    selected.push_back({relative, key});
    // One slot more than the folders, since item 0 is the personal root: two configured folders
    // make three items.
    std::vector<stSYNC_SETTING_FILTER> items(selected.size() + 1);
    auto fill = [](stSYNC_SETTING_FILTER& item, const std::u16string& local, const std::u16string& k) {
      std::u16string server = local;
      // The server path is the local one with slashes turned: \. Group_Root\Old Team@1001 becomes
      // /. Group_Root/Old Team@1001.
      std::replace(server.begin(), server.end(), u'\\', u'/');
      local.copy(item.localpath, 1023);
      server.copy(item.server_path, 1023);
      k.copy(item.file_resourcekey, 519);
      item.is_folder = 1;
    };
    fill(items[0], u"\\. Personal_Root", u"root");
    for (size_t i = 0; i < selected.size(); ++i) fill(items[i + 1], selected[i].first, selected[i].second);
    ASSERT_EQ(db().UpdateSyncConfig(kRoot, 2, items.data(), static_cast<int32_t>(items.size())), 0);
    // The selection was written to the database only; the configuration object has to read it
    // again before a refresh.
    config().ReloadSyncConfig();
  }
  // An unknown drive gives an empty key instead of an error, so callers check for that before
  // using it.
  std::u16string DriveKey(const std::string& drive) { return Utf8ToWide(server->KeyOf(drive, "/").value_or("")); }
  std::vector<std::pair<std::u16string, std::u16string>> selected;
  // Empties the queue as it reads, so a second call returns only jobs queued since the first.
  std::vector<JOB> Jobs() {
    std::vector<JOB> out;
    JOB j;
    while (mgr->m_pJobQueue->Pop(j)) out.push_back(j);
    return out;
  }
  // "(none)" tells a topic nobody subscribed from one whose name is empty.
  static std::u16string TopicName(const std::u16string& topic) {
    auto topics = CMqttSyncController::Instance().FolderTopics();
    auto it = topics.find(topic);
    return it == topics.end() ? u"(none)" : it->second.name;
  }
};

// The stand-in holds the group drive Team (@1001); the local folder still
// has the name it had before the user logged out.
TEST_F(RootRenames, AGroupFolderRenamedWhileLoggedOutGivesOneJobAndOneTopicUpdate) {
  ASSERT_TRUE(server->Seed(R"({"drives": [{"kind": "group", "name": "Other", "collaboDriveId": "@1002",
      "location": 21, "members": [{"userId": "kim", "role": "MANAGER"}]}]})"));
  const std::u16string team = DriveKey("@1001"), other = DriveKey("@1002");
  ASSERT_FALSE(team.empty());
  ASSERT_FALSE(other.empty());
  Configured(u"\\. Group_Root\\Old Team@1001", team);
  // Differs from the server's Other@1002 in letter case alone, so it must give neither a job nor a
  // topic update.
  Configured(u"\\. Group_Root\\OTHER@1002", other);
  CMqttSyncController::Instance().SubscribeFolderTopics(
      {_SYNCCONFIG_INFO{team, u"/. Group_Root/Old Team@1001", u"@1001"},
       _SYNCCONFIG_INFO{other, u"/. Group_Root/OTHER@1002", u"@1002"}});
  // The topic's name is the last part of its path. Checked before the refresh, so that the new
  // name below can only come from it.
  ASSERT_EQ(U8(TopicName(u"@1001")), "Old Team@1001");
  mgr->RefreshSharedFolderInfo();
  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << "a change of letter case is no rename";
  EXPECT_EQ(jobs[0].kind, kChangeRenamed);
  EXPECT_EQ(jobs[0].server, 1);
  EXPECT_EQ(jobs[0].folder, 1);
  // The old path is compared without regard to case, but the last part of the new one exactly, as
  // it becomes the folder's visible name.
  EXPECT_TRUE(plat::EqualsNoCase(jobs[0].path, u"\\. Group_Root\\Old Team@1001")) << U8(jobs[0].path);
  EXPECT_EQ(U8(jobs[0].new_path.substr(jobs[0].new_path.rfind(u'\\'))), "\\Team@1001");
  EXPECT_EQ(jobs[0].third_path, team);
  EXPECT_EQ(jobs[0].value3, -1);
  EXPECT_EQ(U8(TopicName(u"@1001")), "Team@1001");
  EXPECT_EQ(U8(TopicName(u"@1002")), "OTHER@1002");
}

TEST_F(RootRenames, ASharedFolderIsNamedByItsOwnerAndResourceNumber) {
  // Only the part before the @ is out of date: the server's path /Docs makes Old@Z1 into Docs@Z1.
  Configured(u"\\. Shared_folder\\Old@Z1", u"kdocs");
  // The topic 12_501 matches the ownerId 12 and the shareNo 501 of the answer below.
  CMqttSyncController::Instance().SubscribeFolderTopics({_SYNCCONFIG_INFO{u"kdocs", u"/. Shared_folder/Old@Z1", u"12_501"}});
  Answer("cmdShareTakerGetFolderList",
         R"({"totalCount":1,"list":[{"resourceType":"folder","resourceKey":"kdocs","resourceNo":3,
             "resourcePath":"/Docs","memberShare":{"shareNo":501,"ownership":"W","ownerId":"12"}}]})");
  mgr->RefreshSharedFolderInfo();
  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(plat::EqualsNoCase(jobs[0].new_path, u"\\. Shared_folder\\Docs@Z1")) << U8(jobs[0].new_path);
  EXPECT_EQ(U8(jobs[0].new_path.substr(jobs[0].new_path.rfind(u'\\'))), "\\Docs@Z1");
  EXPECT_EQ(jobs[0].value3, 14);
  EXPECT_EQ(U8(TopicName(u"12_501")), "Docs@Z1");
}

// The name is built from server texts and becomes a rename target.
TEST_F(RootRenames, ServerNamesThatCannotBeFolderNamesAreRefused) {
  // One fault each: a colon in the drive id, a control character in the name, a backslash in the
  // name. The raw string leaves the escapes to the JSON parser, so the last name arrives as x\y.
  ASSERT_TRUE(server->Seed(R"({"drives": [
      {"kind": "group", "name": "A", "collaboDriveId": "@1:x", "location": 21,
       "members": [{"userId": "kim", "role": "MANAGER"}]},
      {"kind": "group", "name": "D\u0001", "collaboDriveId": "@4", "location": 21,
       "members": [{"userId": "kim", "role": "MANAGER"}]},
      {"kind": "group", "name": "x\\y", "collaboDriveId": "@5", "location": 21,
       "members": [{"userId": "kim", "role": "MANAGER"}]}]})"));
  int configured = 0;
  for (const char* id : {"@1:x", "@4", "@5"}) {
    const std::u16string key = DriveKey(id);
    if (key.empty()) continue;
    ++configured;
    Configured(u"\\. Group_Root\\Before" + Utf8ToWide(std::to_string(configured)), key);
  }
  ASSERT_EQ(configured, 3);
  const std::u16string first = DriveKey("@1:x");
  CMqttSyncController::Instance().SubscribeFolderTopics({_SYNCCONFIG_INFO{first, u"/. Group_Root/Before1", u"@1:x"}});
  mgr->RefreshSharedFolderInfo();
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(U8(TopicName(u"@1:x")), "Before1") << "no topic update either";
  // One line for each drive shows that the names were examined and refused, not merely overlooked.
  EXPECT_EQ(CountLines("cannot be a folder name"), 3u);
}

TEST_F(RootRenames, APublicFolderTakesTheServersWriteFlagOnce) {
  // The name is already the server's, so only the write flag can change.
  Configured(u"\\. Public_Root\\Company@2001", u"kpub");
  CMergeDir* container = Synced(mgr->Root(), u". Public_Root", u"kpubroot");
  CMergeDir* company = Synced(container, u"Company@2001", u"kpub");
  std::filesystem::create_directories(synctest::Host(company->GetLocalPath()));
  // Both sides start at state 1, while the server's answer says ownership R, which the refresh
  // must turn into 0 on both.
  for (int32_t side : {CMergeBase::kSideLocal, CMergeBase::kSideServer})
    company->UpdateFileExtraInfo(side, [](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = u"kpub";
      r.state = 1;
    });
  Answer("cmdCompanyGetList",
         R"([{"groupFolderType":"O","name":"Company","groupId":"@2001","resourceKey":"kpub","ownership":"R"}])");
  mgr->RefreshSharedFolderInfo();
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(company->GetFileExtraInfo(CMergeBase::kSideLocal)->state, 0);
  EXPECT_EQ(company->GetFileExtraInfo(CMergeBase::kSideServer)->state, 0);
  EXPECT_TRUE(IsPlaceholder(company->GetLocalPath(), false));
  // Both sides now hold 0, so a second refresh finds nothing to change and the log line count
  // stays at 1.
  mgr->RefreshSharedFolderInfo();
  EXPECT_EQ(CountLines("RootShip changed. path=\\. public_root\\company@2001 old=1 new=0"), 1u)
      << "unchanged on both sides: not converted again";
}

// No folder is configured here, so none of the three list calls has a purpose. Other requests are
// allowed.
TEST_F(RootRenames, NothingIsAskedWithoutAConfiguredFolderBelowAContainer) {
  mgr->RefreshSharedFolderInfo();
  for (const auto& r : Seen())
    EXPECT_TRUE(r.route != "cmdOlbrixGetList" && r.route != "cmdCompanyGetList" &&
                r.route != "cmdShareTakerGetFolderList")
        << r.route;
}

}  // namespace
