// The host handlers of the library and its process-wide functions: the
// location path, transports, header values, the upload-address store, the
// unique key, the proxy test against real proxies, and what never reaches a
// log.
#include "controller_fixture.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "CurlNetWork.h"
#include "HpsocketNetWork.h"
#include "JsonGetters.h"
#include "LegacyRecords.h"
#include "RootListCathe.h"
#include "plat/module.h"
#include "plat/process.h"
#include "testpeers.h"
#include "webdavlib_testing.h"

namespace ctltest {
namespace {

namespace tp = qbx::testpeers;

// Calls the host handlers and process-wide functions directly, without a controller where none is
// needed. Much of what they use is shared by the whole process: the cookie, the unique key, the
// registry of root caches and one open database behind the CSyncLogInfo objects. Closing that
// database through one object therefore affects handlers that hold another. Tests set this state
// up in a fixed order before they query a handler. Secrets uses the same fixture with full logging
// switched on, sends requests that carry credentials and then searches the logs for them.
class Handlers : public ControllerTest {};

// An empty text passes too, so callers check the length as well.
bool IsUpperHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); });
}

TEST_F(Handlers, LocationPathAndItsFallBacks) {
  // The personal cache reads its location (31) when the registry of caches is
  // made; the handler's fall-back reads the registry value (11) each time.
  SetResourceLocation(u"31");
  ResetRootListCatheRegistryForTest();
  RootListCatheRegistry& registry = GetRootListCatheRegistry();
  SetResourceLocation(u"11");
  SharingOwnerFolderInfo team, neg;
  team.name = u"Team";
  team.resourceLocation = 21;
  neg.name = u"Neg";
  neg.resourceLocation = static_cast<uint32_t>(-7);
  neg.isCloudStorage = 1;
  // The location is stored unsigned, as 4294967289, and has to come back as the text "-7"; the
  // handler reads it as signed.
  SharedRootCathe(registry).SetEntries({team, neg});
  RootCathiListHandlerImp h;
  // A row of the sync state database for the key-only lookups.
  CSyncLogInfo db;
  ASSERT_TRUE(db.IsOpen());
  ASSERT_EQ(db.SetSyncConfig(u"C:\\Sync"), 0);
  // The row starts zeroed because the copies below write no terminator; the zeros behind the
  // copied text end the strings.
  SYNC_LOG_INFO row{};
  const std::u16string file = u"C:\\Sync\\. Personal_Root\\Docs\\A.TXT";
  const std::u16string rel = u"\\. Personal_Root\\Docs/Mixed.TXT";
  std::copy(file.begin(), file.end(), row.file_name);
  // The relative path lies under the personal root, so a lookup by key alone that finds this row
  // ends at the personal cache and gives 31. An unknown key leaves an empty path and gives the
  // registry's 11, so the two routes can be told apart.
  std::copy(rel.begin(), rel.end(), row.relative_path);
  row.file_resourcekey = u"RowKey1";
  ASSERT_EQ(db.SetSyncInfo(row), 0);

  struct Case {
    const char* name;
    std::u16string key, path, location;
    int32_t storage;
  };
  const Case cases[] = {
      {"a path: lower case, back slashes", u"K", u"/. Shared_folder/TEAM/Sub/A.TXT", u"21", 0},
      {"a negative location", u"", u"\\. Shared_folder\\Neg", u"-7", 1},
      {"no cache serves it: the registry value", u"", u"/Docs", u"11", 0},
      {"only a key the database holds: its relative path", u"RowKey1", u"", u"31", 0},
      {"a key the database does not hold: an empty path", u"Nope", u"", u"11", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(h.GetResourceLocation(k.key, k.path), k.location);
    EXPECT_EQ(h.GetStorageType(k.key, k.path), k.storage);
    // Repeats the answer of the GetStorageType call just before it, so the order of these checks
    // matters.
    EXPECT_EQ(h.GetLastStorageType(), k.storage);
  }
  // An empty registry value is passed on as an empty text and is not turned into "0".
  SetResourceLocation(u"");
  EXPECT_EQ(h.GetResourceLocation(u"", u"/x"), u"");
  ResetRootListCatheRegistryForTest();
}

TEST_F(Handlers, TransportsHeaderValuesAndTexts) {
  NetworkMangerImp net;
  auto curl = net.GetNetWorkHandler(0);
  auto socket = net.GetNetWorkHandler(1);
  EXPECT_NE(dynamic_cast<CurlNetWork*>(curl.get()), nullptr);
  EXPECT_NE(dynamic_cast<HpsocketNetWork*>(socket.get()), nullptr);
  EXPECT_EQ(net.GetNetWorkHandler(0), curl);  // made once, kept
  EXPECT_EQ(net.GetNetWorkHandler(1), socket);
  // Asked twice to show that an unknown type leaves nothing behind that the next call would
  // return.
  EXPECT_EQ(net.GetNetWorkHandler(2), nullptr);
  EXPECT_EQ(net.GetNetWorkHandler(2), nullptr);
  EXPECT_EQ(net.GetNetWorkHandler(-1), nullptr);

  HeaderInfoHandlerImp header;
  // The cookie is set as UTF-8 and kept as wide text: the two bytes C3 A4 become the one character
  // U+00E4 and turn back into the same bytes on reading.
  header.SetCookie("VKX_SES=\xC3\xA4; OLBRIX_SES=s");
  EXPECT_EQ(GetCookie(), u"VKX_SES=\u00e4; OLBRIX_SES=s");
  EXPECT_EQ(header.GetCookie(), "VKX_SES=\xC3\xA4; OLBRIX_SES=s");
  EXPECT_EQ(header.GetTransKey().rfind("trans-key: ", 0), 0u);
  // The prefix "trans-key: " has 11 characters, so a longer text means that a value follows it.
  EXPECT_GT(header.GetTransKey().size(), 11u);
  EXPECT_EQ(header.GetUserAgent().rfind("TevrinOlbrixDrive-OLBRIX/", 0), 0u);
  EXPECT_EQ(header.GetProcessUniqueKey(), GetProcessUniqueKey());
  SetUniqueKey(u"kim");
  EXPECT_EQ(header.GetUniqueKey(), WideToUtf8(GetUniqueKey()));
  EXPECT_EQ(header.GetUniqueKey().size(), 16u);

  UtilHandlerImp util;
  // The slash is encoded as well, so the function suits a single value and not a whole path.
  // Characters beyond ASCII are encoded byte by byte from their UTF-8 form.
  EXPECT_EQ(util.UrlEncodeA(u"a b/\u00e4"), "a%20b%2F%C3%A4");
  EXPECT_EQ(util.UrlEncodeW(u"a b"), u"a%20b");
  EXPECT_EQ(util.UrlEncodeA(u""), "");
  EXPECT_EQ(util.GetApiHost(), "api.quenbox.example");  // the installation's default
  FILETIME_VALUE t = 0;
  bool range = false;
  EXPECT_TRUE(util.ParseIsoTime(u"2024-03-05T10:20:30+09:00", &t, &range));
  EXPECT_EQ(util.FormatIsoTime(t), "2024-03-05T10:20:30+09:00");

  LogHandlerImp log;
  log.WriteLogA(2, "handler line \xC3\xA4");
  EXPECT_NE(AllLogs().find("handler line \xC3\xA4"), std::string::npos);

  // Numbers as the answer readers read them.
  struct Number {
    const char* text;
    int32_t value;
  };
  // Leading blanks and a sign are accepted, and reading stops at the first character that is not a
  // digit. A number too large for 32 bits gives 0 and is not held at the limit.
  for (const Number& n : {Number{"12ab", 12}, Number{"ab", 0}, Number{"  -7x", -7}, Number{"+3", 3},
                          Number{"", 0}, Number{"99999999999", 0}})
    EXPECT_EQ(StrToIntChecked(n.text), n.value) << n.text;
}

TEST_F(Handlers, UploadAddressStore) {
  DBHandlerImp store;
  std::string host, path;
  EXPECT_FALSE(store.GetUploadURLinfo(u"C:\\f.bin", host, path));
  // The path has a letter outside ASCII, so insert, lookup and delete must convert it in the same
  // way to find the same row.
  EXPECT_TRUE(store.InsertUploadURL(u"C:\\f\u00e4.bin", "up.example", "/rl/11/file/upload/1?x=1"));
  EXPECT_TRUE(store.GetUploadURLinfo(u"C:\\f\u00e4.bin", host, path));
  EXPECT_EQ(host, "up.example");
  EXPECT_EQ(path, "/rl/11/file/upload/1?x=1");
  EXPECT_TRUE(store.DeleteUploadURL(u"C:\\f\u00e4.bin"));
  EXPECT_FALSE(store.GetUploadURLinfo(u"C:\\f\u00e4.bin", host, path));

  // A database that is not open: nothing is stored, found or removed (the
  // facade's 1000 is no success).
  CSyncLogInfo db;
  // The store is a separate object, yet closing through this one leaves it without a database,
  // because both use the one the process has open.
  db.CloseSyncLogMgr();
  // A preset host shows that a failed lookup leaves the caller's text alone.
  host = "kept";
  EXPECT_FALSE(store.InsertUploadURL(u"C:\\g.bin", "h", "/p"));
  EXPECT_FALSE(store.GetUploadURLinfo(u"C:\\g.bin", host, path));
  EXPECT_EQ(host, "kept");
  EXPECT_FALSE(store.DeleteUploadURL(u"C:\\g.bin"));
}

TEST_F(Handlers, AControllerUsesTheDatabaseTheProcessHasOpen) {
  // Another account's database is open in the process.
  CSyncLogInfo other;
  // Opened before any controller is made, since the controller's constructor is what might switch
  // the database.
  ASSERT_EQ(other.OpenSyncLogMgr(u"lee", u"\\PLVSyncLog_new.db"), 1);
  ASSERT_EQ(other.InsertUploadURL("C:\\lee.bin", "lee.example", "/lee"), 1);
  {
    CWebDAVController c;  // three facades; "recent_id0" is kim
    std::string host, path;
    // Checked while the controller is alive, and through the older object: the row for lee can be
    // found only if the open database is still lee's.
    EXPECT_EQ(other.GetUploadURLinfo("C:\\lee.bin", host, path), 1) << "the controller re-pointed the database";
    EXPECT_EQ(host, "lee.example");
  }
  // With the database closed, the next controller has to open one itself; the probe opens nothing
  // and so shows what the controller did.
  other.CloseSyncLogMgr();
  // With none open, the current account's is opened.
  CWebDAVController c;
  CSyncLogInfo probe;
  EXPECT_TRUE(probe.IsOpen());
  EXPECT_EQ(probe.InsertUploadURL("C:\\kim.bin", "kim.example", "/kim"), 1);
}

TEST_F(Handlers, TheUniqueKeyIsFixedInAProcessAndNewInAnother) {
  const char* first = GetProcessUniqueKey();
  // Compares the two pointers and not the characters, so it fails if a call builds a new buffer,
  // even one with equal text.
  EXPECT_EQ(GetProcessUniqueKey(), first);  // the same buffer
  const std::string key = first;
  EXPECT_EQ(key.size(), 11u);
  EXPECT_TRUE(IsUpperHex(key)) << key;

  auto keyOfAnotherProcess = [](const std::string& name) {
    // The helper is looked up beside the folder that holds the test program: two steps up from the
    // executable, then into test-helpers.
    const auto dir = std::filesystem::path(plat::MainExecutableHostPath()).parent_path().parent_path();
    // The process number in the name keeps test runs going on at the same time from reading each
    // other's file.
    const auto out = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    plat::ProcessStartInfo info;
    info.command_line = plat::JoinCommandLine({Utf8ToWide((dir / "test-helpers" / "webdavlib_helper_unique_key").string()),
                                               Utf8ToWide(out.string())});
    plat::Process p;
    // A helper that does not start or finish in time gives a text of 8 characters, which fails the
    // length check below with a readable message.
    if (!plat::Process::Start(info, &p) || p.Wait(20000) != plat::kWaitObject0) return std::string("<no run>");
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(out);
    return text;
  };
  const std::string a = keyOfAnotherProcess("qbx-key-a"), b = keyOfAnotherProcess("qbx-key-b");
  EXPECT_EQ(a.size(), 11u) << a;
  EXPECT_TRUE(IsUpperHex(a)) << a;
  EXPECT_NE(a, key);
  // Two helper runs are compared with each other too, which rules out a key that is merely the
  // same fixed text in every helper.
  EXPECT_NE(a, b);
}

TEST_F(Handlers, ProxyTestAgainstRealProxies) {
  tp::TinyProxy http;
  tp::Socks5Proxy socks;
  tp::SilentListener silent;
  ASSERT_TRUE(http.Start("kim", "pw1"));
  ASSERT_TRUE(socks.Start("kim", "pw1"));
  ASSERT_TRUE(silent.Start());
  // A port with no listener, so the connection to the proxy itself is refused.
  const uint16_t refused = tp::FreePort();
  // The web host is the target.
  plat::netmap::AddMapping("drive.quenbox.example", 443, "127.0.0.1", server->Port());
  struct Case {
    const char* name;
    int32_t type;
    uint16_t port;
    const char* user;
    const char* password;
    int32_t expect;
  };
  // The results separate the causes: 0 reached the target, 1 the proxy's port refused, 2 the proxy
  // rejected the credentials, and 3 covers the rest, including a proxy type that is not known even
  // though its port works.
  const Case cases[] = {
      {"HTTP proxy", kProxyTypeHttp, http.Port(), "kim", "pw1", 0},
      {"SOCKS proxy", kProxyTypeSocks5, socks.Port(), "kim", "pw1", 0},
      {"a refusing port", kProxyTypeHttp, refused, "", "", 1},
      {"HTTP proxy, wrong password", kProxyTypeHttp, http.Port(), "kim", "bad", 2},
      {"SOCKS proxy, wrong password", kProxyTypeSocks5, socks.Port(), "kim", "bad", 2},
      {"a proxy that never answers", kProxyTypeHttp, silent.Port(), "", "", 3},
      {"no proxy type", 0, http.Port(), "kim", "pw1", 3},
      {"an unknown proxy type", 7, http.Port(), "kim", "pw1", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CheckProxyConnection(k.type, {"127.0.0.1", std::to_string(k.port), k.user, k.password}), k.expect);
  }
  // The target itself unreachable through a working proxy.
  plat::netmap::AddMapping("drive.quenbox.example", 443, "127.0.0.1", tp::FreePort());
  EXPECT_EQ(CheckProxyConnection(kProxyTypeHttp, {"127.0.0.1", std::to_string(http.Port()), "kim", "pw1"}), 3);
}

class Secrets : public ControllerTest {
 protected:
  // Full logging makes the search below meaningful, since it covers the detailed lines as well as
  // the errors.
  std::map<std::string, std::u16string> PlistValues() override { return {{"AppModuleInfo/FullLog", u"on"}}; }
};

TEST_F(Secrets, CookiesUniqueKeyAndProxyPasswordNeverReachALog) {
  // Created before the first request, so that messages sent along the way are recorded from the
  // start.
  logtest::RecordingCollector collector;
  SetUniqueKey(u"kim");
  const std::string unique = WideToUtf8(GetUniqueKey());
  ASSERT_EQ(unique.size(), 16u);
  CWebDAVController c;
  RecordingCallback cb;
  c.SetWebDAVCallback(&cb);
  stWEBDAV_ERROR_INFO err;
  // REST and legacy requests carry the cookie and the unique key; one answer
  // renews the session cookie, one fails (error lines are always written).
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u""};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(c.RequestProperty(&rp, &prop, &err, 20000), 0);
  Fault renewed;
  renewed.route = "cmdGetServerTime";
  renewed.rawHeaderLines = {"Set-Cookie: OLBRIX_SES=SecretRenewed9; Path=/"};
  ASSERT_TRUE(server->SetFault(renewed));
  stSERVER_TIME_RESULT t;
  ASSERT_EQ(c.RequestGetServerTime(nullptr, &t, &err, 20000), 0);
  // Confirms that the renewed cookie was taken over. Had it been ignored, its absence from the
  // logs would prove nothing.
  ASSERT_NE(GetCookie().find(u"SecretRenewed9"), std::u16string::npos);
  Fault broken;
  broken.route = "cmdGetDiskSpace";
  broken.status = 500;
  ASSERT_TRUE(server->SetFault(broken));
  int32_t kind = 2;
  stDISK_SPACE_RESULT space;
  // The return value is not checked, because the failed answer is wanted only for the error lines
  // it causes.
  c.RequestDiskSpace(&kind, &space, &err, 20000);
  stFILE_SIZE_PARAM fs{WKey("kim:/Docs/a.txt"), u""};
  stFILE_SIZE_RESULT fsr;
  ASSERT_EQ(c.RequestGetFileSize(&fs, &fsr, &err, 20000), 0);
  // A proxy test with credentials, refused and accepted.
  tp::TinyProxy http;
  ASSERT_TRUE(http.Start("kim", "ProxySecret5"));
  plat::netmap::AddMapping("drive.quenbox.example", 443, "127.0.0.1", server->Port());
  EXPECT_EQ(CheckProxyConnection(kProxyTypeHttp, {"127.0.0.1", std::to_string(http.Port()), "kim", "ProxySecret5"}), 0);
  EXPECT_EQ(CheckProxyConnection(kProxyTypeHttp, {"127.0.0.1", std::to_string(http.Port()), "kim", "WrongSecret6"}), 2);

  const std::string logs = AllLogs();
  ASSERT_NE(logs.find("[COOKIE_SES]Cookie old is =>"), std::string::npos);  // the logs were written
  ASSERT_NE(logs.find("RequestType:getPropertyRequest"), std::string::npos);
  std::vector<std::string> secrets = {"SecretRenewed9", "ProxySecret5", "WrongSecret6", unique};
  for (const char* name : {"VKX_SES=", "OLBRIX_SES=", "OLBRIX_RE_LOC="}) {
    // Cuts out the value between the name and the next semicolon. In "OLBRIX_SES=abc; x" the name
    // takes 11 characters and the semicolon is at 14, so 14 - 0 - 11 = 3 characters are kept.
    // Without a semicolon the rest of the text is taken.
    size_t at = cookie.find(name);
    ASSERT_NE(at, std::string::npos);
    size_t end = cookie.find(';', at);
    secrets.push_back(cookie.substr(at + std::strlen(name), end == std::string::npos ? end : end - at - std::strlen(name)));
  }
  // Each secret is searched for in the log files and in the messages sent to the collector, as
  // these are two separate ways out.
  for (const std::string& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(logs.find(s), std::string::npos);
    for (const std::string& m : collector.Messages()) EXPECT_EQ(m.find(s), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace ctltest
