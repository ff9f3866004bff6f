// Every message id of the three servers through a real pipe between this
// test and a host process (QBXCommAgent.dll with a recording sink): the
// request as the sink received it and the answer field by field.
#include <gtest/gtest.h>

#include <cstring>

#include "AgentRequest.h"
#include "agent_test_support.h"
#include "agent_test_values.h"

namespace {

using namespace agenttest;

// Sends raw bytes on a pipe and reads everything until the server closes.
std::vector<uint8_t> RawExchange(std::u16string_view pipe, uint32_t id, uint32_t status,
                                 const std::vector<uint8_t>& body) {
  // The header and the body go out in one Write. The length word is taken from the body, so a
  // 12-byte body makes a 28-byte message, and the sender word is fixed at 1.
  std::vector<uint8_t> m(16 + body.size());
  PIPE_MSG_HEADER h{id, 1, status, static_cast<uint32_t>(body.size())};
  std::memcpy(m.data(), &h, 16);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes, so requests without a body skip the copy.
  if (!body.empty()) std::memcpy(m.data() + 16, body.data(), body.size());
  std::vector<uint8_t> reply;
  auto c = OpenOrCreateNamedPipeHandle(pipe, 2000);
  // A pipe that cannot be opened gives the same empty result as a server that closes without
  // answering. Tests that expect silence therefore assert host.Started() first.
  if (!c) return reply;
  c->Write(m.data(), static_cast<uint32_t>(m.size()));
  uint8_t buf[65536];
  // An answer may arrive in several pieces. Each successful Read appends its got bytes, and the
  // first failing Read ends the loop.
  uint32_t got = 0;
  while (c->Read(buf, sizeof buf, &got)) reply.insert(reply.end(), buf, buf + got);
  return reply;
}

// Offsets count from the start of the message: 0, 4, 8 and 12 are the header's id, sender, status
// and length, and body offset n is 16 + n. A reply that is too short also yields 0, so callers
// assert the size before they compare a word.
uint32_t Word(const std::vector<uint8_t>& r, size_t off) {
  uint32_t v = 0;
  if (r.size() >= off + 4) std::memcpy(&v, r.data() + off, 4);
  return v;
}

// A fixed-width field may be filled to its last unit without a NUL, so the length is bounded by
// the field's own width instead of searching on past it.
std::u16string Text(const char16_t* t, size_t units) { return std::u16string(t, AgentTextLength(t, units)); }

// SetUp runs before a test body constructs its HostProcess, so the plist and the record file path
// are settled before the host starts.
class MainCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPlist();
    record_ = RecordFile();
  }
  // The sink runs in the host process, so this file is how a test sees what the sink received.
  // WaitRecord looks in it for a line by its opening words.
  std::filesystem::path record_;
};

