/*
 * Gives the tests a bounded wait, a log sink, a recording monitor and brokers reachable under the
 * deployment's host name. Library threads append to lists guarded by mutexes, and the test thread
 * reads copies of them, mostly by polling through WaitUntil. Starting either broker creates the
 * certificates on first use and then maps the host name to the port that broker got, so a client
 * has to connect after the start helper has returned true.
 */
#include "pirrelink_test_support.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "PirrelinkImpl.h"
#include "pirrelink_testing.h"
#include "plat/netmap.h"
#include "testing/machine_fixture.h"

namespace tp = qbx::testpeers;

namespace pltest {
namespace {

// At namespace scope because Collect is a plain function with no collector instance to write to;
// collectors therefore share one list, and constructing another empties it.
std::mutex g_logMu;
std::vector<LogCollector::Line> g_lines;

void Collect(MQTTLogLevel level, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMu);
  g_lines.push_back({level, line});
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate is tried before the deadline, so a condition that already holds succeeds even
  // with a timeout of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool Flush(pirrelink::PirrelinkInternal& client) {
  // The task may still be queued when the wait times out and this function returns, so it shares
  // ownership of the flag instead of referring to a local.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A stopped client refuses the task; returning here saves waiting out the full timeout.
  if (!client.PostEvent([done] { done->store(true); }, pirrelink::kPriorityTopic)) return false;
  return WaitUntil([&] { return done->load(); });
}

LogCollector::LogCollector() {
  Clear();
  SetLog(&Collect);
}
LogCollector::~LogCollector() { SetLog(nullptr); }
std::vector<LogCollector::Line> LogCollector::Lines() {
  std::lock_guard<std::mutex> lock(g_logMu);
  return g_lines;
}
bool LogCollector::Has(const std::string& part) { return Count(part) > 0; }
size_t LogCollector::Count(const std::string& part) {
  size_t n = 0;
  // Searches a snapshot, so the log lock isn't held while matching and lines arriving meanwhile
  // aren't counted.
  for (auto& l : Lines())
    if (l.text.find(part) != std::string::npos) ++n;
  return n;
}
int LogCollector::LevelOf(const std::string& part) {
  for (auto& l : Lines())
    if (l.text.find(part) != std::string::npos) return l.level;
  return -1;
}
bool LogCollector::WaitFor(const std::string& part, int timeoutMs) {
  return WaitUntil([&] { return Has(part); }, timeoutMs);
}
void LogCollector::Clear() {
  std::lock_guard<std::mutex> lock(g_logMu);
  g_lines.clear();
}

void RecordingMonitor::OnConnected() {
  // The hook runs before the lock, so it may call this monitor's getters, and before the count
  // rises, so whoever sees the new count knows the hook has returned.
  if (onConnected) onConnected();
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_connects;
  m_cv.notify_all();
}
void RecordingMonitor::OnDisconnected(int code) {
  if (onDisconnected) onDisconnected(code);
  std::lock_guard<std::mutex> lock(m_mu);
  m_disconnects.push_back(code);
  m_cv.notify_all();
}
void RecordingMonitor::OnMessage(const std::string& topic, const std::string& payload) {
  if (onMessage) onMessage(topic, payload);
  std::lock_guard<std::mutex> lock(m_mu);
  m_messages.emplace_back(topic, payload);
  m_cv.notify_all();
}
int RecordingMonitor::Connects() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_connects;
}
std::vector<int> RecordingMonitor::Disconnects() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_disconnects;
}
std::vector<std::pair<std::string, std::string>> RecordingMonitor::Messages() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_messages;
}
bool RecordingMonitor::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  return WaitUntil(pred, timeoutMs);
}

const Certs& TestCerts() {
  static Certs* certs = [] {
    auto* c = new Certs;
    c->dir = plat::testing::MakeTempDir("pirrelink-certs");
    c->ca = tp::MakeTestCa(c->dir / "ca");
    c->broker = tp::MakeServerCert(c->ca, {kBrokerHost}, "broker");
    // Runs at exit, when the static is long set; the Certs object itself is never deleted, so its
    // dir is still valid there. The error_code overload keeps a failed removal from throwing
    // during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TestCerts().dir, ec);
    });
    return c;
  }();
  return *certs;
}

void MapBroker(uint16_t port) {
  plat::netmap::InstallTestCa(TestCerts().ca.certPem);
  plat::netmap::AddMapping(kBrokerHost, kBrokerPort, "127.0.0.1", port);
}

bool StartSideCar(tp::PushBroker& broker, tp::PushBroker::Options options) {
  // Replaces whatever TLS setting the caller passed, so that the certificate matches kBrokerHost
  // and the CA which MapBroker installs.
  options.tls = TestCerts().broker;
  if (!broker.Start(options)) return false;
  MapBroker(broker.TlsPort());
  return true;
}

bool StartScripted(tp::ScriptedBroker& broker) {
  if (!broker.StartTls(TestCerts().broker)) return false;
  MapBroker(broker.Port());
  return true;
}

std::vector<tp::BrokerEvent> EventsOfKind(tp::PushBroker& broker, const std::string& client, const std::string& cmd) {
  // Keeps the order of EventsOf, which lets callers compare packets by index.
  std::vector<tp::BrokerEvent> out;
  for (auto& e : broker.EventsOf(client))
    if (e.cmd == cmd) out.push_back(e);
  return out;
}

}  // namespace pltest

namespace pirrelink {
void SetLibLockHookForTesting(void (*hook)(bool init)) { g_libHook.store(hook); }
}  // namespace pirrelink
