// The push session of the sync engine against the drive service stand-in and
// its broker side-car (TLS), signed in as a seeded account:
// - RenameToNotice: a REST rename at the stand-in -> the notice at a
//   recording handler (notice_p50_ms, notice_p99_ms), beside the rename
//   call's own round trip (call_p50_ms);
// - IdenticalBurstThenChange: 10,000 identical notices published by the
//   side-car's own publish loop on the account's topic, then one real change
//   behind them: the time from the change's arrival at the session's
//   OnMessage to its hand-over to the handler (change_after_burst_ms, goal
//   under 100 ms), how many of the burst were handed over (burst_handled: an
//   identical notice still queued is handed over once), and the rate at which
//   the burst reached OnMessage (session_per_s);
// - DistinctBurst: 2,000 notices that differ, published one by one through
//   the broker: notices handled per second (handled_per_s) beside the bound
//   of the handler's 1 ms yield after each message (1,000 a second;
//   sleep_1ms_per_s: what a plain 1 ms sleep gives on the machine then);
// - ParseMessage: CMqttProtocol::ParseMessage of a typical drive payload
//   (its Info line included);
// - TranslateTargets/N: one message of N targets and N target paths taken
//   apart into N notices (TranslateMsgToNotiEvent); linear in N (the
//   complexity line). A parsed message holds at most kMaxPushListEntries of
//   each; the larger N are built directly.
//
//   build/bench/bench_push_session
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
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

// The target of the real change behind a burst.
constexpr char kMark[] = "MARKED-CHANGE";

// Counts and stamps what it handles.
class StampingHandler : public CMqttMessageHanlder {
 public:
  ~StampingHandler() override { StopAndJoin(); }
  void FilterNotiEvent(NotiEvent& e) override { e.filterResult = kNotiFilterChangeAndAction; }
  void HandlerNotiEvent(NotiEvent& e) override {
    std::lock_guard<std::mutex> l(mu);
    ++handled;
    last = Clock::now();
    if (e.target == Utf8ToWide(kMark)) {
      ++marked;
      markedAt = last;
    }
    cv.notify_all();
  }
  void OnSessionError(int) override {}
  void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>&) override {}
  bool WaitFor(uint64_t n, int ms = 30000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return handled >= n; });
  }
  bool WaitMarked(uint64_t n, int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return marked >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t handled = 0;
  uint64_t marked = 0;
  Clock::time_point last;
  Clock::time_point markedAt;
};

// The session with a stamp of every message that reaches it.
class StampingSession : public CMqttSession {
 public:
  void OnMessage(const std::string& topic, const std::string& payload) override {
    ++messages;
    last = Clock::now().time_since_epoch().count();
    if (payload.find(kMark) != std::string::npos) markedArrival = last.load();
    CMqttSession::OnMessage(topic, payload);
  }
  std::atomic<uint64_t> messages{0};
  std::atomic<int64_t> last{0};
  std::atomic<int64_t> markedArrival{0};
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

uint64_t Handled(Road& r) {
  std::lock_guard<std::mutex> l(r.handler.mu);
  return r.handler.handled;
}

void IdenticalBurstThenChange(benchmark::State& state) {
  Road& r = TheRoad();
  const int count = static_cast<int>(state.range(0));
  std::vector<double> after;
  double burstHandled = 0, sessionPerS = 0;
  for (auto _ : state) {
    const uint64_t before = Handled(r);
    uint64_t marked;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      marked = r.handler.marked;
    }
    const uint64_t messagesBefore = r.session.messages.load();
    const auto t0 = Clock::now();
    const std::string change = std::string(R"({"action":"ADDON_NOTI_update_sync","target":[")") + kMark +
                               R"("],"targetPath":["/Docs/Other/"]})";
    if (r.server.Broker()->PublishLoopPayload("kim", count, kPayload, 1) < 0 ||
        !r.server.Broker()->Publish("kim", change, 1) || !r.handler.WaitMarked(marked + 1, 120000)) {
      state.SkipWithError("the change behind the burst did not arrive");
      break;
    }
    Clock::time_point handedOver;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      handedOver = r.handler.markedAt;
    }
    const Clock::time_point arrived(Clock::duration(r.session.markedArrival.load()));
    after.push_back(std::chrono::duration<double, std::milli>(handedOver - arrived).count());
    burstHandled = static_cast<double>(Handled(r) - before - 1);
    const uint64_t burstMessages = r.session.messages.load() - messagesBefore - 1;
    sessionPerS = static_cast<double>(burstMessages) / std::chrono::duration<double>(arrived - t0).count();
  }
  state.counters["change_after_burst_ms"] = Percentile(after, 0.5);
  state.counters["change_after_burst_max_ms"] = after.empty() ? 0 : *std::max_element(after.begin(), after.end());
  state.counters["burst_handled"] = burstHandled;
  state.counters["session_per_s"] = sessionPerS;
}
BENCHMARK(IdenticalBurstThenChange)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void DistinctBurst(benchmark::State& state) {
  Road& r = TheRoad();
  const int count = static_cast<int>(state.range(0));
  double handledPerS = 0;
  for (auto _ : state) {
    const uint64_t before = Handled(r);
    const auto t0 = Clock::now();
    bool sent = true;
    for (int i = 0; i < count && sent; ++i)
      sent = r.server.Broker()->Publish(
          "kim", R"({"action":"ADDON_NOTI_update_sync","target":["K)" + std::to_string(i) +
                     R"("],"targetPath":["/Docs/Sub/"]})",
          1);
    if (!sent || !r.handler.WaitFor(before + static_cast<uint64_t>(count), 120000)) {
      state.SkipWithError("the burst did not arrive");
      break;
    }
    Clock::time_point last;
    {
      std::lock_guard<std::mutex> l(r.handler.mu);
      last = r.handler.last;
    }
    handledPerS = count / std::chrono::duration<double>(last - t0).count();
  }
  state.counters["handled_per_s"] = handledPerS;
  state.counters["yield_bound_per_s"] = 1000;
  // What a 1 ms sleep gives on this machine now.
  auto s0 = Clock::now();
  for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["sleep_1ms_per_s"] = 500 / std::chrono::duration<double>(Clock::now() - s0).count();
}
BENCHMARK(DistinctBurst)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// Takes messages apart without a thread of its own.
class TranslatingHandler : public CMqttMessageHanlder {
 public:
  void FilterNotiEvent(NotiEvent&) override {}
  void HandlerNotiEvent(NotiEvent&) override {}
  void OnSessionError(int) override {}
  void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>&) override {}
};

void TranslateTargets(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TranslatingHandler handler;
  for (auto _ : state) {
    state.PauseTiming();
    auto msg = std::make_shared<CMqttMessage>();
    msg->SetTopic(u"kim");
    msg->SetAction(u"ADDON_NOTI_update_sync");
    for (size_t i = 0; i < n; ++i) {
      msg->AddTarget(u"AbCdEfGhIjKlMnOpQrSt" + Utf8ToWide(std::to_string(i)));
      msg->AddTargetPath(u"/Docs/Sub/" + Utf8ToWide(std::to_string(i)) + u"/");
    }
    std::list<NotiEvent> out;
    state.ResumeTiming();
    bool ok = handler.TranslateMsgToNotiEvent(msg, out);
    benchmark::DoNotOptimize(ok);
    if (out.size() != n) state.SkipWithError("a notice is missing");
    state.PauseTiming();
    out.clear();
    msg.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(TranslateTargets)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