// The sync engine's one-way requests at their limits: a key over 16 bytes
// is refused before anything is sent, a path longer than its field is cut
// to 1,023 units, and 208 carries the whole folder record.
TEST_F(MainCatalogue, EngineRequestsAtTheirLimits) {
  HostProcess host(kAgentServerMain, true, kMainAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHalvoAgentRequest c;
  uint8_t key[17];
  // The bytes count up from 1, so the accepted 12-byte prefix is recorded as 01 to 0c and can be
  // told from the refused key by its length and its end.
  for (int i = 0; i < 17; ++i) key[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(c.SendSyncIdentKey(key, 17), 1);
  EXPECT_EQ(c.SendSyncIdentKey(key, 12), 0);
  // The first key the host saw is the 12-byte one: the 17-byte one never went out.
  EXPECT_EQ(WaitRecord(record_, "OnSyncIdentKey"), "OnSyncIdentKey length=12 key=0102030405060708090a0b0c");

  // Three units of "C:\" and 1,097 of 'p' make 1,100. The path field has 1,024 units and keeps the
  // last for the terminator, so 1,023 arrive: the same three and 1,020 of 'p'.
  const std::u16string longPath = u"C:\\" + std::u16string(1097, u'p');
  ASSERT_EQ(longPath.size(), 1100u);
  EXPECT_EQ(c.ChangeOlbrixDriveFolderIcon(longPath.c_str(), 2), 0);
  EXPECT_EQ(WaitRecord(record_, "OnChangeOlbrixDriveFolderIcon"),
            "OnChangeOlbrixDriveFolderIcon path=" + std::string("C:\\") + std::string(1020, 'p') + " value=2");

  // With 4,195 bytes of 1 and a last byte of 200 the sink's sum is 4,395. A record that lost its
  // last byte would come out 200 lower.
  std::vector<uint8_t> icon(kFolderIconRecordSize, 1);
  icon.back() = 200;  // the record's last byte arrives too
  EXPECT_EQ(c.ChangeFolderIcon(u"C:\\Drive\\Team", icon.data()), 0);
  EXPECT_EQ(WaitRecord(record_, "OnChangeFolderIcon"),
            "OnChangeFolderIcon path=C:\\Drive\\Team sum=" + std::to_string(kFolderIconRecordSize - 1 + 200));
}

// One host serves this whole walk through the ids, so a request that upset the server would also
// show up in the calls after it. Return codes and output fields check the way back, and the record
// file checks the way in.
TEST_F(MainCatalogue, EveryIdWithASink) {
  HostProcess host(kAgentServerMain, true, kMainAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHalvoAgentRequest c;

  auto info = std::make_unique<PIPE_SHARE_INFO>();
  ASSERT_EQ(c.SendToRequestShareInfo(u"C:\\Drive\\a.txt", info.get()), 0);
  EXPECT_EQ(WaitRecord(record_, "OnRequestShareInfo"),
            "OnRequestShareInfo id=100 sender=1 path=C:\\Drive\\a.txt zero=1");
  EXPECT_EQ(info->flagSet1, 0x11u);
  EXPECT_EQ(info->value1, 1);
  EXPECT_EQ(Text(info->text1, 1024), u"C:\\Drive\\a.txt");
  EXPECT_EQ(Text(info->text2, 64), u"second");
  EXPECT_EQ(info->value5, kShareValue5);
  EXPECT_EQ(info->kind, 2);
  EXPECT_EQ(info->shareLinkValue, kShareLinkValue);
  EXPECT_EQ(info->shareLinkConfig, 0xABCDu);
  EXPECT_EQ(Text(info->itemText, 1024), u"item:C:\\Drive\\a.txt");
  EXPECT_EQ(info->found, 1);
  EXPECT_EQ(info->noSyncRunning, 1);
  // An item without attributes: answered (as id 101) with the found word 0.
  std::vector<uint8_t> path(2052, 0);
  // The ten UTF-16 units take 20 bytes. The terminator is not copied but comes from the
  // zero-filled body, whose 2,052 bytes are a 1,024-unit path and a 4-byte value.
  std::memcpy(path.data(), u"C:\\unknown", 20);
  std::vector<uint8_t> raw = RawExchange(kMainAgentPipeName, 100, 0, path);
  ASSERT_EQ(raw.size(), 16u + 4328u);
  EXPECT_EQ(Word(raw, 0), 101u);
  EXPECT_EQ(Word(raw, 4), 1u);
  EXPECT_EQ(Word(raw, 8), 1u);
  EXPECT_EQ(Word(raw, 12), 4328u);
  // The found word lies at offset 4316 of the 4,328-byte share record. The header status above is
  // 1 for an unknown item too, so a caller has to read this word to tell the two cases apart.
  EXPECT_EQ(Word(raw, 16 + 4316), 0u);

  PIPE_SHARE_ACTION action{};
  action.action = 3;
  CopyAgentText(action.path, 1024, u"C:\\Drive\\b");
  // 2 to the power of 40 needs more than 32 bits, so the recorded 1099511627776 shows that value1
  // is not narrowed on the way.
  action.value1 = int64_t(1) << 40;
  action.value2 = 9;
  EXPECT_EQ(c.SendShlExtShareAction(action), 0);
  EXPECT_EQ(WaitRecord(record_, "OnShlExtShareAction"),
            "OnShlExtShareAction id=102 sender=1 action=3 path=C:\\Drive\\b v1=1099511627776 v2=9");

  // The recorded n grows by 2,096 for each path: two paths give 4,192 here, and the three paths of
  // the lock query further down give 6,288.
  EXPECT_EQ(c.SendShlExtAddonAction(4, 6, {u"C:\\a", u"C:\\b"}), 0);
  EXPECT_EQ(WaitRecord(record_, "OnShlExtAddonAction"),
            "OnShlExtAddonAction context=4 action=6 count=2 n=4192 items=C:\\a,C:\\b");

  // Sixteen bytes is the longest accepted key. The leading 0 would end the key early if it were
  // handled as text, and the final 0xFF checks that a byte above 0x7F is recorded as two hex
  // digits.
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  EXPECT_EQ(c.SendSyncIdentKey(key, 16), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncIdentKey"), "OnSyncIdentKey length=16 key=000102030405060708090a0b0c0d0eff");

  int32_t state = 0;
  std::u16string account;
  EXPECT_EQ(c.SendShlExtQueryLoginInfo(&state, &account), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(account, kAccount);

  int32_t result = 0;
  // The sink answers with the value plus one, so 41 comes back as 42. That cannot be mistaken for
  // the request's own value or for the 0 that result starts with.
  EXPECT_EQ(c.SendCancelConnection(41, true, &result), 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(WaitRecord(record_, "OnCancelConnection"), "OnCancelConnection value=41 flag=1");
  // The body is three words: 5, a flag of 0 and the value 7. The answer does not repeat the
  // request's status 2 but carries 1, and its first body word changes from 5 to 7 + 1 = 8.
  raw = RawExchange(kMainAgentPipeName, 106, 2, {5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0});
  ASSERT_EQ(raw.size(), 28u);
  EXPECT_EQ(Word(raw, 8), 1u);
  EXPECT_EQ(Word(raw, 12), 12u);
  EXPECT_EQ(Word(raw, 16), 8u);

  // The main program declines id 107: answered with status 2, reported as 6.
  PIPE_DISK_INFO disk;
  EXPECT_EQ(c.SendToHalvoGetDiskInfo(&disk), 6);
  EXPECT_EQ(WaitRecord(record_, "OnRequest107"), "OnRequest107 length=72");
  // A declined request still comes back with its full body: 16 bytes of header and the 72 of the
  // disk record make 88. The refusal shows in the status word, not in the length.
  raw = RawExchange(kMainAgentPipeName, 107, 2, std::vector<uint8_t>(72, 0));
  ASSERT_EQ(raw.size(), 88u);
  EXPECT_EQ(Word(raw, 8), 2u);

  EXPECT_EQ(c.SendHasTargetFileLink(u"C:\\x.lnk", &result), 0);
  EXPECT_EQ(result, 8);
  EXPECT_EQ(c.SendConfigSyncSetting(), 0);
  // This request has no fields to compare, so it is enough that a line for it turns up in the
  // record.
  EXPECT_FALSE(WaitRecord(record_, "OnConfigSyncSetting").empty());
  EXPECT_EQ(c.GetPersonalOffState(&result), 0);
  EXPECT_EQ(result, 11);
  EXPECT_EQ(c.GetIsWebOffice(&result), 0);
  EXPECT_EQ(result, 12);
  EXPECT_EQ(c.ChangeOlbrixDriveFolderIcon(u"C:\\Drive", 5), 0);
  EXPECT_EQ(WaitRecord(record_, "OnChangeOlbrixDriveFolderIcon"),
            "OnChangeOlbrixDriveFolderIcon path=C:\\Drive value=5");
  EXPECT_EQ(c.ShowConfigSyncSettingDlg(), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnShowConfigSyncSettingDlg").empty());

  // The caller's record is all zero, yet the sink sees the preset 1,0, so the 1 is filled in
  // between the two. The 7 read afterwards matches neither preset value and must come from the
  // sink's answer.
  PIPE_SERVICE_INFO service{};
  EXPECT_EQ(c.SendToRequestServiceInfo(&service), 0);
  EXPECT_EQ(service.useVersion, 1);
  EXPECT_EQ(service.mailWebPermission, 7);
  EXPECT_EQ(WaitRecord(record_, "OnRequestServiceInfo"), "OnRequestServiceInfo preset=1,0");
  EXPECT_EQ(c.SendToRequestSharedFolderUseVersionInfo(u"C:\\S", &result), 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(WaitRecord(record_, "OnRequestSharedFolderUseVersionInfo"),
            "OnRequestSharedFolderUseVersionInfo path=C:\\S preset=1");
  EXPECT_EQ(c.SendIsMalware(u"C:\\virus.exe", &result), 0);
  EXPECT_EQ(result, 1);
  // The variable still holds 1 from the call before, so this call has to write the 0 itself.
  EXPECT_EQ(c.SendIsMalware(u"C:\\fine.exe", &result), 0);
  EXPECT_EQ(result, 0);

  PIPE_RES_LOCK_INFO lock{};
  EXPECT_EQ(c.SendLockInfo({u"C:\\1", u"C:\\2", u"C:\\3"}, &lock), 0);
  EXPECT_EQ(lock.value1, 3);
  EXPECT_EQ(lock.value2, 2);
  EXPECT_EQ(lock.value3, 3);
  EXPECT_EQ(WaitRecord(record_, "OnLockInfo"), "OnLockInfo count=3 n=6288");

  // Every byte is 1, so the sum equals the record size of 4,196. Together with the 2,048-byte path
  // that is the 6,244-byte folder icon message.
  std::vector<uint8_t> icon(kFolderIconRecordSize, 1);
  EXPECT_EQ(c.ChangeFolderIcon(u"C:\\F", icon.data()), 0);
  EXPECT_EQ(WaitRecord(record_, "OnChangeFolderIcon"), "OnChangeFolderIcon path=C:\\F sum=4196");

  // Id 300 is answered as 110; the cookie and the service text each land in
  // their own field.
  auto thumb = std::make_unique<PIPE_THUMB_LOGIN_INFO>();
  EXPECT_EQ(c.GetThumbNeedLoginInfo(thumb.get()), 0);
  EXPECT_EQ(Text(thumb->account, 64), kAccount);
  EXPECT_EQ(Text(thumb->domain, 64), kDomain);
  EXPECT_EQ(thumb->port, 443);
  EXPECT_EQ(Text(thumb->service, 1024), kService);
  EXPECT_EQ(Text(thumb->cookie, 3072), kCookie);
  raw = RawExchange(kMainAgentPipeName, 300, 0, {});
  // The body is the whole 8,452-byte thumbnail login record, although the request had none. The id
  // in the answer differs from the one asked for, so a reader must not match answers by the
  // request's id alone.
  ASSERT_EQ(raw.size(), 16u + 8452u);
  EXPECT_EQ(Word(raw, 0), 110u);

  EXPECT_EQ(c.GetAccessRestrictionStatus(&result), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(c.ShowAccessRestrictionWindow(), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnShowAccessRestrictionWindow").empty());

  // An id without a handler is not answered.
  EXPECT_TRUE(RawExchange(kMainAgentPipeName, 108, 0, {}).empty());
  // The same id through the client's own call: a connection closed without an answer is reported
  // as 4, whereas the answer with status 2 to id 107 above became 6.
  PIPE_MSG_HEADER h{108, 1, 0, 0};
  uint8_t answer[32];
  uint32_t size = sizeof answer;
  EXPECT_EQ(c.SendRequest(&h, sizeof h, 1, answer, &size, false), 4);
}

// The second HostProcess argument leaves the sink out, so the server answers by itself. What it
// sends depends on the id: a fixed result, the request returned as it came, or a header alone.
TEST_F(MainCatalogue, WithoutASink) {
  HostProcess host(kAgentServerMain, false, kMainAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHalvoAgentRequest c;
  int32_t result = 0;
  // 106: status 1 and result 1.
  EXPECT_EQ(c.SendCancelConnection(1, false, &result), 0);
  EXPECT_EQ(result, 1);
  // 115: the request unchanged (status 0).
  std::vector<uint8_t> raw = RawExchange(kMainAgentPipeName, 115, 0, {9, 0, 0, 0});
  // The 16-byte header and the 4-byte body return with the 9 still in place. Only the status word
  // 0 tells this echo from an answer that a sink filled in, which carries 1.
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(Word(raw, 8), 0u);
  EXPECT_EQ(Word(raw, 16), 9u);
  EXPECT_EQ(c.GetPersonalOffState(&result), 6);
  // 300: {110, 1, 2, 0} and no body.
  raw = RawExchange(kMainAgentPipeName, 300, 0, {});
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(Word(raw, 0), 110u);
  EXPECT_EQ(Word(raw, 4), 1u);
  EXPECT_EQ(Word(raw, 8), 2u);
  EXPECT_EQ(Word(raw, 12), 0u);
  // Other answers are skipped.
  PIPE_SERVICE_INFO service{};
  EXPECT_EQ(c.SendToRequestServiceInfo(&service), 6);
}

// Nothing is added to the fixture. The separate class reuses SetUp and record_ and gives the tests
// their own suite, so names such as EveryIdWithASink can occur here again without a clash in
// gtest.
class SyncCatalogue : public MainCatalogue {};

TEST_F(SyncCatalogue, EveryIdWithASink) {
  HostProcess host(kAgentServerSync, true, kSyncAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHVOSyncAgentRequest c;

  uint32_t pid = 0;
  EXPECT_EQ(c.GetPid(&pid), 0);
  // The answer must be the process id of the started host, not that of this test, which shows that
  // the server really runs in the other process.
  EXPECT_EQ(pid, host.Process().Id());

  // Each text field of the sync request has 2,048 units, one of them for the terminator, so 2,047
  // of the 3,000 units arrive.
  std::u16string longText(3000, u'x');
  EXPECT_EQ(c.SendSyncReq(u"", longText.c_str(), PCMD_SYNC_MANUAL), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncManual"), "OnSyncManual id=2 sender=3 t1= t2len=2047");
  // A null second text is accepted: the request goes out with success and the first text intact.
  EXPECT_EQ(c.SendSyncReq(u"auto", nullptr, PCMD_SYNC_AUTO), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncAuto"), "OnSyncAuto id=3 t1=auto");

  // The list record has a fixed 12,536 bytes: 200 before the entries and three entries of 4,112.
  // Of the five entries passed, those with kinds 10 to 12 arrive, and the count is lowered to 3 to
  // match.
  PIPE_SYNC_CONFIG_ENTRY entries[5] = {};
  for (int i = 0; i < 5; ++i) {
    entries[i].kind = 10 + i;
    CopyAgentText(entries[i].path1, 1024, (u"C:\\p" + std::u16string(1, u'0' + i)).c_str());
  }
  EXPECT_EQ(c.SendSyncConfigList(entries, u"first", u"second", 5), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncConfig"),
            "OnSyncConfig count=3 t1=first t2=second e0=10:C:\\p0 e1=11:C:\\p1 e2=12:C:\\p2");

  EXPECT_EQ(c.SendLoginInfoReq(u"me@example.org", u"u1", u"example.org", 443, u"SID=1", 1234567890123LL, 2, 3, 0,
                               4, 5, u"svc", 6),
            0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncLoginInfo id=5"),
            "OnSyncLoginInfo id=5 email=me@example.org user=u1 login=1234567890123 cookie=SID=1 "
            "domain=example.org port=443 v2=2 v3=3 v4=4 v5=5 service=svc trailing=6");
  // The ninth argument selects the message id: 0 sent id 5 above, and 1 sends id 6 here. The
  // record line is searched with the id in its prefix because both requests are logged under the
  // same name.
  EXPECT_EQ(c.SendLoginInfoReq(u"a", u"b", u"c", 1, u"d", 0, 0, 0, 1, 0, 0, u"e", 0), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnSyncLoginInfo id=6").empty());

  EXPECT_EQ(c.SendReqSyncFailLog(), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncFailLog"), "OnSyncFailLog id=7");
  EXPECT_EQ(c.SendOperCurrentSync(), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncOperCurrentSync"), "OnSyncOperCurrentSync id=19");
  EXPECT_EQ(c.ShowMigrateFailedItem(), 0);
  EXPECT_EQ(WaitRecord(record_, "OnShowMigrateFailedItem"), "OnShowMigrateFailedItem id=210");
  // The error text's field ends at byte 1020, where the first code begins. That is 510 units with
  // the terminator, so 509 of the 600 remain and the two codes after them stay intact.
  EXPECT_EQ(c.SendSyncFailErrCode(std::u16string(600, u'e').c_str(), 7, 8), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncError"), "OnSyncError len=509 c1=7 c2=8");
  EXPECT_EQ(c.SendDiskSpace(1, 2, 3, 4, 5, 6, int64_t(1) << 50), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncDiskSpace"), "OnSyncDiskSpace values=1,2,3,4,5,6,1125899906842624");
  auto noti = std::make_unique<PIPE_SYNC_NOTI_INFO>();
  std::memset(noti.get(), 0, sizeof *noti);
  // Marking the first and the last byte shows that the whole 19,624-byte body arrives, without
  // relying on any field inside it.
  reinterpret_cast<uint8_t*>(noti.get())[0] = 1;
  reinterpret_cast<uint8_t*>(noti.get())[sizeof *noti - 1] = 2;
  EXPECT_EQ(c.SendNotiInfo(noti.get()), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncNotiInfo body=yes"), "OnSyncNotiInfo body=yes first=1 last=2");
  // A null pointer is a valid call: the same notification goes out without a body, and the sink is
  // told that there is none.
  EXPECT_EQ(c.SendNotiInfo(nullptr), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnSyncNotiInfo body=none").empty());
  EXPECT_EQ(c.SendAccessRestrictStatus(true), 0);
  EXPECT_EQ(WaitRecord(record_, "OnAccessRestrictStatus"), "OnAccessRestrictStatus flag=1");

  // Id 13 answers exactly 12552 bytes; the count word 5 yields 3 entries.
  std::vector<uint8_t> raw = RawExchange(kSyncAgentPipeName, 13, 0, std::vector<uint8_t>(12536, 0));
  EXPECT_EQ(raw.size(), 12552u);
  std::vector<PIPE_SYNC_CONFIG_ENTRY> got;
  EXPECT_EQ(c.GetSyncConfig(&got), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].kind, 3);
  EXPECT_EQ(got[2].value, 1002);
  EXPECT_EQ(Text(got[2].path1, 1024), u"C:\\cfg2");

  stSYNC_SETTING_INFO setting;
  EXPECT_EQ(c.GetSyncSetting(&setting), 0);
  EXPECT_TRUE(setting.present);
  EXPECT_EQ(setting.rootPath, kSettingRoot);
  EXPECT_EQ(setting.firstFlag, 1);
  EXPECT_EQ(setting.wholeRootFlag, 0);
  EXPECT_EQ(setting.folders, (std::map<std::u16string, std::u16string>{{u"/A", u"1"}, {u"/B", u"2"}}));

  // The folder map is ordered by key, so "/A" is sent before "/B" whatever the order here. The
  // text "/A|1:/B|2" has 9 units, with the terminator 20 bytes, which follow the 2,052-byte
  // setting record: 2,072 in all.
  stSYNC_SETTING_INFO out;
  out.rootPath = u"C:\\Root";
  out.folders = {{u"/B", u"2"}, {u"/A", u"1"}};
  EXPECT_EQ(c.SetSyncSetting(out), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSetSyncSetting"),
            "OnSetSyncSetting length=2072 b0=0 b1=0 b2050=0 root=C:\\Root whole=0 text=/A|1:/B|2");
  // With the whole root selected the folder list is left out, although out.folders is still
  // filled, so the length falls back to 2,052. The longer search prefix below is needed because
  // the earlier line begins with the same name.
  out.wholeRootFlag = 1;
  EXPECT_EQ(c.SetSyncSetting(out), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnSetSyncSetting length=2052 b0=0 b1=0 b2050=0 root=C:\\Root whole=1").empty());

  int32_t s = 0, a = 0, b = 0;
  EXPECT_EQ(c.GetCurrentSyncState(&s, &a, &b), 0);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 20);
  EXPECT_EQ(c.GetErrorlogCount(), 17);
  EXPECT_EQ(c.GetSynchronizationState(&s), 0);
  EXPECT_EQ(s, 9);

  // Only "/docs" has subfolders here. In the sent text '?' joins them to their folder, '|'
  // precedes the number and ':' separates the folders, which gives "/docs?a?b|0:/pics|0".
  std::map<std::u16string, std::vector<std::u16string>> sub{{u"/docs", {u"a", u"b"}}};
  std::map<std::u16string, int32_t> numbers;
  int32_t code = 0;
  EXPECT_EQ(c.IsSyncFolderUnCheck({u"/docs", u"/pics"}, sub, &code, &numbers), 0);
  EXPECT_EQ(WaitRecord(record_, "OnIsSyncFolderUnCheck"), "OnIsSyncFolderUnCheck length=44 text=/docs?a?b|0:/pics|0");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(numbers, (std::map<std::u16string, int32_t>{{u"X", 5}, {u"Y", 7}}));
  // The map is also changed by the call: "/pics" was passed without subfolders and has an entry
  // afterwards. A caller that reuses the map must expect the added key.
  EXPECT_EQ(sub.count(u"/pics"), 1u);

  // Unknown ids and sub-kinds are not answered.
  EXPECT_TRUE(RawExchange(kSyncAgentPipeName, 12, 0, {}).empty());
  std::vector<uint8_t> hybrid(2052, 0);
  hybrid[0] = 5;
  EXPECT_TRUE(RawExchange(kSyncAgentPipeName, 25, 0, hybrid).empty());
  // The server still answers after the two ignored requests, so an unknown id ends just its own
  // connection and not the server.
  uint32_t again = 0;
  EXPECT_EQ(c.GetPid(&again), 0);
}

// These queries go to the sync server's pipe through another client class. They share id 25, and
// the first word of the body selects the sub-kind, which is why the raw requests set body[0].
TEST_F(SyncCatalogue, HybridQueries) {
  HostProcess host(kAgentServerSync, true, kSyncAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHVOHybridAgentRequest c;

  HYBRID_SYNC_INFO_DATA data{};
  EXPECT_EQ(c.GetHybridSyncInfo(&data), 0);
  EXPECT_EQ(data.state, 1);
  EXPECT_EQ(Text(data.rootPath, 1024), kHybridRoot);
  // Sub-kind 9 is answered with sender 2.
  std::vector<uint8_t> body(2052, 0);
  body[0] = 9;
  std::vector<uint8_t> raw = RawExchange(kSyncAgentPipeName, 25, 0, body);
  ASSERT_EQ(raw.size(), 16u + 2052u);
  EXPECT_EQ(Word(raw, 4), 2u);

  FileAdvancedInfoWithParent info;
  // The sink logs the record as it was before filling it in: found 1, both states -1 and both
  // trailing values 4 are the defaults of InitFileAdvanceInfoWithParent.
  ASSERT_EQ(c.SendReqeustAttributeInfo(u"C:\\x\\file.txt", &info), 0);
  EXPECT_EQ(WaitRecord(record_, "OnGetFileAdvancedAttributes path=C:\\x\\file.txt"),
            "OnGetFileAdvancedAttributes path=C:\\x\\file.txt found=1 states=-1,-1 trailing=4,4");
  // Into the engine's own record, field by field.
  EXPECT_EQ(info.item.kind, 1u);
  EXPECT_EQ(info.item.id, kItemId);  // all 64 bits
  EXPECT_EQ(info.item.stamp, 77);
  EXPECT_EQ(info.item.writeFlag, -1);
  EXPECT_EQ(info.item.extraValue8, kOwner);
  EXPECT_EQ(info.item.ownerName, u"key-1");
  EXPECT_EQ(info.item.path, u"C:\\x\\file.txt");
  EXPECT_EQ(info.item.rootPath, u"third");
  EXPECT_EQ(info.item.groupPermission[1], 4u);
  EXPECT_EQ(info.ancestorKinds, 0x202u);
  EXPECT_EQ(info.value1, kExtra4);
  EXPECT_EQ(info.name, u"extra");
  EXPECT_EQ(info.parent.path, u"C:\\parent");
  EXPECT_EQ(info.parent.groupPermission[2], 9u);

  FileAdvancedInfoWithParent untouched;
  // The marker 12345 shows that a lookup without a result, reported as 7, leaves the caller's
  // record alone instead of filling it with defaults.
  untouched.ancestorKinds = 12345;
  EXPECT_EQ(c.SendReqeustAttributeInfo(u"C:\\unknown", &untouched), 7);
  EXPECT_EQ(untouched.ancestorKinds, 12345u);

  int32_t flag = -1;
  EXPECT_EQ(c.SendRequestFileLinkInfo(u"C:\\x", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(c.SendReqeustMalwareInfo(u"C:\\virus", &flag), 0);
  EXPECT_EQ(flag, 1);

  // The outputs start at -1, so the 0 and the 99 expected below must have been written by the
  // call. A query for no items with null data is valid and still reaches the sink.
  int32_t v1 = -1, v2 = -1, v3 = -1;
  EXPECT_EQ(c.SendRequestLockInfo(0, 0, nullptr, &v1, &v2, &v3), 0);
  EXPECT_EQ(WaitRecord(record_, "OnCheckLockInfo"), "OnCheckLockInfo count=0 n=0");
  EXPECT_EQ(v1, 0);
  EXPECT_EQ(v3, 99);
  const uint8_t data10[10] = {};
  // The count 2 and the length 10 come back in v1 and v2, which shows that the two arguments are
  // not swapped on the way.
  EXPECT_EQ(c.SendRequestLockInfo(2, 10, data10, &v1, &v2, &v3), 0);
  EXPECT_EQ(v1, 2);
  EXPECT_EQ(v2, 10);
}

// The process id is answered by the server itself, so it works without a sink. The two state
// queries fail differently: 6 for the synchronization state and 4 for the sync setting, whose
// present flag stays false.
TEST_F(SyncCatalogue, WithoutASink) {
  HostProcess host(kAgentServerSync, false, kSyncAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHVOSyncAgentRequest c;
  uint32_t pid = 0;
  EXPECT_EQ(c.GetPid(&pid), 0);
  EXPECT_EQ(pid, host.Process().Id());
  // Echo ids answer with status 0.
  std::vector<uint8_t> raw = RawExchange(kSyncAgentPipeName, 20, 0, std::vector<uint8_t>(12, 0));
  ASSERT_EQ(raw.size(), 28u);
  EXPECT_EQ(Word(raw, 8), 0u);
  int32_t s = 0;
  EXPECT_EQ(c.GetSynchronizationState(&s), 6);
  stSYNC_SETTING_INFO setting;
  EXPECT_EQ(c.GetSyncSetting(&setting), 4);
  EXPECT_FALSE(setting.present);
}

TEST_F(SyncCatalogue, NoSyncSettingAnswersALengthOfZero) {
  ::setenv("QBX_AGENT_NO_SETTING", "1", 1);
  // The host takes its environment when it is started, so the variable is set just around this
  // constructor. It is removed before the ASSERT below, since an early return there would
  // otherwise leave it set for the hosts of later tests.
  HostProcess host(kAgentServerSync, true, kSyncAgentPipeName);
  ::unsetenv("QBX_AGENT_NO_SETTING");
  ASSERT_TRUE(host.Started());
  std::vector<uint8_t> raw = RawExchange(kSyncAgentPipeName, 16, 0, {});
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(Word(raw, 0), 16u);
  EXPECT_EQ(Word(raw, 8), 1u);
  EXPECT_EQ(Word(raw, 12), 0u);
  CHVOSyncAgentRequest c;
  stSYNC_SETTING_INFO setting;
  // An answer of length 0 is reported as 1, so a caller can tell "no setting" from the 4 returned
  // when no sink is there to ask.
  EXPECT_EQ(c.GetSyncSetting(&setting), 1);
}

TEST_F(MainCatalogue, ThumbnailIds) {
  CHVOThumbAgentRequest c;
  // No thumbnail server: 6 at once.
  EXPECT_EQ(c.SendLogout(), 6);
  HostProcess host(kAgentServerThumbnail, true, kThumbnailAgentPipeName);
  ASSERT_TRUE(host.Started());
  auto info = std::make_unique<PIPE_LOGIN_INFO>();
  // The fields not set below, such as the user id, go out as zeros instead of whatever the heap
  // block held.
  std::memset(info.get(), 0, sizeof *info);
  CopyAgentText(info->cookie, 3072, kCookie);
  CopyAgentText(info->domain, 64, kDomain);
  info->port = 10443;
  CopyAgentText(info->service, 1024, kService);
  EXPECT_EQ(c.SendLoginInfo(*info), 0);
  EXPECT_EQ(WaitRecord(record_, "OnLoginInfo"),
            "OnLoginInfo cookie=SESSION=c00k1e domain=example.org port=10443 service=service-text");
  EXPECT_EQ(c.SendLogout(), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnLogout").empty());
  EXPECT_EQ(c.SendKeepAlive(0), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnKeepAlive byte=0").empty());
  // Without an argument the keep-alive byte is 1. The record is searched with the byte in the
  // prefix, so the line of the previous call cannot satisfy this check.
  EXPECT_EQ(c.SendKeepAlive(), 0);
  EXPECT_FALSE(WaitRecord(record_, "OnKeepAlive byte=1").empty());
  // The sink is told about this id although the sender gets no answer. That differs from id 107 on
  // the main server, where the sink is told as well but the request comes back with status 2.
  EXPECT_TRUE(RawExchange(kThumbnailAgentPipeName, 120, 0, {}).empty());
  EXPECT_FALSE(WaitRecord(record_, "OnRequest120").empty());
}

}  // namespace
