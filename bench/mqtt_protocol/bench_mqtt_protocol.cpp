// The MQTT protocol library over loopback TCP, 200-byte payloads:
// - RoundTrip/q: publisher -> Aedes -> subscriber, one message at a time
//   (p50 and p99 in microseconds);
// - Pipelined/q: the publisher sends without waiting; messages a second at
//   the subscriber, and the processor time per message of our two clients
//   (this process) and of the broker (the side-car);
// - BrokerOwnRate: the side-car's own publish loop into our subscriber (the
//   broker's loopback limit);
// - RawTcpEcho: a plain TCP echo of the same size (the floor);
// - the same round trips and rates over TLS 1.2 (route 1 direct, 2 through
//   tinyproxy, 3 through microsocks; route 0 is plain TCP), and
//   ConnectToConnack: the time from a TLS connect to its CONNACK.
//
//   build/bench/bench_mqtt_protocol
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gnatwire.h"
#include "mqtt_peers.h"
#include "plat/machine.h"
#include "plat/netmap.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPayload = 200;

// State shared between a client's callbacks and the benchmark thread that waits on it. `mu` guards
// the three values, and one condition variable serves them all, so each wait tests its own
// predicate after a wake. The client holds a plain pointer to the counter, so the counter must
// outlive it.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long long received = 0;
  bool connected = false;
  bool subscribed = false;
  // `n` is a total since the counter was made, not a number of further messages. It returns at
  // once when the total is already reached, and false when the time runs out first.
  bool WaitFor(long long n, int timeoutMs) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return received >= n; });
  }
};

// A refusal (`rc` not 0) also wakes the waiter, but its predicate stays false, so `Client` keeps
// waiting until its own time limit.
void OnConnect(gnatwire*, void* obj, int rc) {
  auto* c = static_cast<Counter*>(obj);
  std::lock_guard<std::mutex> l(c->mu);
  c->connected = rc == 0;
  c->cv.notify_all();
}
void OnSubscribe(gnatwire*, void* obj, int, int, const int*) {
  auto* c = static_cast<Counter*>(obj);
  std::lock_guard<std::mutex> l(c->mu);
  c->subscribed = true;
  c->cv.notify_all();
}
// Counts deliveries without looking at topic or payload, so a subscriber must listen to a topic
// that nothing else publishes to during its run.
void OnMessage(gnatwire*, void* obj, const gnatwire_message*) {
  auto* c = static_cast<Counter*>(obj);
  std::lock_guard<std::mutex> l(c->mu);
  c->received++;
  c->cv.notify_all();
}

// One broker side-car for the whole program (no packet records).
qbx::testpeers::PushBroker& Broker() {
  // The first call starts the side-car and later calls reuse it. The object is never deleted, so
  // `main` has to stop it explicitly.
  static qbx::testpeers::PushBroker* broker = [] {
    auto* b = new qbx::testpeers::PushBroker;
    qbx::testpeers::PushBroker::Options o;
    o.record = {};
    // TLS: a test CA in a machine root of the benchmark's own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-bench-mqtt-XXXXXX").string();
    // `mkdtemp` writes the final name into `tmpl`, which is why it gets the writable buffer.
    // `root` is static because the captureless exit handler needs it; the handler is registered
    // after `root` is built and so runs before `root` is destroyed.
    static std::filesystem::path root = ::mkdtemp(tmpl.data());
    plat::SetMachineRoot(root);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    auto ca = qbx::testpeers::MakeTestCa(root / "ca");
    o.tls = qbx::testpeers::MakeServerCert(ca, {"push.quenbox.test"});
    plat::netmap::InstallTestCa(ca.certPem);
    if (!b->Start(o)) {
      // `std::exit` still runs the handler registered above, so the temporary root is removed on
      // this path too.
      fprintf(stderr, "the broker side-car did not start (run scripts/setup)\n");
      std::exit(1);
    }
    return b;
  }();
  return *broker;
}

qbx::testpeers::TinyProxy& Tiny() {
  // Started on the first client of route 2, so a run filtered to other routes never launches it.
  static auto* p = [] {
    auto* t = new qbx::testpeers::TinyProxy;
    t->Start();
    return t;
  }();
  return *p;
}
qbx::testpeers::Socks5Proxy& Socks() {
  static auto* p = [] {
    auto* t = new qbx::testpeers::Socks5Proxy;
    t->Start();
    return t;
  }();
  return *p;
}

