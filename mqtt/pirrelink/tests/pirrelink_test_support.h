#pragma once
// Shared pieces of the client library's tests: a log collector installed as
// the process-wide callback, a recording monitor, and the side-car over TLS
// behind the deployment's broker name (the connection map and the test CA of
// the test's machine root).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Pirrelink.h"
#include "PirrelinkInternal.h"
#include "mqtt_peers.h"

namespace pltest {

constexpr char kBrokerHost[] = "broker.quenbox.test";
constexpr uint16_t kBrokerPort = 443;

// Waits (bounded) until pred() holds, polling every few milliseconds.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// Waits until every task queued so far at priority 2 or above has run.
bool Flush(pirrelink::PirrelinkInternal& client);

// Collects every log line of the library while installed.
class LogCollector {
 public:
  LogCollector();
  ~LogCollector();
  struct Line {
    MQTTLogLevel level;
    std::string text;
  };
  std::vector<Line> Lines();
  bool Has(const std::string& part);
  size_t Count(const std::string& part);
  int LevelOf(const std::string& part);  // first line containing part; -1 when none
  bool WaitFor(const std::string& part, int timeoutMs = 10000);
  void Clear();
};

class RecordingMonitor : public IMQTTMonitor {
 public:
  void OnConnected() override;
  void OnDisconnected(int code) override;
  void OnMessage(const std::string& topic, const std::string& payload) override;

  int Connects();
  std::vector<int> Disconnects();
  std::vector<std::pair<std::string, std::string>> Messages();
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
  // Runs inside OnMessage (on the event loop).
  std::function<void(const std::string&, const std::string&)> onMessage;
  std::function<void()> onConnected;
  std::function<void(int)> onDisconnected;

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_connects = 0;
  std::vector<int> m_disconnects;
  std::vector<std::pair<std::string, std::string>> m_messages;
};

// One test CA and broker certificate per test program.
struct Certs {
  std::filesystem::path dir;
  qbx::testpeers::TestCa ca;
  qbx::testpeers::ServerCert broker;
};
const Certs& TestCerts();

// Trusts the test CA and maps the broker's name to `port` in this test's
// machine root.
void MapBroker(uint16_t port);

// The side-car with a TLS listener on the test certificate, mapped.
bool StartSideCar(qbx::testpeers::PushBroker& broker, qbx::testpeers::PushBroker::Options options = {});
// The scripted broker over TLS, mapped.
bool StartScripted(qbx::testpeers::ScriptedBroker& broker);

// Packets of one kind that a client sent to the side-car.
std::vector<qbx::testpeers::BrokerEvent> EventsOfKind(qbx::testpeers::PushBroker& broker, const std::string& client,
                                                      const std::string& cmd);

}  // namespace pltest
