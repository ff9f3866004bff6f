// The local IP addresses: the host name's IPv4 entries in the name
// service's order, appended to what the list holds; the local address of one
// HTTPS request to an in-process server, and the output left alone when the
// request fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "IPUtil.h"
#include "http_test_support.h"
#include "plat/settings.h"

using namespace logtest;
using namespace httptest;
using qbx::testpeers::HttpRequest;
using qbx::testpeers::HttpResponse;

namespace {

TEST(IPUtil, HostAddressesAreAppendedInTheNameServicesOrder) {
  plat::SetMachineSetting("host.name", "qbx-two-addresses");
  plat::SetMachineSetting("host.ipv4.qbx-two-addresses", "10.0.0.2,10.0.0.1");
  std::vector<std::u16string> list = {u"kept"};
  EXPECT_TRUE(CIPUtil::GetLocalIPAddress(list));
  EXPECT_EQ(list, (std::vector<std::u16string>{u"kept", u"10.0.0.2", u"10.0.0.1"}));

  // The real name service: localhost has its loopback entry.
  plat::SetMachineSetting("host.name", "localhost");
  list.clear();
  EXPECT_TRUE(CIPUtil::GetLocalIPAddress(list));
  EXPECT_NE(std::find(list.begin(), list.end(), u"127.0.0.1"), list.end());

  // A name without an entry: false, the list as it was.
  plat::SetMachineSetting("host.name", "no-such-host.invalid");
  list = {u"kept"};
  EXPECT_FALSE(CIPUtil::GetLocalIPAddress(list));
  EXPECT_EQ(list, std::vector<std::u16string>{u"kept"});
}

class LocalIpForHost : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    TrustTestCa();
    ASSERT_TRUE(server.Start(ThePki().cert, [](const HttpRequest&) {
      HttpResponse r;
      r.body = "ok";
      return r;
    }));
    MapHost(kApiHost, server.Port());
  }
  void TearDown() override {
    server.Stop();
    LogTest::TearDown();
  }
  qbx::testpeers::TestHttpsServer server;
};

TEST_F(LocalIpForHost, TheAddressOfTheConnectionOrNothing) {
  std::string ip = "kept";
  EXPECT_TRUE(GetLocalIpForHost(ip, plat::Utf8To16(kApiHost)));
  EXPECT_EQ(ip, "127.0.0.1");

  ip = "kept";
  server.Stop();  // the mapped host no longer answers
  EXPECT_FALSE(GetLocalIpForHost(ip, plat::Utf8To16(kApiHost)));
  EXPECT_EQ(ip, "kept");
  EXPECT_FALSE(GetLocalIpForHost(ip, u"no-such-host.invalid"));
  EXPECT_EQ(ip, "kept");
}

}  // namespace
