// The MQTT client library against the Aedes side-car over TLS 1.2:
// - SubscriptionRamp/N: N topics registered before Connect; milliseconds
//   from OnConnected to the last topic Subscribed (ramp_ms), the same after
//   the broker dropped the connection (after_drop_ms), and the protocol
//   library's own SUBSCRIBE of 10 topics -> SUBACK round trip times N/10
//   (floor_ms, the chain's floor);
// - MessagePath: a raw protocol-library publisher stamps each message; the
//   time to IMQTTMonitor::OnMessage of a client (client_p50_us, p99) beside
//   the time to the protocol library's own message callback of a raw
//   subscriber of the same messages (library_p50_us, p99).
//
//   build/bench/bench_mqtt_client
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PirrelinkInternal.h"
#include "gnatwire.h"
#include "mqtt_peers.h"
#include "plat/machine.h"
#include "plat/netmap.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tp = qbx::testpeers;
// Compares the PirrelinkInternal client with bare gnatwire connections to one shared TLS broker,
// in subscription speed and in message delay. Callbacks record times and counts inside Waiter::Do,
// and the benchmark thread sleeps in Waiter::Wait until the count it needs is reached. Monitor
// collects for the client and Raw for the library, both with the same clock and stamp format.
// Broker must have run before any connection, since it installs the CA and the host mapping.
constexpr char kHost[] = "broker.quenbox.test";
constexpr int kPort = 443;

// Stamps are written and read in the same process, so differences of this steady clock are true
// delays.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Started on the first call and kept until the process exits; later calls return the same broker.
tp::PushBroker& Broker() {
  static tp::PushBroker* broker = [] {
    auto* b = new tp::PushBroker;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-bench-mqttc-XXXXXX").string();
    static std::filesystem::path root = ::mkdtemp(tmpl.data());
    plat::SetMachineRoot(root);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    auto ca = tp::MakeTestCa(root / "ca");
    tp::PushBroker::Options o;
    o.record = {};
    // The certificate names kHost, the name the clients connect to, although the mapping leads
    // them to 127.0.0.1.
    o.tls = tp::MakeServerCert(ca, {kHost});
    plat::netmap::InstallTestCa(ca.certPem);
    if (!b->Start(o)) {
      fprintf(stderr, "the broker side-car did not start (run scripts/setup)\n");
      std::exit(1);
    }
    plat::netmap::AddMapping(kHost, kPort, "127.0.0.1", b->TlsPort());
    return b;
  }();
  return *broker;
}

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  template <class P>
  bool Wait(P pred, int ms = 30000) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate runs with mu held, so it sees complete updates made through Do. It returns
    // false if the time runs out first.
    return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
  }
  template <class F>
  void Do(F f) {
    std::lock_guard<std::mutex> l(mu);
    f();
    cv.notify_all();
  }
};

class Monitor : public IMQTTMonitor {
 public:
  Waiter w;
  int connects = 0;
  int64_t connectedNs = 0;
  std::vector<int64_t> latencies;
  void OnConnected() override {
    w.Do([&] {
      ++connects;
      // Overwritten on every connect, so after a drop it holds the time of the reconnection.
      connectedNs = NowNs();
    });
  }
  void OnDisconnected(int) override {}
  void OnMessage(const std::string&, const std::string& payload) override {
    // Read before taking the lock, so waiting for the mutex does not count as delay.
    int64_t now = NowNs();
    int64_t sent = 0;
    if (payload.size() >= sizeof sent) std::memcpy(&sent, payload.data(), sizeof sent);
    w.Do([&] { latencies.push_back(now - sent); });
  }
};

// A raw protocol-library client over TLS with its callbacks counted.
struct Raw {
  Waiter w;
  bool connected = false;
  int subacks = 0;
  std::vector<int64_t> latencies;
  gnatwire* gw = nullptr;
  // Callbacks are set before connecting so that no early event is missed. They capture nothing and
  // get back to the object through the pointer given to gnatwire_new. The constructor then waits
  // up to 30 s for a connect result of 0.
  explicit Raw(const char* id) {
    gw = gnatwire_new(id, true, this, false, true);
    gnatwire_connect_callback_set(gw, [](gnatwire*, void* o, int rc) {
      auto* r = static_cast<Raw*>(o);
      r->w.Do([&] { r->connected = rc == 0; });
    });
    gnatwire_subscribe_callback_set(gw, [](gnatwire*, void* o, int, int, const int*) {
      auto* r = static_cast<Raw*>(o);
      r->w.Do([&] { ++r->subacks; });
    });
    gnatwire_message_callback_set(gw, [](gnatwire*, void* o, const gnatwire_message* m) {
      int64_t now = NowNs();
      int64_t sent = 0;
      if (m->payloadlen >= 8) std::memcpy(&sent, m->payload, sizeof sent);
      auto* r = static_cast<Raw*>(o);
      r->w.Do([&] { r->latencies.push_back(now - sent); });
    });
    gnatwire_connect_async(gw, kHost, kPort, 60);
    gnatwire_loop_start(gw);
    w.Wait([&] { return connected; });
  }
  // The loop is stopped before the handle is destroyed, since its callbacks use both the handle
  // and this object.
  ~Raw() {
    gnatwire_disconnect(gw);
    gnatwire_loop_stop(gw, true);
    gnatwire_destroy(gw);
  }
};

// Sorts its own copy and takes index p * size, capped at the last element. For 20 samples the
// median is index 10, for 2000 samples p99 is index 1980, and an empty list gives 0.
double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

