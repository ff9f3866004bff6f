// MQTT peers of the tests: the Aedes side-car and the scripted broker.
#include "mqtt_peers.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace qbx::testpeers {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because the result goes to poll(), where a negative time-out means wait without end.
// The cast drops fractions, so 0.9 ms left counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The environment variable wins over the directory compiled in, so a moved source tree can still
// be found at run time.
std::filesystem::path SourceRoot() {
  if (const char* s = std::getenv("QUENBOX_SOURCE")) return s;
  return QBX_TESTPEERS_SOURCE_DIR;
}

// Joins four random_device values in hex without padding, so the length varies from run to run.
// Start draws a new token for each broker process, and Control sends it back in a header.
std::string RandomToken() {
  std::random_device rd;
  std::ostringstream o;
  for (int i = 0; i < 4; i++) o << std::hex << rd();
  return o.str();
}

std::string JsonText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Returns false for text that is empty or cut short. Start relies on this to tell a half-written
// ready file from a finished one.
bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  return Json::parseFromStream(b, in, out, &errs);
}

// Gives back a connected, blocking socket that the caller must close, or -1 with nothing left
// open.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port in the address stays 0, so the kernel picks a free one and parallel test runs do not
// collide. The caller owns the returned descriptor; on failure it is -1 and *port is left
// unchanged.
int ListenLoopback(int backlog, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  // The chosen port is known only after bind, so it is read back from the socket and turned from
  // network to host order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Members that are absent fall back to the defaults given here, so one function serves every
// packet kind. The optional fields stay unset unless the record has them, which keeps a missing
// user name apart from an empty one.
BrokerEvent EventFrom(const Json::Value& v) {
  BrokerEvent e;
  e.seq = v.get("seq", 0).asInt();
  // The client may be recorded as null or another non-string, which becomes an empty name here.
  e.client = v.get("client", "").isString() ? v["client"].asString() : "";
  e.cmd = v.get("cmd", "").asString();
  e.protocolId = v.get("protocolId", "").asString();
  e.protocolVersion = v.get("protocolVersion", 0).asInt();
  e.clean = v.get("clean", false).asBool();
  e.keepalive = v.get("keepalive", 0).asInt();
  if (v.isMember("username") && v["username"].isString()) e.username = v["username"].asString();
  e.hasPassword = v.get("hasPassword", false).asBool();
  if (v.isMember("will") && v["will"].isObject()) {
    e.willTopic = v["will"]["topic"].asString();
    e.willPayload = v["will"]["payload"].asString();
    e.willQos = v["will"]["qos"].asInt();
    e.willRetain = v["will"]["retain"].asBool();
  }
  e.messageId = v.get("messageId", 0).asInt();
  if (v.isMember("topics")) {
    // A topic without a qos, as in an unsubscribe, is stored with -1 so that it differs from a
    // real QoS 0.
    for (const auto& t : v["topics"]) e.topics.emplace_back(t["topic"].asString(), t.get("qos", -1).asInt());
  }
  e.topic = v.get("topic", "").asString();
  e.qos = v.get("qos", 0).asInt();
  e.dup = v.get("dup", false).asBool();
  e.retain = v.get("retain", false).asBool();
  e.length = v.get("length", 0).asInt();
  return e;
}

}  // namespace

// ---- PushBroker ---------------------------------------------------------------------

