// The probes: counts and peak concurrency per route, gates holding calls.
#include <thread>

#include "fixture.h"

namespace drivetest {
namespace {

class Probes : public DriveServerTest {};

// The cookie argument is a whole header line, name included, because it is pasted between two line
// ends as it stands.
std::string ListRequest(const std::string& cookie) {
  return "GET /service/rl/11/sync/resource/list?root=personal HTTP/1.1\r\nHost: localhost\r\n" + cookie +
         "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(Probes, GateHoldsMatchingCallsAndStatsCountPerRoute) {
  ASSERT_TRUE(server->ResetStats());
  // Set before the callers start, so that both of their calls run into the gate.
  ASSERT_TRUE(server->AddGate({.route = "resourceListRequest", .count = 2}));
  std::string answers[3];
  std::vector<std::thread> callers;
  // Each thread writes only its own slot of answers, and the test reads those slots after join, so
  // no lock is needed.
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] { answers[i] = server->RawExchange({ListRequest(kimCookie)}, 20000); });
  // Both places must be taken before the next call. Otherwise that call could be held itself, and
  // this thread would never reach OpenGates.
  ASSERT_TRUE(server->WaitHeld(2));
  // The gate took its two calls: a third passes, other routes pass.
  answers[2] = server->RawExchange({ListRequest(kimCookie)}, 20000);
  EXPECT_NE(answers[2].find("HTTP/1.1 "), std::string::npos) << answers[2];
  EXPECT_EQ(server->Call("GET", "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt"), {kimCookie}).status,
            200);
  auto stats = server->Stats();
  // The held calls count as requests from their arrival: 2 in flight plus 1 answered makes 3.
  EXPECT_EQ(stats["resourceListRequest"].inFlight, 2);
  EXPECT_EQ(stats["resourceListRequest"].requests, 3);
  EXPECT_EQ(stats["getPropertyRequest"].requests, 1);
  EXPECT_EQ(stats.count(""), 0u) << "control calls are not counted";
  EXPECT_EQ(server->HeldCount(), 2);

  // The gates must open before join, because the callers wait for answers that are being held.
  ASSERT_TRUE(server->OpenGates());
  for (auto& t : callers) t.join();
  for (int i = 0; i < 2; ++i) EXPECT_NE(answers[i].find("HTTP/1.1 "), std::string::npos) << answers[i];
  stats = server->Stats();
  EXPECT_EQ(stats["resourceListRequest"].peak, 3) << "two held and the third served meanwhile";
  EXPECT_EQ(stats["resourceListRequest"].inFlight, 0);
  EXPECT_EQ(server->HeldCount(), 0);

  ASSERT_TRUE(server->ResetStats());
  stats = server->Stats();
  EXPECT_EQ(stats["resourceListRequest"].requests, 0);
  EXPECT_EQ(stats["resourceListRequest"].peak, 0);
}

TEST_F(Probes, ControlCallsNeedTheToken) {
  EXPECT_EQ(server->Call("GET", "/__control/stats").status, 403);
  EXPECT_EQ(server->Call("POST", "/__control/gates/open").status, 403);
}

}  // namespace
}  // namespace drivetest
