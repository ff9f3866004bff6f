// The folder zip (checked with Python's zip reader) and the log upload to a
// loopback storage host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "FolderZip.h"
#include "LogUpload.h"
#include "ProxyConfig.h"
#include "http_test_support.h"
#include "plat/settings.h"
#include "testing/text_match.h"

using namespace logtest;
using namespace httptest;

namespace {

// Entry name -> content, as Python's zipfile reads the archive.
std::map<std::string, std::string> ReadZip(const std::filesystem::path& zip) {
  // Prints one line per entry: name, size and content in hex. Hex keeps line breaks, tabs and zero
  // bytes in the content from upsetting the parsing below.
  std::string script =
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "  d=z.read(i)\n"
      "  sys.stdout.write('%s\\t%d\\t%s\\n'%(i.filename,len(d),d.hex()))\n";
  std::filesystem::path py = zip;
  py += ".py";
  std::ofstream(py) << script;
  std::string cmd = "python3 '" + py.string() + "' '" + zip.string() + "'";
  std::map<std::string, std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  // Python's read checks each entry's CRC and raises on a mismatch, so a damaged archive ends the
  // script with a non-zero status and fails here.
  EXPECT_EQ(::pclose(p), 0) << "the zip reader refused the archive";
  size_t i = 0;
  while (i < all.size()) {
    size_t e = all.find('\n', i);
    std::string line = all.substr(i, e - i);
    i = e + 1;
    // The name ends at the first tab and the hex starts after the second; the size between them is
    // not used. Each pair of digits becomes one byte, so "61" gives "a".
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    std::string hex = line.substr(t2 + 1), data;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) data += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    out[line.substr(0, t1)] = data;
  }
  return out;
}

class Zip : public LogTest {};

TEST_F(Zip, EntriesNamedByTheirRelativePath) {
  std::u16string root = DataRoot() + u"\\ziptree";
  std::filesystem::path host = plat::HostPathOf(root);
  std::filesystem::create_directories(host / "sub");
  std::filesystem::create_directories(host / "empty");
  std::ofstream(host / "a.txt") << "alpha";
  std::ofstream(host / "sub" / "log.txt") << "in sub";
  std::string big(200000, '\0');
  // A varying pattern shows lost or shifted blocks that equal bytes would hide. In hex the file is
  // 400,000 characters, so the reader above needs several rounds of its 65,536-byte buffer.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream(host / "big.bin", std::ios::binary) << big;
  // held open for writing with read sharing, as the log writers do
  plat::File held = plat::File::Open(root + u"\\held.log", plat::faccess::kGenericWrite,
                                     plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kCreateAlways);
  ASSERT_TRUE(held);
  uint32_t w = 0;
  held.Write("held", 4, &w);
  std::string folder = WideToAnsi(root);
  std::string zip1 = WideToAnsi(DataRoot() + u"\\one.zip"), zip2 = WideToAnsi(DataRoot() + u"\\two.zip");
  ASSERT_TRUE(ZipFolder(folder, zip1, ""));
  // The third argument is put before each relative path, joined by a backslash; an empty one adds
  // nothing.
  ASSERT_TRUE(ZipFolder(folder, zip2, "logs"));
  auto one = ReadZip(plat::HostPathOf(AnsiToWide(zip1)));
  std::map<std::string, std::string> expect = {
      {"a.txt", "alpha"}, {"sub\\log.txt", "in sub"}, {"big.bin", big}, {"held.log", "held"}};
  EXPECT_EQ(one, expect);
  auto two = ReadZip(plat::HostPathOf(AnsiToWide(zip2)));
  EXPECT_EQ(two.count("logs\\sub\\log.txt"), 1u);
  // Four files, four entries: neither "empty" nor "sub" gets an entry of its own.
  EXPECT_EQ(two.size(), 4u);
  EXPECT_FALSE(ZipFolder(WideToAnsi(DataRoot() + u"\\missing"), WideToAnsi(DataRoot() + u"\\three.zip"), ""));
}

// ---- upload ------------------------------------------------------------------

class Upload : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    plat::SetMachineSetting("computer.name", "PC-1");
    TrustTestCa();
    CProxyConfig::GetInstance().Reload();
    // The handler reads reply when a request arrives, so a test can change the answer between
    // uploads. The host is mapped afterwards because the port is known only once the server runs.
    ASSERT_TRUE(server.Start(ThePki().cert, [this](const qbx::testpeers::HttpRequest& r) {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(r);
      qbx::testpeers::HttpResponse resp;
      resp.body = reply;
      return resp;
    }));
    MapHost(kStorageHost, server.Port());
  }
  void TearDown() override {
    // The handler uses mu, requests and reply, which are destroyed before server because they are
    // declared after it. Stopping the server here keeps it from touching them too late.
    server.Stop();
    LogTest::TearDown();
  }
  bool RunUpload(const std::u16string& credential) {
    CLogManager& m = CLogManager::GetInstance();
    m.StartUpload(credential);
    m.StartUpload(credential);  // a second call while running starts nothing
    // Waits at most 1000 times 10 ms, about ten seconds. The result is read after the upload has
    // ended, since StartUpload does not wait for it.
    for (int i = 0; i < 1000 && m.IsUploading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(m.IsUploading());
    return m.LastUploadResult();
  }
  qbx::testpeers::TestHttpsServer server;
  std::mutex mu;
  std::vector<qbx::testpeers::HttpRequest> requests;
  std::string reply = "{\"code\":0}";
};