namespace {
// Returns false in every case, so a failing step can report and leave in one return statement.
bool BrokerFailed(const std::string& why) {
  std::fprintf(stderr, "test peer did not start: MQTT broker: %s\n", why.c_str());
  return false;
}

// The brokers started and not stopped. Made once and never destroyed: a
// static broker object may stop itself after the clean-up below.
struct StartedBrokers {
  // Guards the set below. It is held only while the set is changed or copied, not while a broker
  // is being stopped.
  std::mutex lock;
  std::set<PushBroker*> brokers;
};
StartedBrokers& Started() {
  static StartedBrokers* s = new StartedBrokers;
  return *s;
}

// When the process ends (not a forked child of it), a broker a program
// never stopped is stopped: its node process ends and its folder goes.
struct StopBrokersAtExit {
  // Recorded when the object is built. A forked child inherits this value while its own getpid()
  // differs, so a child that exits normally leaves its parent's brokers running and their folders
  // in place.
  pid_t owner = ::getpid();
  ~StopBrokersAtExit() {
    if (::getpid() != owner) return;
    // Stop() takes the same lock and erases from the same set. Working from a copy after the lock
    // is released avoids a deadlock and an iterator made invalid in mid-loop.
    std::vector<PushBroker*> left;
    {
      std::lock_guard<std::mutex> g(Started().lock);
      left.assign(Started().brokers.begin(), Started().brokers.end());
    }
    for (PushBroker* b : left) b->Stop();
  }
} g_stopBrokersAtExit;
}  // namespace

