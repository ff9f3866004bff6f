// The libcurl transport's certificate trust: the machine's CA bundle (the
// system store and the test CA) from the process's shared trust store, peer
// and host verified, a replaced bundle used from the next new connection.
#include <curl/curl.h>

#include <filesystem>

#include "rest_fixture.h"
#include "testing/machine_fixture.h"
#include "testpeers.h"

namespace resttest {
namespace {

namespace tp = qbx::testpeers;

struct Answer : NetWorkCallbackHandler {
  std::string header, body;
  int64_t OnHeader(const char* data, int32_t length) override {
    header.assign(data, static_cast<size_t>(length));
    return 0;
  }
  int64_t OnBody(const char* data, int32_t length) override {
    body.assign(data, static_cast<size_t>(length));
    return 0;
  }
};

class CurlTrustTest : public RestTest {
 protected:
  // One GET on `net`'s kept handle; libcurl's result.
  static int Get(CurlNetWork& net, const std::string& host, const std::string& path, Answer* answer = nullptr) {
    Answer local;
    net.SetCallbackTarget(answer ? answer : &local);
    if (!net.IsConnected() && !net.Connect(host)) return -1;
    RequestHead head;
    head.method = "GET";
    head.host = host;
    head.path = path;
    head.timeoutMs = 20000;
    net.SendHeader(head);
    net.SendData(nullptr, 0);
    net.SetCallbackTarget(nullptr);
    return net.LastCurlCode();
  }
  // A server with `cert`, reached as `host`, answering "hello from <host>".
  static std::unique_ptr<tp::TestHttpsServer> Serve(const tp::ServerCert& cert, const std::string& host) {
    auto s = std::make_unique<tp::TestHttpsServer>();
    EXPECT_TRUE(s->Start(cert, [host](const tp::HttpRequest&) {
      tp::HttpResponse r;
      r.body = "hello from " + host;
      return r;
    }));
    plat::netmap::AddMapping(host, 443, "127.0.0.1", s->Port());
    return s;
  }
};

TEST_F(CurlTrustTest, KeptAndNewConnectionsReachTheStandInThroughTheBundle) {
  CurlNetWork kept;
  Answer a;
  ASSERT_EQ(Get(kept, kApiHost, "/", &a), CURLE_OK);
  EXPECT_EQ(a.header.rfind("HTTP/", 0), 0u) << a.header;
  EXPECT_EQ(Get(kept, kApiHost, "/"), CURLE_OK) << "the kept handle";
  for (int i = 0; i < 3; ++i) {
    CurlNetWork fresh;
    EXPECT_EQ(Get(fresh, kApiHost, "/"), CURLE_OK) << "new handle " << i;
  }
  EXPECT_EQ(Seen().size(), 5u) << "every request reached the stand-in";
}

// Certificates the bundle does not vouch for are refused; installing their
// CA makes the next new connection trust them and no longer the stand-in's.
TEST_F(CurlTrustTest, UnknownCaAndWrongNameAreRefusedAndAReplacedBundleIsUsedNext) {
  struct TempDir {
    std::filesystem::path path = plat::testing::MakeTempDir("pki-second");
    ~TempDir() { std::filesystem::remove_all(path); }
  } dir;
  tp::TestCa second = tp::MakeTestCa(dir.path);
  auto other = Serve(tp::MakeServerCert(second, {"other.test"}, "other"), "other.test");
  auto misnamed = Serve(tp::MakeServerCert(second, {"elsewhere.test"}, "misnamed"), "misnamed.test");

  CurlNetWork net;
  Answer a;
  ASSERT_EQ(Get(net, kApiHost, "/"), CURLE_OK);
  EXPECT_EQ(Get(net, "other.test", "/", &a), CURLE_PEER_FAILED_VERIFICATION) << "an unknown CA";
  EXPECT_TRUE(a.body.empty());

  plat::netmap::InstallTestCa(second.certPem);
  ASSERT_EQ(Get(net, "other.test", "/", &a), CURLE_OK) << "the replaced bundle, on the same handle";
  EXPECT_EQ(a.body, "hello from other.test");
  EXPECT_EQ(Get(net, "misnamed.test", "/"), CURLE_PEER_FAILED_VERIFICATION) << "a trusted CA, another name";
  CurlNetWork fresh;
  EXPECT_EQ(Get(fresh, kApiHost, "/"), CURLE_PEER_FAILED_VERIFICATION) << "the stand-in's CA left the bundle";
  EXPECT_EQ(Get(fresh, "other.test", "/"), CURLE_OK);
  EXPECT_EQ(other->RequestCount(), 2);
  EXPECT_EQ(misnamed->RequestCount(), 0);
}

}  // namespace
}  // namespace resttest