void SubscriptionRamp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Broker();
  gnatwire_lib_init();
  double ramp = 0, afterDrop = 0, floor = 0;
  int runs = 0;
  for (auto _ : state) {
    // The floor: the protocol library's own SUBSCRIBE of 10 new topics ->
    // SUBACK, the median of 20.
    {
      Raw raw("ramp-floor");
      std::vector<int64_t> rts;
      for (int k = 0; k < 20; ++k) {
        std::vector<std::string> names(10);
        std::vector<gnatwire_topic> nodes(10);
        for (int i = 0; i < 10; ++i) {
          names[i] = "floor/" + std::to_string(runs) + "/" + std::to_string(k) + "/" + std::to_string(i);
          // The topics form a linked list ended by null. Both vectors have their full size
          // beforehand, so the pointers to nodes and names stay valid during the call.
          nodes[i] = {names[i].c_str(), 1, i < 9 ? &nodes[i + 1] : nullptr};
        }
        // Taken before sending, so a SUBACK that arrives before the wait begins is still noticed.
        int before = raw.subacks;
        int64_t t0 = NowNs();
        gnatwire_subscribe_ex(raw.gw, nullptr, nodes.data());
        raw.w.Wait([&] { return raw.subacks > before; });
        rts.push_back(NowNs() - t0);
      }
      // Scales the median for 10 topics to n and turns nanoseconds into milliseconds: 2 ms at n =
      // 1000 adds 200 ms.
      floor += Percentile(rts, 0.5) * (n / 10.0) / 1e6;
    }
    Monitor monitor;
    std::atomic<int> subscribed{0};
    std::atomic<int64_t> lastNs{0};
    std::string id = "ramp-" + std::to_string(n);
    // Declared after monitor and the counters its callbacks use, so it is destroyed before them.
    pirrelink::PirrelinkInternal client(id.c_str(), true, 60, nullptr, nullptr, false);
    client.SetMonitor(&monitor);
    for (int i = 0; i < n; ++i)
      client.SubscribeMessage("ramp/" + std::to_string(i), 1, nullptr, [&](const std::string&) {
        // Stored before the count goes up, so a waiter that sees n also finds a time in lastNs.
        lastNs = NowNs();
        if (++subscribed >= n) monitor.w.Do([] {});  // wakes the waiter once, at the last one
      });
    client.Connect(kHost, kPort);
    monitor.w.Wait([&] { return subscribed.load() >= n; });
    ramp += static_cast<double>(lastNs.load() - monitor.connectedNs) / 1e6;
    // Cleared before the drop so that only the renewed subscriptions count towards n.
    subscribed = 0;
    Broker().Drop(id);
    // The second connect is required too, because the ramp after the drop is measured from the
    // connectedNs it sets.
    monitor.w.Wait([&] { return monitor.connects >= 2 && subscribed.load() >= n; });
    afterDrop += static_cast<double>(lastNs.load() - monitor.connectedNs) / 1e6;
    client.Disconnect();
    ++runs;
  }
  // The sums cover all runs, so each counter is a mean per iteration.
  state.counters["ramp_ms"] = ramp / runs;
  state.counters["after_drop_ms"] = afterDrop / runs;
  state.counters["floor_ms"] = floor / runs;
}
BENCHMARK(SubscriptionRamp)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void MessagePath(benchmark::State& state) {
  Broker();
  gnatwire_lib_init();
  Monitor monitor;
  pirrelink::PirrelinkInternal client("path-client", true, 60, nullptr, nullptr, false);
  client.SetMonitor(&monitor);
  client.SubscribeMessage("path/t", 0, nullptr, nullptr);
  client.Connect(kHost, kPort);
  monitor.w.Wait([&] { return monitor.connects >= 1; });
  while (!client.IsTopicSubscribed("path/t")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Subscriber and publisher are separate connections, and both subscriptions are confirmed before
  // the first publish, so no message is sent ahead of them.
  Raw sub("path-raw");
  gnatwire_subscribe(sub.gw, nullptr, "path/t", 0);
  sub.w.Wait([&] { return sub.subacks >= 1; });
  Raw pub("path-pub");
  size_t sent = 0;
  for (auto _ : state) {
    char payload[64] = {};
    int64_t now = NowNs();
    // The send time fills the first 8 bytes of the payload, where both message callbacks look for
    // it.
    std::memcpy(payload, &now, sizeof now);
    gnatwire_publish(pub.gw, nullptr, "path/t", sizeof payload, payload, 0, false);
    ++sent;
    // One message at a time: both subscribers have it before the next.
    monitor.w.Wait([&] { return monitor.latencies.size() >= sent; }, 5000);
    // sent counts up over the whole run and is compared with the total received. The 5 s limit
    // keeps a lost QoS 0 message from blocking the loop for good.
    sub.w.Wait([&] { return sub.latencies.size() >= sent; }, 5000);
  }
  // Copied through Do, under the same lock the callbacks use to append.
  std::vector<int64_t> c, l;
  monitor.w.Do([&] { c = monitor.latencies; });
  sub.w.Do([&] { l = sub.latencies; });
  state.counters["client_p50_us"] = Percentile(c, 0.5) / 1e3;
  state.counters["client_p99_us"] = Percentile(c, 0.99) / 1e3;
  state.counters["library_p50_us"] = Percentile(l, 0.5) / 1e3;
  state.counters["library_p99_us"] = Percentile(l, 0.99) / 1e3;
  client.Disconnect();
}
// The fixed count gives up to 2000 samples per side, which leaves about 20 above the p99 value.
BENCHMARK(MessagePath)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