// Writes the settings into a fresh temporary folder, launches node on them and polls for the ready
// file in which the side-car reports its ports. A broker already running in this object is stopped
// first. The ports are set only on the path that returns true.
bool PushBroker::Start(const Options& options) {
  Stop();
  std::filesystem::path root = SourceRoot() / "tools" / "peers";
  // Checked before anything is created, so this failure leaves no folder behind.
  if (!std::filesystem::exists(root / "node_modules" / "aedes"))
    return BrokerFailed((root / "node_modules" / "aedes").string() + " is missing (scripts/setup installs it)");
  // mkdtemp replaces the X characters in place, so it needs a writable string, and tmpl then holds
  // the real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-broker-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return BrokerFailed("cannot make a folder like " + tmpl + ": " + std::strerror(errno));
  m_dir = tmpl;
  {
    std::lock_guard<std::mutex> g(Started().lock);
    // Registered once there is a folder to remove and before node runs, so the clean-up at exit
    // also covers a start that fails further down.
    Started().brokers.insert(this);
  }
  m_token = RandomToken();

  Json::Value config;
  config["token"] = m_token;
  config["readyFile"] = (m_dir / "ready.json").string();
  Json::Value record(Json::arrayValue);
  for (const auto& r : options.record) record.append(r);
  config["record"] = record;
  // The users file exists only when there is a user or a refused name. The main configuration then
  // carries its path, not the names and passwords.
  if (!options.users.empty() || !options.refusedUsers.empty()) {
    Json::Value users;
    users["users"] = Json::Value(Json::objectValue);
    for (const auto& [name, password] : options.users) users["users"][name] = password;
    users["refused"] = Json::Value(Json::arrayValue);
    for (const auto& name : options.refusedUsers) users["refused"].append(name);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before node is launched. The same holds for config.json below.
    std::ofstream(m_dir / "users.json") << JsonText(users);
    config["usersFile"] = (m_dir / "users.json").string();
  }
  if (options.auth) {
    config["auth"]["url"] = options.auth->url;
    config["auth"]["token"] = options.auth->token;
    if (!options.auth->caFile.empty()) config["auth"]["ca"] = options.auth->caFile.string();
  }
  if (options.tls) {
    config["tls"]["cert"] = options.tls->certFile.string();
    config["tls"]["key"] = options.tls->keyFile.string();
    if (options.tlsPort != 0) config["tls"]["port"] = options.tlsPort;
  }
  // Certificate, client CA and pre-shared key are written independently, each only when set, so a
  // listener's entry holds just what the test asked for.
  for (const auto& l : options.tlsListeners) {
    Json::Value v;
    v["name"] = l.name;
    if (l.cert) {
      v["cert"] = l.cert->certFile.string();
      v["key"] = l.cert->keyFile.string();
    }
    if (!l.clientCa.empty()) v["clientCa"] = l.clientCa.string();
    if (!l.pskIdentity.empty()) {
      v["pskIdentity"] = l.pskIdentity;
      v["pskKey"] = l.pskKeyHex;
    }
    config["listeners"].append(v);
  }
  std::ofstream(m_dir / "config.json") << JsonText(config);

  // If the launch fails, the folder stays until the next Stop(), which the destructor and a new
  // Start() both call.
  if (!m_proc.Start({"node", (root / "broker" / "broker.mjs").string(), (m_dir / "config.json").string()},
                    m_dir / "broker.log"))
    return BrokerFailed("node: " + m_proc.Error());
  auto deadline = Clock::now() + std::chrono::seconds(15);
  Json::Value ready;
  while (Clock::now() < deadline) {
    std::ifstream in(m_dir / "ready.json");
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The file can be seen while it is still being written; a failed parse just means another
      // round 10 ms later.
      if (ParseJson(text, &ready)) break;
    }
    // Without this check a side-car that dies at once, for instance on a bad certificate, would
    // cost the full 15 seconds.
    if (m_proc.Exited()) {
      // The reason is copied before Stop(), which acts on the same process object.
      std::string why = m_proc.Error();
      Stop();
      return BrokerFailed("node " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The value starts out null, so a wait that ended without the file appearing is caught here.
  if (!ready.isObject()) {
    Stop();
    return BrokerFailed("no ready file within 15 s");
  }
  // A member the side-car left out reads as null, and null converts to 0. A broker without TLS
  // therefore reports port 0 from TlsPort().
  m_port = static_cast<uint16_t>(ready["mqtt"].asInt());
  m_tlsPort = static_cast<uint16_t>(ready["tls"].asInt());
  m_controlPort = static_cast<uint16_t>(ready["control"].asInt());
  m_listenerPorts.clear();
  for (const auto& name : ready["listeners"].getMemberNames())
    m_listenerPorts[name] = static_cast<uint16_t>(ready["listeners"][name].asInt());
  return true;
}

// Leaves the exit list first, then ends the process, then removes the folder the process was
// using. It may be called again: by then the folder path is empty and the ports are 0.
void PushBroker::Stop() {
  {
    std::lock_guard<std::mutex> g(Started().lock);
    Started().brokers.erase(this);
  }
  // A process held by SIGSTOP does not act on a signal such as SIGTERM until it is continued, so
  // it is woken before being asked to end.
  if (m_paused) Resume();
  m_proc.Stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    // The error_code form reports file system errors without throwing, which matters because the
    // destructor runs this.
    std::filesystem::remove_all(m_dir, ec);
    m_dir.clear();
  }
  // With the control port at 0, Control() fails at once and does not try a port that may by now
  // belong to another process.
  m_port = m_tlsPort = m_controlPort = 0;
}

// Makes one HTTP request on a connection of its own and returns true only for status 200. The
// broker's queries and commands all pass through here, so a stopped broker, a time-out and a
// refused request look alike to them.
bool PushBroker::Control(const std::string& method, const std::string& path, const std::string& body,
                         std::string* reply, int timeoutMs) {
  if (m_controlPort == 0) return false;
  int fd = ConnectLoopback(m_controlPort);
  if (fd < 0) return false;
  std::ostringstream req;
  // "Connection: close" makes the end of the stream mark the end of the reply, so the read loop
  // below needs no length parsing.
  req << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Control-Token: " << m_token
      << "\r\nContent-Type: application/json\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
      << body;
  std::string text = req.str();
  // The socket blocks, so a short count is treated as a failure and not continued. MSG_NOSIGNAL
  // turns a write to a closed peer into an error in place of a SIGPIPE that would end the test
  // process.
  bool ok = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  std::string response;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    // The deadline covers the whole reply, not each read. Running out of time discards what has
    // arrived.
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) {
      ok = false;
      break;
    }
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  size_t end = response.find("\r\n\r\n");
  // The first 12 characters are the protocol version, a space and the status code. The body starts
  // 4 characters after the position found, past the blank line.
  if (end == std::string::npos || response.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  if (reply) *reply = response.substr(end + 4);
  return true;
}

bool PushBroker::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  Json::Value v;
  v["topic"] = topic;
  v["payload"] = payload;
  v["qos"] = qos;
  v["retain"] = retain;
  return Control("POST", "/publish", JsonText(v), nullptr);
}