// Route 0 plain TCP; 1 TLS direct, 2 TLS through tinyproxy, 3 through microsocks.
gnatwire* Client(const char* id, Counter* counter, const char* subscription = nullptr, int qos = 0, int route = 0) {
  gnatwire* gw = gnatwire_new(id, true, counter, false, route > 0);
  // Callbacks and proxy are set before the connect and before the loop thread starts, so a CONNACK
  // cannot arrive while `OnConnect` is still unset.
  gnatwire_connect_callback_set(gw, OnConnect);
  gnatwire_subscribe_callback_set(gw, OnSubscribe);
  gnatwire_message_callback_set(gw, OnMessage);
  if (route == 2) gnatwire_http_proxy_set(gw, "127.0.0.1", Tiny().Port(), nullptr, nullptr);
  if (route == 3) gnatwire_socks5_set(gw, "127.0.0.1", Socks().Port(), nullptr, nullptr);
  gnatwire_connect_async(gw, "127.0.0.1", route > 0 ? Broker().TlsPort() : Broker().Port(), 60);
  gnatwire_loop_start(gw);
  std::unique_lock<std::mutex> l(counter->mu);
  // A timeout is not reported here: the handle is returned either way, and the caller finds out
  // from `counter->connected` or from messages that do not arrive.
  counter->cv.wait_for(l, std::chrono::seconds(10), [&] { return counter->connected; });
  // The lock is dropped around the subscribe call and taken again for the wait, so callbacks that
  // need it are not held up meanwhile.
  l.unlock();
  if (subscription) {
    gnatwire_subscribe(gw, nullptr, subscription, qos);
    l.lock();
    // The publisher must not start before the broker has confirmed the subscription. The messages
    // are not retained, so one published earlier would not reach this subscriber and the count
    // would fall short.
    counter->cv.wait_for(l, std::chrono::seconds(10), [&] { return counter->subscribed; });
  }
  return gw;
}

// The loop thread is stopped before the handle it works on is destroyed. Callers close their
// clients before their `Counter` goes out of scope, since callbacks write to it.
void Close(gnatwire* gw) {
  gnatwire_disconnect(gw);
  gnatwire_loop_stop(gw, true);
  gnatwire_destroy(gw);
}

// User plus system time of all threads of this process, so the clients' network threads are
// included. For example, 1 s 250000 us user and 0 s 500000 us system give 1.75.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ChildCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field of the stat line is the program name in parentheses, which may itself hold
  // spaces or parentheses. Searching for the last ')' and skipping two characters puts the reader
  // at field 3.
  size_t paren = text.rfind(')');
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 150 and 50
    // give 2.0 seconds, and differences below one tick are invisible.
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sorts the caller's samples in place and needs at least one. With 2000 samples, p50 is index 1000
// and p99 is index 1980.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void RoundTrip(benchmark::State& state) {
  int qos = static_cast<int>(state.range(0));
  int route = static_cast<int>(state.range(1));
  std::string topic = "bench/rt/" + std::to_string(qos) + "/" + std::to_string(route);
  Counter subC, pubC;
  // The subscriber comes first, because `Client` returns it only after the wait for its
  // subscription, and the first publish follows soon after.
  gnatwire* sub = Client(("rt-sub-" + std::to_string(qos)).c_str(), &subC, topic.c_str(), qos, route);
  gnatwire* pub = Client(("rt-pub-" + std::to_string(qos)).c_str(), &pubC, nullptr, 0, route);
  std::string payload(kPayload, 'p');
  std::vector<double> us;
  long long n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    gnatwire_publish(pub, nullptr, topic.c_str(), kPayload, payload.data(), qos, false);
    // `n` grows with each message to match the cumulative count. The result of the publish is not
    // looked at, so a failed one also ends here after five seconds.
    if (!subC.WaitFor(++n, 5000)) {
      state.SkipWithError("message lost");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The list is empty when the very first message is lost, and `Percentiles` would then index into
  // nothing.
  if (!us.empty()) Percentiles(state, us);
  Close(pub);
  Close(sub);
}
BENCHMARK(RoundTrip)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})
    ->ArgNames({"qos", "route"})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// Runs `send` (which makes `count` messages reach the subscriber) once per