TEST_F(Upload, ArchiveOfTheLogFilesGoesByOnePut) {
  RecordingCollector rec;
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"first line for the archive");
  // A folder with "send_" in its name has to be gone after the upload, even with the text in the
  // middle. The plain file send_x has to stay and is archived too.
  std::filesystem::create_directories(plat::HostPathOf(LogFolderOf(u"")) / "old_send_1");
  std::filesystem::create_directories(plat::HostPathOf(LogFolderOf(u"")) / "subfolder");
  std::ofstream(plat::HostPathOf(LogFolderOf(u"")) / "subfolder" / "x.log") << "not archived";
  std::ofstream(plat::HostPathOf(LogFolderOf(u"")) / "send_x") << "a file stays";
  std::u16string cookie = u"A=1; OLBRIX_RE_LOC=kr1; B=2";
  ASSERT_TRUE(RunUpload(cookie));
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.Header("host"), kStorageHost);
  EXPECT_EQ(r.Header("cookie"), WideToUtf8(cookie));
  std::vector<std::string> m;
  ASSERT_TRUE(plat::testing::FullMatch(
      r.target,
      R"(/k/wvesk/r/tvq-kr1_(\d{8})/Plexor-PC/Plexor_(\d{14})_PC%2D1\?resourceName=unkown_(\d{14})\.zip&writeMode=overWrite)",
      &m))
      << r.target;
  // The day in the folder name has to match the first eight digits of the 14-digit stamp.
  EXPECT_EQ(m[0], m[1].substr(0, 8));
  std::filesystem::path zip = plat::HostPathOf(DataRoot() + u"\\got.zip");
  std::ofstream(zip, std::ios::binary) << r.body;
  auto entries = ReadZip(zip);
  auto files = LogFiles(LogFolderOf(u""));
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(entries.size(), 2u) << "the log file and send_x; no sub-folder";
  ASSERT_EQ(entries.count(files[0].filename().string()), 1u);
  EXPECT_NE(ReadLogText(files[0]).find("first line for the archive"), std::string::npos);
  // FF FE is the UTF-16 little-endian byte order mark: the log goes into the archive byte for
  // byte, not converted.
  EXPECT_EQ(entries.at(files[0].filename().string()).substr(0, 2), "\xFF\xFE");
  // nothing of the upload stays in the log folder
  for (auto& e : std::filesystem::directory_iterator(plat::HostPathOf(LogFolderOf(u"")))) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".zip"), std::string::npos) << name;
    EXPECT_FALSE(e.is_directory() && name.find("send_") != std::string::npos) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(plat::HostPathOf(LogFolderOf(u"")) / "send_x"));
  EXPECT_TRUE(rec.Has("https://storage.quenbox.example/k/wvesk/r/tvq-kr1_"));
}

TEST_F(Upload, RefusedRepliesAndEncodedNames) {
  RecordingCollector rec;
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"line");
  reply = "{\"code\":1}";
  EXPECT_FALSE(RunUpload(u"OLBRIX_SES=1"));
  EXPECT_TRUE(rec.Has(" upload log file fails,reason:{\"code\":1} filename:unkown_"));
  EXPECT_TRUE(rec.Has(" upload log file fails"));
  ASSERT_EQ(requests.size(), 1u);
  // The cookie has no OLBRIX_RE_LOC, so nothing stands between "tvq-" and the underscore.
  EXPECT_EQ(requests[0].target.rfind("/k/wvesk/r/tvq-_", 0), 0u) << "no location: empty";
  // empty credential: nothing is sent
  EXPECT_FALSE(RunUpload(u""));
  EXPECT_EQ(requests.size(), 1u);
  // names from the account go into the URL one component each
  CLogManager& mgr = CLogManager::GetInstance();
  ASSERT_TRUE(mgr.SetLogSettings(3, 2, u"u 1&x=y", u""));
  mgr.StartUpload(u"OLBRIX_RE_LOC=a/b?c;");
  for (int i = 0; i < 1000 && mgr.IsUploading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(requests.size(), 2u);
  // Left as they are, the slash would add a path level and the question mark would start the query
  // early.
  EXPECT_EQ(requests[1].target.find("/k/wvesk/r/tvq-a%2Fb%3Fc_"), 0u) << requests[1].target;
  // The same name appears in the path and in the query, where a plain & would begin another
  // parameter. The space becomes %20, & becomes %26 and = becomes %3D.
  EXPECT_NE(requests[1].target.find("_u%201%26x%3Dy_PC%2D1?resourceName=u%201%26x%3Dy_"), std::string::npos)
      << requests[1].target;
}

TEST(UploadReply, OnlyAnIntegralZeroCodeSucceeds) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {{"{\"code\":0}", true}, {"{\"code\":0.0}", true},  {"{\"code\":\"0\"}", false},
               {"{\"code\":1}", false}, {"{}", false},            {"not json", false},
               {"", false},             {"[0]", false},           {"{\"code\":0.5}", false}};
  // 0.0 passes because its value is whole, while 0.5 must not be cut down to 0. The string "0", a
  // missing code, an array and text that is not JSON all count as failure.
  for (auto& c : cases) EXPECT_EQ(CLogManager::IsUploadSuccess(c.body), c.ok) << c.body;
}

}  // namespace
