// The stages around the handlers, in process: a filter may hold a call and
// let it go from another thread, change hooks see each committed change once,
// every route counts what it served.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "service.h"
#include "testing/machine_fixture.h"

namespace drivesrv {
namespace {

// Calls go straight into Dispatch with no socket between. Every test gets a new data directory and
// a Service seeded with account kim, whose folder Docs holds a.txt and b.txt.
class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::testing::MakeTempDir("stages");
    ServiceOptions o;
    o.dataDir = dir;
    o.controlToken = "t";
    svc = std::make_unique<Service>(o);
    std::string error;
    ASSERT_TRUE(svc->Open(&error)) << error;
    RegisterRestHandlers(*svc);
    Json::Value seed;
    ASSERT_TRUE(ParseJson(R"({"accounts":[{"userId":"kim","location":11,"vkxSes":"S1",
        "tree":[{"name":"Docs","children":[{"name":"a.txt","content":"a"},{"name":"b.txt","content":"b"}]}]}]})",
                          &seed));
    // Seed runs with the database locked. The lock lasts until SetUp returns, so it is free again
    // before a test dispatches its first call.
    auto lock = svc->db().Lock();
    keys = svc->Seed(seed)["items"];
  }
  void TearDown() override {
    // The service goes before its data directory is deleted. The error_code form of remove_all
    // keeps a failed removal from throwing out of TearDown.
    svc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::shared_ptr<Exchange> Make(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto ex = std::make_shared<Exchange>();
    ex->req.method = method;
    ex->req.target = target;
    SplitTarget(target, &ex->req.path, &ex->req.query);
    // The cookie value is the vkxSes of the seed, so each call built here carries kim's session. A
    // different value in one of the two places would break the tests that expect 200.
    ex->req.headers = {{"Host", "api.quenbox.example"}, {"Cookie", "VKX_SES=S1"}};
    ex->req.body = body;
    svc->PlanBody(*ex);
    return ex;
  }
  // The answer is read as soon as Dispatch returns, so this suits only calls that no filter holds.
  // A held call needs Make and a completion callback of its own.
  Answer Run(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto ex = Make(method, target, body);
    svc->Dispatch(ex, [] {});
    return ex->ans;
  }
  const Route& RouteNamed(const std::string& name) {
    for (const auto& r : svc->Routes())
      if (r.name == name) return r;
    throw std::runtime_error("no route " + name);
  }
  // Labels have the form "kim:/Docs/a.txt". An unknown label raises no error: jsoncpp adds a null
  // member for it and the resourceKey comes out empty.
  std::string Prop(const std::string& label) {
    return "/service/rl/11/file/get?resourceKey=" + keys[label].asString();
  }

  std::filesystem::path dir;
  std::unique_ptr<Service> svc;
  Json::Value keys;
};

// Dispatch must return with the call unfinished, and a second thread then finishes it. Joining
// that thread before the last checks means the answer is complete when they read it.
TEST_F(StagesTest, AFilterHoldsACallUntilItIsLetGo) {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> resume;
  std::atomic<int> handlerSawHeld{0};
  svc->AddFilter([&](Exchange& ex, const Route* route, std::function<void()> go) {
    if (!route || route->name != "getPropertyRequest" || ex.req.Header("X-Hold").empty())
      return FilterVerdict::Continue;
    std::lock_guard<std::mutex> lock(mu);
    resume = std::move(go);
    cv.notify_all();
    return FilterVerdict::Held;
  });
  // A later stage still runs after the held one is let go.
  svc->AddFilter([&](Exchange& ex, const Route*, std::function<void()>) {
    if (!ex.req.Header("X-Hold").empty()) ++handlerSawHeld;
    return FilterVerdict::Continue;
  });
  auto held = Make("GET", Prop("kim:/Docs/a.txt"));
  // The header is added only to this call. The b.txt call has the same route but no X-Hold, so it
  // passes the holding filter.
  held->req.headers.emplace_back("X-Hold", "1");
  std::atomic<bool> done{false};
  svc->Dispatch(held, [&] { done = true; });
  EXPECT_FALSE(done);
  EXPECT_EQ(handlerSawHeld, 0);
  // Others pass meanwhile.
  EXPECT_EQ(Run("GET", Prop("kim:/Docs/b.txt")).status, 200);
  std::thread opener([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The filter has already notified by the time this thread starts. The predicate makes the wait
    // return at once in that case, where a bare wait would miss the signal.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return resume != nullptr; });
    auto go = std::move(resume);
    // The mutex is given up first, so the remaining stages of the call run without it.
    lock.unlock();
    go();
  });
  opener.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(handlerSawHeld, 1);
  EXPECT_EQ(held->ans.status, 200);
  EXPECT_NE(held->ans.body.find("/Docs/a.txt"), std::string::npos);
}

TEST_F(StagesTest, ChangeHooksSeeCommittedChangesOnce) {
  std::vector<std::pair<std::string, std::vector<ChangedItem>>> seen;
  svc->OnChange([&](const Change& c) { seen.emplace_back(c.route.name, c.items); });
  // The path names the file by its key, which a rename does not change. The later calls therefore
  // still reach the same file, now c.txt, and b.txt is refused with 409 because its sibling holds
  // that name.
  std::string rename = "/rl/11/v1/files/" + keys["kim:/Docs/a.txt"].asString() + "/rename";
  EXPECT_EQ(Run("POST", rename, R"({"fileName":"c.txt"})").status, 204);
  // Reading calls and refused changes are not changes.
  EXPECT_EQ(Run("GET", Prop("kim:/Docs/b.txt")).status, 200);
  EXPECT_EQ(Run("POST", rename, R"({"fileName":"b.txt"})").status, 409);
  EXPECT_EQ(Run("POST", rename, R"({"fileName":["not","a","name"]})").status, 400);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "renameRequest");
  ASSERT_EQ(seen[0].second.size(), 1u);
  EXPECT_EQ(seen[0].second[0].action, "rename");
  EXPECT_EQ(seen[0].second[0].key, keys["kim:/Docs/a.txt"].asString());
  EXPECT_EQ(seen[0].second[0].path, "/Docs/c.txt");
}

// Three good reads and one with an unknown key make 4 calls and 1 error on the route. The path
// that matches no route is counted apart, as both a call and an error.
TEST_F(StagesTest, RoutesCountTheirCallsAndErrors) {
  for (int i = 0; i < 3; ++i) Run("GET", Prop("kim:/Docs/a.txt"));
  Run("GET", "/service/rl/11/file/get?resourceKey=nosuchkey");
  Run("GET", "/no/such/call");
  const auto& prop = *RouteNamed("getPropertyRequest").counters;
  EXPECT_EQ(prop.calls, 4u);
  EXPECT_EQ(prop.errors, 1u);
  EXPECT_EQ(RouteNamed("resourceListRequest").counters->calls, 0u);
  EXPECT_EQ(svc->UnroutedCounters().calls, 1u);
  EXPECT_EQ(svc->UnroutedCounters().errors, 1u);
}

}  // namespace
}  // namespace drivesrv
