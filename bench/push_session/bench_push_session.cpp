// The push session of the sync engine against the drive service stand-in and
// its broker side-car (TLS), signed in as a seeded account:
// - RenameToNotice: a REST rename at the stand-in -> the notice at a
//   recording handler (notice_p50_ms, notice_p99_ms), beside the rename
//   call's own round trip (call_p50_ms);
// - NoticeBurst: 5,000 notices published by the side-car's own publish loop
//   on the account's topic; notices handled per second (handled_per_s) beside
//   the bound of the handler's 1 ms yield after each message (1,000 a
//   second; sleep_1ms_per_s: what a plain 1 ms sleep gives on the machine
//   at that moment) and the rate at which the same messages reached the
//   session's OnMessage (session_per_s);
// - ParseMessage: CMqttProtocol::ParseMessage of a typical drive payload
//   (its Info line included).
//
//   build/bench/bench_push_session
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogManager.h"
#include "MqttMessageHanlder.h"
#include "MqttSession.h"
#include "TextConvert.h"
#include "bench_machine.h"
#include "mqtt_peers.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPushHost[] = "push.quenbox.example";
constexpr char kOtherKey[] = "0A1B2C3D4E5";
const char* kSeed = R"JSON({"accounts": [{"userId": "kim", "userIdx": 7001, "nickname": "Kim", "location": 11,
  "locationCode": "kr1", "tree": [{"name": "Docs", "children": [{"name": "a.txt", "content": "hello"}]}]}]})JSON";
constexpr char kPayload[] =
    R"({"action":"ADDON_NOTI_update_sync","ownerId":"kim","clientKey":"0A1B2C3D4E5","target":["AbCdEfGhIjKlMnOpQrSt"],)"
    R"("targetPath":["/Docs/Sub/"],"detail":{"actionName":"move","targetSrc":"/Docs/a.txt","userName":"Kim"}})";

Json::Value J(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  r->parse(text.data(), text.data() + text.size(), &v, &errs);
  return v;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Counts and stamps what it handles.
class StampingHandler : public CMqttMessageHanlder {
 public:
  ~StampingHandler() override { StopAndJoin(); }
  void FilterNotiEvent(NotiEvent& e) override { e.filterResult = kNotiFilterChangeAndAction; }
  void HandlerNotiEvent(NotiEvent&) override {
    std::lock_guard<std::mutex> l(mu);
    ++handled;
    last = Clock::now();
    cv.notify_all();
  }
  void OnSessionError(int) override {}
  void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>&) override {}
  bool WaitFor(uint64_t n, int ms = 30000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return handled >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t handled = 0;
  Clock::time_point last;
};

// The session with a stamp of every message that reaches it.
class StampingSession : public CMqttSession {
 public:
  void OnMessage(const std::string& topic, const std::string& payload) override {
    ++messages;
    last = Clock::now().time_since_epoch().count();
    CMqttSession::OnMessage(topic, payload);
  }
  std::atomic<uint64_t> messages{0};
  std::atomic<int64_t> last{0};
};

struct Road {
  qbx::drivetest::DriveServer server;
  Json::Value seed;
  StampingHandler handler;
  StampingSession session;
  std::string cookie;

  Road() {
    benchmachine::Prepare();
    qbx::drivetest::StartOptions o;
    o.push = true;
    if (!server.Start(o)) {
      fprintf(stderr, "the stand-in with its side-car did not start: %s\n", server.LastError().c_str());
      std::exit(1);
    }
    seed = J(server.Seed(kSeed).value_or("{}"));
    cookie = seed["accounts"]["kim"]["cookie"].asString();
    plat::netmap::InstallTestCa(server.CaPem());
    plat::netmap::AddMapping(kPushHost, 443, "127.0.0.1", server.PushTlsPort());
    handler.SetIdentity(u"FFFFFFFFFFF", u"kim");
    session.SetObserver(&handler);
    session.Init(kPushHost, 443, false);
    if (!session.Connect(u"kim", Utf8ToWide(cookie)) || !session.Subscribe(u"kim")) {
      fprintf(stderr, "the session did not connect (%d)\n", session.GetLastErrorCode());
      std::exit(1);
    }
    auto client = session.GetClient();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!client->IsTopicSubscribed("kim") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Road& TheRoad() {
  static Road* road = new Road;
  return *road;
}

void RenameToNotice(benchmark::State& state) {
  Road& r = TheRoad();
  std::string key = r.seed["items"]["kim:/Docs/a.txt"].asString();
  std::vector<double> notice, call;
  int i = 0;
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      before = r.handler.handled;
    }
    std::string body = std::string(R"({"fileName":")") + (i++ % 2 ? "a.txt" : "b.txt") + "\"}";
    auto t0 = Clock::now();
    auto a = r.server.Call("POST", "/rl/11/v1/files/" + key + "/rename",
                           {"Cookie: " + r.cookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherKey,
                            "Content-Type: application/json"},
                           body);
    auto t1 = Clock::now();
    if (a.status != 204 || !r.handler.WaitFor(before + 1, 10000)) {
      state.SkipWithError("no notice");
      break;
    }
    Clock::time_point at;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      at = r.handler.last;
    }
    notice.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    call.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["notice_p50_ms"] = Percentile(notice, 0.5);
  state.counters["notice_p99_ms"] = Percentile(notice, 0.99);
  state.counters["call_p50_ms"] = Percentile(call, 0.5);
}
BENCHMARK(RenameToNotice)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void NoticeBurst(benchmark::State& state) {
  Road& r = TheRoad();
  const int count = static_cast<int>(state.range(0));
  double handledPerS = 0, sessionPerS = 0;
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      before = r.handler.handled;
    }
    uint64_t messagesBefore = r.session.messages.load();
    auto t0 = Clock::now();
    if (r.server.Broker()->PublishLoopPayload("kim", count, kPayload, 1) < 0 ||
        !r.handler.WaitFor(before + static_cast<uint64_t>(count), 120000)) {
      state.SkipWithError("the burst did not arrive");
      break;
    }
    Clock::time_point last;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      last = r.handler.last;
    }
    double handledS = std::chrono::duration<double>(last - t0).count();
    while (r.session.messages.load() < messagesBefore + static_cast<uint64_t>(count))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double sessionS =
        std::chrono::duration<double>(Clock::time_point(Clock::duration(r.session.last.load())) - t0).count();
    handledPerS = count / handledS;
    sessionPerS = count / sessionS;
  }
  state.counters["handled_per_s"] = handledPerS;
  state.counters["session_per_s"] = sessionPerS;
  state.counters["yield_bound_per_s"] = 1000;
  // What a 1 ms sleep gives on this machine now.
  auto s0 = Clock::now();
  for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["sleep_1ms_per_s"] = 500 / std::chrono::duration<double>(Clock::now() - s0).count();
}
BENCHMARK(NoticeBurst)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ParseMessage(benchmark::State& state) {
  TheRoad();
  CMqttProtocol protocol;
  for (auto _ : state) {
    std::shared_ptr<CMqttBaseMsg> out;
    bool ok = protocol.ParseMessage("kim", kPayload, out);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(ParseMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