// An empty result means either that nothing was recorded or that the request failed; the caller
// cannot tell which.
std::vector<BrokerEvent> PushBroker::Events() {
  std::vector<BrokerEvent> out;
  std::string text;
  Json::Value v;
  if (!Control("GET", "/events", "", &text) || !ParseJson(text, &v)) return out;
  for (const auto& e : v) out.push_back(EventFrom(e));
  return out;
}

std::vector<BrokerEvent> PushBroker::EventsOf(const std::string& clientId) {
  std::vector<BrokerEvent> out;
  for (auto& e : Events()) {
    if (e.client == clientId) out.push_back(std::move(e));
  }
  return out;
}

// Fetches the events afresh each round, so pred may run many times and should not depend on being
// called once. The deadline is looked at between requests, so a slow request can carry the wait
// past timeoutMs.
bool PushBroker::WaitForEvents(const std::function<bool(const std::vector<BrokerEvent>&)>& pred, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (pred(Events())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  // A last look after the deadline catches events that arrived during the final sleep.
  return pred(Events());
}

std::vector<std::string> PushBroker::Clients() {
  std::vector<std::string> out;
  std::string text;
  Json::Value v;
  if (!Control("GET", "/clients", "", &text) || !ParseJson(text, &v)) return out;
  for (const auto& c : v) out.push_back(c.asString());
  return out;
}

bool PushBroker::Drop(const std::string& clientId) {
  Json::Value v;
  v["client"] = clientId;
  return Control("POST", "/drop", JsonText(v), nullptr);
}

bool PushBroker::RefuseTopics(const std::vector<std::string>& topics) {
  Json::Value v;
  // Set explicitly so that an empty list is sent as an empty array and not as null.
  v["topics"] = Json::Value(Json::arrayValue);
  for (const auto& t : topics) v["topics"].append(t);
  return Control("POST", "/refuse", JsonText(v), nullptr);
}

double PushBroker::PublishLoop(const std::string& topic, int count, int size, int qos) {
  Json::Value v;
  v["size"] = size;
  return RunPublishLoop(topic, count, qos, JsonText(v));
}

double PushBroker::PublishLoopPayload(const std::string& topic, int count, const std::string& payload, int qos) {
  Json::Value v;
  v["payload"] = payload;
  return RunPublishLoop(topic, count, qos, JsonText(v));
}

// Adds topic, count and qos to the object that already holds the size or the payload, so both
// public variants share one request. The result is the broker's own time, without the cost of the
// control call; -1 marks a failed request or an unreadable reply.
double PushBroker::RunPublishLoop(const std::string& topic, int count, int qos, const std::string& what) {
  Json::Value v;
  ParseJson(what, &v);
  v["topic"] = topic;
  v["count"] = count;
  v["qos"] = qos;
  std::string text;
  Json::Value r;
  // The reply carries the loop's duration and so comes after the loop; two minutes are allowed in
  // place of the usual ten seconds.
  if (!Control("POST", "/publish-loop", JsonText(v), &text, 120000) || !ParseJson(text, &r)) return -1;
  return r["ms"].asDouble();
}

bool PushBroker::Pause() {
  // The check on the pid matters: kill() with 0 signals the caller's whole process group, and with
  // -1 every process it may signal.
  if (m_proc.Pid() <= 0 || ::kill(m_proc.Pid(), SIGSTOP) != 0) return false;
  m_paused = true;
  return true;
}

bool PushBroker::Resume() {
  if (m_proc.Pid() <= 0 || ::kill(m_proc.Pid(), SIGCONT) != 0) return false;
  // Cleared only when the signal was delivered. Stop() reads this flag to decide whether the
  // process must be woken first.
  m_paused = false;
  return true;
}

// ---- wire helpers ---------------------------------------------------------------------

namespace wire {

// Writes seven bits a byte, lowest first, with the top bit set while more follow. 300 gives 44
// with the top bit, 0xAC, then 2, 0x02. The loop tests at its end so that 0 still produces one
// zero byte.
std::string RemainingLength(uint32_t length) {
  std::string out;
  do {
    uint8_t b = length % 128;
    length /= 128;
    if (length > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (length > 0);
  return out;
}

// The command is the complete first byte, flags included. The length is computed from the body, so
// a packet with a false length has to be put together by the test itself.
std::string Packet(uint8_t command, const std::string& body) {
  return std::string(1, static_cast<char>(command)) + RemainingLength(static_cast<uint32_t>(body.size())) + body;
}

// High byte first, the order MQTT uses: 0x1234 becomes 0x12, 0x34.
std::string U16(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The length field has 16 bits, so the string must not exceed 65535 bytes.
std::string Text(const std::string& s) { return U16(static_cast<uint16_t>(s.size())) + s; }

// The flags byte comes before the return code, the reverse of the parameter order. Connack(5)
// yields the bytes 20 02 00 05.
std::string Connack(int returnCode, int flags) {
  return Packet(0x20, std::string{static_cast<char>(flags), static_cast<char>(returnCode)});
}

// One result byte for each topic, in the order of the request. Suback(1, {0, 1}) yields 90 04 00
// 01 00 01; a refusal is passed as 0x80.
std::string Suback(uint16_t mid, const std::vector<int>& granted) {
  std::string body = U16(mid);
  for (int g : granted) body.push_back(static_cast<char>(g));
  return Packet(0x90, body);
}

std::string Unsuback(uint16_t mid) { return Packet(0xB0, U16(mid)); }

std::string Publish(const std::string& topic, const std::string& payload, int qos, uint16_t mid, bool dup,
                    bool retain) {
  std::string body = Text(topic);
  // A QoS 0 publish has no packet identifier, so mid is ignored there; writing it would shift two
  // bytes into the payload.
  if (qos > 0) body += U16(mid);
  body += payload;
  // QoS sits in bits 1 and 2, between retain and dup: QoS 1 with retain gives 0x33, QoS 2 with dup
  // gives 0x3C. The mask also lets the invalid QoS 3 through, for tests of malformed packets.
  uint8_t cmd = static_cast<uint8_t>(0x30 | (dup ? 0x08 : 0) | ((qos & 3) << 1) | (retain ? 1 : 0));
  return Packet(cmd, body);
}

std::string Ack(uint8_t command, uint16_t mid) { return Packet(command, U16(mid)); }

}  // namespace wire

// ---- ScriptedBroker ---------------------------------------------------------------------

bool ScriptedBroker::Start() {
  Stop();
  // With a backlog of 16 the kernel completes connections by itself, so a client can connect
  // before the test calls Accept().
  m_fd = ListenLoopback(16, &m_port);
  return m_fd >= 0;
}

bool ScriptedBroker::StartTls(const ServerCert& cert) {
  if (!Start()) return false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return false;
  // Stored before the remaining steps so that Stop() frees it if one of them fails. A context that
  // is set is also what tells Accept() to run a handshake.
  m_ctx = ctx;
  // Equal lower and upper limits pin the session to TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  return SSL_CTX_use_certificate_chain_file(ctx, cert.certFile.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
}

// The count behind Accepted() is not reset, so it runs on across restarts of the same object.
void ScriptedBroker::Stop() {
  CloseConnection();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_port = 0;
  if (m_ctx) SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
  m_ctx = nullptr;
}

// No TLS shutdown is sent first, so a TLS client sees the connection end without a close notice.
// Freeing the session does not close the socket, as SSL_set_fd leaves it with the caller; hence
// the separate close.
void ScriptedBroker::CloseConnection() {
  if (m_ssl) SSL_free(static_cast<SSL*>(m_ssl));
  m_ssl = nullptr;
  if (m_conn >= 0) ::close(m_conn);
  m_conn = -1;
}

bool ScriptedBroker::Accept(int timeoutMs) {
  CloseConnection();
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  // Close-on-exec keeps a child process started later from inheriting the connection, which would
  // hold it open after CloseConnection().
  m_conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (m_conn < 0) return false;
  // Without this the kernel could merge small writes, and the single bytes of SendSplit() would be
  // more likely to arrive together.
  int one = 1;
  ::setsockopt(m_conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Counts TCP connections, so one whose TLS handshake fails below is included.
  m_accepted++;
  if (!m_ctx) return true;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
  SSL_set_fd(ssl, m_conn);
  // Stored before the handshake so that CloseConnection() frees it when the handshake fails.
  m_ssl = ssl;
  // The socket blocks; a handshake the client never finishes ends with the
  // receive time-out.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(m_conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The receive time-out applies to each read, so a client that keeps sending small pieces can
  // stretch the handshake beyond timeoutMs.
  bool ok = SSL_accept(ssl) == 1;
  // Zero switches the time-out off again; later reads are bounded by poll() instead.
  timeval none{0, 0};
  ::setsockopt(m_conn, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // The error queue belongs to the thread, and SSL_get_error consults it. Entries left here could
  // make a later read look like a failure.
  ERR_clear_error();
  if (!ok) CloseConnection();
  return ok;
}

// Fails when the first packet is anything but a CONNECT, and leaves that connection open. The
// time-out is granted to the accept and again to the reading.
bool ScriptedBroker::AcceptAndConnack(int returnCode, Packet* connect, int timeoutMs) {
  Packet p;
  if (!Accept(timeoutMs) || !ReadPacket(&p, timeoutMs) || p.command != 0x10) return false;
  if (connect) *connect = p;
  return Send(wire::Connack(returnCode));
}

bool ScriptedBroker::ReadExact(void* buf, size_t n, int timeoutMs) {
  // One deadline for all n bytes, however many pieces they arrive in.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < n) {
    auto* ssl = static_cast<SSL*>(m_ssl);
    // OpenSSL may already hold decrypted bytes from an earlier record. poll() sees only the socket
    // and would wait for new data while the wanted bytes are at hand, so it is skipped then.
    if (!ssl || SSL_pending(ssl) == 0) {
      pollfd p{m_conn, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    }
    ssize_t r = ssl ? SSL_read(ssl, static_cast<char*>(buf) + got, static_cast<int>(n - got))
                    : ::recv(m_conn, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) {
      // A TLS record still arriving: wait for the rest.
      if (ssl && SSL_get_error(ssl, static_cast<int>(r)) == SSL_ERROR_WANT_READ) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool ScriptedBroker::WriteAll(const char* data, size_t n) {
  if (m_conn < 0) return false;
  if (m_ssl) return SSL_write(static_cast<SSL*>(m_ssl), data, static_cast<int>(n)) == static_cast<int>(n);
  return ::send(m_conn, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// On a plain connection this equals Send(). Under TLS the bytes reach the client outside any
// record the session made, so its TLS layer has to deal with them.
bool ScriptedBroker::SendRaw(const std::string& bytes) {
  return m_conn >= 0 && ::send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ScriptedBroker::ReadBytes(std::string* out, size_t n, int timeoutMs) {
  // Sized first because ReadExact writes straight into the string's storage. After a failed read
  // the string still has n bytes, with zeros where nothing arrived.
  out->assign(n, '\0');
  return n == 0 || ReadExact(out->data(), n, timeoutMs);
}

bool ScriptedBroker::ReadHttpHead(std::string* head, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  head->clear();
  // Reads one byte at a time so that nothing after the blank line is consumed; a body can then be
  // fetched with ReadBytes().
  while (head->size() < 4 || head->compare(head->size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    // The size check ends a head that never finishes at a little over 64 KiB, even if bytes keep
    // coming in time.
    if (head->size() > 65536 || !ReadExact(&c, 1, MsLeft(deadline))) return false;
    head->push_back(c);
  }
  return true;
}

// The time-out is granted anew to each part of the packet. If one runs out midway, the bytes
// already read are gone and the stream is no longer at a packet boundary.
bool ScriptedBroker::ReadPacket(Packet* packet, int timeoutMs) {
  if (m_conn < 0) return false;
  uint8_t cmd;
  if (!ReadExact(&cmd, 1, timeoutMs)) return false;
  // The reverse of wire::RemainingLength: 0xAC, 0x02 gives 44 + 2 * 128 = 300. At most four length
  // bytes are read.
  uint32_t length = 0, mult = 1;
  for (int i = 0; i < 4; i++) {
    uint8_t b;
    if (!ReadExact(&b, 1, timeoutMs)) return false;
    length += (b & 127) * mult;
    mult *= 128;
    if (!(b & 128)) break;
  }
  packet->command = cmd;
  packet->body.assign(length, '\0');
  return length == 0 || ReadExact(packet->body.data(), length, timeoutMs);
}

// Packets of other types are read and dropped, all within one deadline. The type needs its lower
// four bits at zero: 0x30 matches a publish with any flags, while PUBREL is asked for as 0x60, not
// 0x62.
bool ScriptedBroker::ReadUntil(uint8_t type, Packet* packet, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ReadPacket(packet, MsLeft(deadline))) {
    if ((packet->command & 0xF0) == type) return true;
  }
  return false;
}

bool ScriptedBroker::Send(const std::string& bytes) { return WriteAll(bytes.data(), bytes.size()); }

// Under TLS each byte becomes a record of its own, so the client meets the split there too.
bool ScriptedBroker::SendSplit(const std::string& bytes, int gapMs) {
  for (char c : bytes) {
    if (!WriteAll(&c, 1)) return false;
    if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  return true;
}

// A close by the client makes the socket readable and so counts as not silent. Call it with a
// connection open: poll() skips a negative descriptor, and the wait would end as silence.
bool ScriptedBroker::Silent(int ms) {
  pollfd p{m_conn, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// Data still arriving is read and thrown away, so packets the test wants must be read before this
// call. A reset counts as closed just like an orderly end.
bool ScriptedBroker::WaitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{m_conn, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buf[256];
    ssize_t r = m_ssl ? SSL_read(static_cast<SSL*>(m_ssl), buf, sizeof buf) : ::recv(m_conn, buf, sizeof buf, 0);
    if (r <= 0) {
      if (m_ssl && SSL_get_error(static_cast<SSL*>(m_ssl), static_cast<int>(r)) == SSL_ERROR_WANT_READ) continue;
      ERR_clear_error();
      return true;
    }
  }
}

// ---- FullListener ---------------------------------------------------------------------

bool FullListener::Start() {
  Stop();
  m_fd = ListenLoopback(0, &m_port);
  if (m_fd < 0) return false;
  // A backlog of 0 holds one finished handshake; connects beyond it find the
  // queue full and their SYNs are dropped.
  for (int i = 0; i < 3; i++) {
    // Non-blocking, because the connects that find the queue full would otherwise hold up Start()
    // itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The sockets are kept until Stop(), so the connects still pending go on competing for the
    // queue.
    m_fillers.push_back(f);
  }
  // The first filler's handshake completes into the queue.
  pollfd p{m_fillers[0], POLLOUT, 0};
  ::poll(&p, 1, 1000);
  // Nothing in this class accepts a connection, so the queue stays full until Stop().
  return true;
}

void FullListener::Stop() {
  for (int f : m_fillers) ::close(f);
  m_fillers.clear();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace qbx::testpeers