// iteration and reports the rate and the processor time per message of this
// process (our clients) and of the broker.
void MeasureRate(benchmark::State& state, Counter& subC, int count, const std::function<bool()>& send) {
  double seconds = 0, clientCpu = 0, brokerCpu = 0;
  for (auto _ : state) {
    // The counter is not reset between batches, so the target is relative: with 50000 messages a
    // batch, the second one waits for a total of 100000.
    long long start = subC.received;
    double cpu0 = ProcessCpuSeconds(), b0 = ChildCpuSeconds(Broker().Pid());
    auto t0 = Clock::now();
    // A failed `send` ends the run without waiting. Either failure returns before the rate
    // counters are set.
    if (!send() || !subC.WaitFor(start + count, 60000)) {
      state.SkipWithError("messages lost");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    clientCpu += ProcessCpuSeconds() - cpu0;
    brokerCpu += ChildCpuSeconds(Broker().Pid()) - b0;
  }
  // Times are summed over the iterations, so they are divided by all messages: three batches of
  // 50000 make 150000, and 0.9 s of processor time over them is 6 us each.
  double total = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = total / seconds;
  state.counters["client_cpu_us_per_msg"] = clientCpu * 1e6 / total;
  state.counters["broker_cpu_us_per_msg"] = brokerCpu * 1e6 / total;
}

void Pipelined(benchmark::State& state) {
  int qos = static_cast<int>(state.range(0));
  int route = static_cast<int>(state.range(1));
  int count = qos == 0 ? 50000 : 20000;
  std::string topic = "bench/pipe/" + std::to_string(qos) + "/" + std::to_string(route);
  Counter subC, pubC;
  gnatwire* sub = Client(("pipe-sub-" + std::to_string(qos)).c_str(), &subC, topic.c_str(), qos, route);
  gnatwire* pub = Client(("pipe-pub-" + std::to_string(qos)).c_str(), &pubC, nullptr, 0, route);
  std::string payload(kPayload, 'p');
  // The whole batch is published before `MeasureRate` starts waiting. Publish results are ignored,
  // so a message that was not sent shows up as a timeout there.
  MeasureRate(state, subC, count, [&] {
    for (int i = 0; i < count; i++) gnatwire_publish(pub, nullptr, topic.c_str(), kPayload, payload.data(), qos, false);
    return true;
  });
  Close(pub);
  Close(sub);
}
BENCHMARK(Pipelined)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})
    ->ArgNames({"qos", "route"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// From the connect call to the CONNACK over TLS (TCP, handshake, CONNECT).
void ConnectToConnack(benchmark::State& state) {
  int route = static_cast<int>(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    // A fresh counter for each connect, because `connected` is never set back between uses and an
    // old true would end the wait at once.
    Counter c;
    auto t0 = Clock::now();
    gnatwire* gw = Client("connack", &c, nullptr, 0, route);
    // `Client` returns once `OnConnect` has reported, so the sample also holds creating the
    // handle, starting the loop thread and waking this one.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!c.connected) {
      state.SkipWithError("no CONNACK");
      Close(gw);
      return;
    }
    state.PauseTiming();
    // The client is closed before the next iteration connects under the same id; an MQTT broker
    // drops an existing connection when its id connects again.
    Close(gw);
    state.ResumeTiming();
  }
  Percentiles(state, us);
}
BENCHMARK(ConnectToConnack)->Arg(0)->Arg(1)->ArgNames({"route"})->Iterations(200)->Unit(benchmark::kMicrosecond);

void BrokerOwnRate(benchmark::State& state) {
  const int count = 50000;
  Counter subC;
  gnatwire* sub = Client("own-sub", &subC, "bench/own", 0);
  // No publishing client exists here, so the client processor time is the subscriber's side alone.
  // A negative result from `PublishLoop` counts as a failed send.
  MeasureRate(state, subC, count, [&] { return Broker().PublishLoop("bench/own", count, kPayload, 0) >= 0; });
  Close(sub);
}
BENCHMARK(BrokerOwnRate)->Iterations(3)->Unit(benchmark::kMillisecond);

// A plain TCP echo of 200-byte blocks: one at a time, then pipelined.
void RawTcpEcho(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  // The port was left at 0, so the kernel chose one at bind. `getsockname` writes it into `a`,
  // which the connect below uses.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    // Without TCP_NODELAY a small block could be held back until earlier data is acknowledged, and
    // the round trip would measure that delay.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      // A send may accept only part of the data, so the loop continues from the first byte not yet
      // sent.
      for (ssize_t off = 0; off < n;) off += ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    }
    ::close(c);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char block[kPayload] = {};
  // TCP keeps no block borders: one receive may bring part of a block or several. The loop
  // therefore counts bytes, and never asks for more than are still due. It returns early if the
  // connection ends.
  auto readBack = [&](size_t bytes) {
    char buf[65536];
    while (bytes > 0) {
      ssize_t n = ::recv(fd, buf, std::min(bytes, sizeof buf), 0);
      if (n <= 0) return;
      bytes -= static_cast<size_t>(n);
    }
  };
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ::send(fd, block, kPayload, 0);
    readBack(kPayload);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
  // Pipelined: 50000 blocks written by one thread, read back by this one.
  const int count = 50000;
  auto t0 = Clock::now();
  // Writing needs its own thread: 50000 blocks are 10,000,000 bytes, and if nobody read the echoes
  // meanwhile, the socket buffers could fill in both directions and block both sides.
  std::thread writer([&] {
    for (int i = 0; i < count; i++) ::send(fd, block, kPayload, 0);
  });
  readBack(static_cast<size_t>(count) * kPayload);
  writer.join();
  state.counters["msgs_per_s"] = count / std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  // Closing `fd` makes the echo thread's receive return 0 and ends its loop; a join before the
  // close would wait forever.
  echo.join();
  ::close(lfd);
}
BENCHMARK(RawTcpEcho)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  gnatwire_lib_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The broker is stopped before exit, and the handler that removes the machine root with the
  // certificates runs only after `main` returns.
  Broker().Stop();
  gnatwire_lib_cleanup();
  return 0;
}
