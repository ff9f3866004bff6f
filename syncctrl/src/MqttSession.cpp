/*
 * Keeps one client to the push broker, derives its login from a cookie, turns the client's
 * asynchronous connect into a blocking call and passes outcomes and parsed messages to an
 * observer. InitBroker() builds a client and swaps it in. A connect then starts it and sleeps on
 * m_waitCv until a monitor call, Disconnect(), the destructor or the time limit ends the attempt.
 * m_waitLock guards the state of the attempt and m_clientLock the client with its endpoint.
 * m_callbackLock and m_observerLock are held shared during calls, so that retiring a client or
 * changing the observer can wait for them.
 */
#include "MqttSession.h"

#include <chrono>
#include <shared_mutex>

#include "ClientIdentity.h"
#include "PlistConfig.h"
#include "ProxyConfig.h"
#include "TextConvert.h"
#include "VeskLogger.h"

namespace {

// A failed conversion gives an empty string, so callers see it as missing input: an unconvertible
// broker host, for example, later fails IsValidBrokerHost().
std::string Utf8(const std::u16string& s) {
  try {
    return WideToUtf8(s);
  } catch (const std::exception&) {
    return {};
  }
}

std::u16string Wide(const std::string& s) {
  try {
    return Utf8ToWide(s);
  } catch (const std::exception&) {
    return {};
  }
}

// Decimal digits after optional blanks; anything else (or nothing) gives 0.
int DecimalPort(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  long value = 0;
  // Parsing stops at the first character that is no digit, so "8080x" gives 8080.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, which keeps the next multiplication far from overflow; "65536"
    // gives 0.
    if (value > 0xFFFF) return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

std::map<std::string, std::string> SplitCookiePairs(const std::string& cookie) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  // start may equal the size after a trailing "; "; substr() allows that and the last piece is
  // then empty and skipped.
  while (start <= cookie.size()) {
    size_t end = cookie.find("; ", start);
    std::string piece = cookie.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only the first '=' splits, so a value may itself contain '=': "a=b=c" gives "a" with the
    // value "b=c". A piece without '=' is skipped.
    size_t eq = piece.find('=');
    if (eq != std::string::npos) pairs.emplace(piece.substr(0, eq), piece.substr(eq + 1));  // the first value stays
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return pairs;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// One number of an address at `at`, `len` digits long: 0-99 with any two
// digits, 100-199, 200-249 or 250-255.
bool IsOctet(std::string_view s, size_t at, size_t len) {
  // Keeps every index below inside the text, so callers may try lengths that run past its end.
  if (at + len > s.size()) return false;
  for (size_t i = 0; i < len; ++i)
    if (!IsDigit(s[at + i])) return false;
  if (len <= 2) return true;
  if (len != 3) return false;
  char a = s[at], b = s[at + 1], c = s[at + 2];
  // A number of three digits cannot start with 0: "007" is refused, while "07" passed above with
  // two digits.
  return a == '1' || (a == '2' && b >= '0' && b <= '4') || (a == '2' && b == '5' && c >= '0' && c <= '5');
}

// Four numbers joined by dots from `at`, the last one followed by a
// character that is no digit (the end counts as one).
bool AddressFrom(std::string_view s, size_t at, int numbers_left) {
  for (size_t len = 1; len <= 3; ++len) {
    if (!IsOctet(s, at, len)) continue;
    size_t next = at + len;
    if (numbers_left == 1) {
      if (next >= s.size() || !IsDigit(s[next])) return true;
    } else if (next < s.size() && s[next] == '.' && AddressFrom(s, next + 1, numbers_left - 1)) {
      return true;
    }
  }
  return false;
}

// A dotted IPv4 address inside the text, beginning where a word begins.
bool ContainsAddress(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsDigit(s[i]) || (i > 0 && IsWordChar(s[i - 1]))) continue;
    if (AddressFrom(s, i, 4)) return true;
  }
  return false;
}

// A host name inside the text: "<name>.<label>.<two lower-case letters>",
// where the name holds letters, digits, '-', '_' and '.', and the label
// lower-case letters and digits.
bool ContainsDomain(std::string_view s) {
  auto isLabel = [](char c) { return IsDigit(c) || IsLowerLetter(c); };
  auto isName = [](char c) { return IsWordChar(c) || c == '-' || c == '.'; };
  for (size_t dot = 0; dot + 2 < s.size(); ++dot) {
    // Two letters after the dot are enough; whatever follows them is not looked at.
    if (s[dot] != '.' || !IsLowerLetter(s[dot + 1]) || !IsLowerLetter(s[dot + 2])) continue;
    size_t start = dot;
    while (start > 0 && isLabel(s[start - 1])) --start;
    // start < 2 protects the two reads before the label. In "push.example.com" the dot before
    // "com" gives the label "example", preceded by '.' and 'h', so it matches. "example.com"
    // fails, as nothing stands before its label.
    if (start == dot || start < 2 || s[start - 1] != '.' || !isName(s[start - 2])) continue;
    return true;
  }
  return false;
}

}  // namespace

// One match anywhere in the text is enough. A bare name such as "localhost" is refused, and
// ConnectChecked() then fails before it touches the network.
bool IsValidBrokerHost(const std::string& host) { return ContainsAddress(host) || ContainsDomain(host); }

// The texts for 101 to 105 follow the MQTT 3.1.1 connect return codes 1 to 5, raised by 100, so
// 104 is return code 4. Codes without a case of their own share the default text.
std::u16string MqttResultText(int code) {
  switch (code) {
    case 0: return u"success";
    case 1: return u"Out of memory";
    case 2: return u"A network protocol error occurred when communicating with the broker";
    case 3: return u"Invalid function arguments provided";
    case 5: return u"The connection was refused";
    case 6: return u"Message not found (internal error)";
    case 7: return u"Connection Lost";
    case 8: return u"A TLS error occurred";
    case 9: return u"Payload too large";
    case 11: return u"Authorisation failed";
    case 15: return u"Lookup error";
    case 16: return u"Proxy error";
    case 18: return u"connect timeout";
    case 19: return u"SSL read or write error";
    case 101: return u"Connection Refused, unacceptable";
    case 102: return u"Connection Refused, identifier rejected";
    case 103: return u"Connection Refused, Server unavailable";
    case 104: return u"Connection Refused, bad user name or password";
    case 105: return u"Connection Refused, not authorized";
    default: return u"undefined reason";
  }
}

CMqttSession::CMqttSession() = default;

CMqttSession::~CMqttSession() {
  m_stopping.store(true);
  {
    // A waiter tests its condition under this lock. Passing through it once ensures that the
    // waiter has either seen m_stopping or is already asleep, so the notification below cannot be
    // lost.
    std::lock_guard<std::mutex> lock(m_waitLock);
  }
  m_waitCv.notify_all();
  std::shared_ptr<Pirrelink> client;
  {
    std::lock_guard<std::mutex> lock(m_clientLock);
    // Moved out under the lock but retired after it: a running OnMessage() takes m_clientLock, and
    // waiting for that call with the lock held would deadlock.
    client = std::move(m_client);
  }
  RetireClient(std::move(client));  // ends its event loop: no monitor call comes after this
}

namespace {
// The session whose monitor call this thread is in (a client's event loop).
thread_local const CMqttSession* t_inCallbackOf = nullptr;
}  // namespace

// Marks the length of one monitor call. The shared lock lets RetireClient() wait for running
// calls, and the thread mark lets it recognise that it was called from inside one.
class CMqttSession::CallbackScope {
 public:
  explicit CallbackScope(CMqttSession& session) : m_running(session.m_callbackLock), m_outer(t_inCallbackOf) {
    t_inCallbackOf = &session;
  }
  // Puts back the mark found on entry, so a call nested in another session's call leaves the outer
  // mark intact. m_running lets go only after this.
  ~CallbackScope() { t_inCallbackOf = m_outer; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  std::shared_lock<std::shared_mutex> m_running;
  const CMqttSession* m_outer;
};

void CMqttSession::RetireClient(std::shared_ptr<Pirrelink> client) {
  if (!client) return;
  // The monitor is removed before the wait, which is meant for calls already begun and not for new
  // ones.
  client->SetMonitor(nullptr);
  // A monitor call that began before holds the client for its length; when it
  // ended, this reference is the last one (unless this thread is that call,
  // which cannot wait for itself).
  if (t_inCallbackOf != this) {
    std::unique_lock<std::shared_mutex> ended(m_callbackLock);  // taken once the running calls let go
  }
  client.reset();
}

// Must not be called from inside an observer method: that thread holds the lock shared and would
// wait for itself. Once this returns, CallObserver() no longer uses the previous observer.
void CMqttSession::SetObserver(CMqttSessionObserver* observer) {
  // Waits for a call of the previous observer still running.
  std::unique_lock<std::shared_mutex> lock(m_observerLock);
  m_observer.store(observer);
}

template <class F>
void CMqttSession::CallObserver(F call) {
  // Held for the whole call, not just for reading the pointer, so the observer cannot be replaced
  // and destroyed while it runs.
  std::shared_lock<std::shared_mutex> lock(m_observerLock);
  if (CMqttSessionObserver* observer = m_observer.load()) call(*observer);
}

// Hands out a shared reference, so the client stays alive for the caller even if Init() replaces
// it meanwhile.
std::shared_ptr<Pirrelink> CMqttSession::GetClient() const {
  std::lock_guard<std::mutex> lock(m_clientLock);
  return m_client;
}

void CMqttSession::InitBroker(bool mount, const std::u16string& host, int port) {
  LoadHostConfig();
  Init(Utf8(PushHostPrefix() + host), port, mount);
}

void CMqttSession::Init(const std::string& host, int port, bool mount) {
  std::string localIp = GetDefaultRouteIpv4();
  std::string clientId = std::string(mount ? "driveWinMount" : "driveWinSync") + "-" + GetClientId() + ":" + localIp;
  SetOwnModulePlistValue(clientId);
  auto client = std::make_shared<Pirrelink>(clientId.c_str(), true, 60, nullptr, nullptr, false, true);
  client->SetMonitor(this);
  // Monitor and proxy are set before the client is published below, so no other thread can connect
  // a half prepared one.
  SetProxy(*client);
  std::shared_ptr<Pirrelink> old;
  {
    // Client, host and port change under one lock, because ConnectChecked() reads them together
    // and must not pair a new client with an old endpoint.
    std::lock_guard<std::mutex> lock(m_clientLock);
    m_host = host;
    m_port = port;
    m_localIp = localIp;
    m_clientId = clientId;
    old = std::move(m_client);
    m_client = std::move(client);
  }
  // Outside m_clientLock for the same reason as in the destructor: running monitor calls may need
  // that lock to finish.
  RetireClient(std::move(old));
}

// A failed lookup is logged and leaves the client without a proxy; Init() goes on. Proxy types
// other than HTTP and SOCKS5 set nothing.
void CMqttSession::SetProxy(Pirrelink& client) {
  CProxyConfig& config = CProxyConfig::GetInstance();
  if (!config.IsEnabled()) return;
  ProxyServerType type = kProxyTypeNone;
  ProxyServerInfo info;
  if (!config.GetCurrent(type, info)) {
    CVeskLogger::GetInstance().ErrorF(u"Init MQTT failed: Get proxy server info failed");
    return;
  }
  int port = DecimalPort(info.port);
  if (type == kProxyTypeHttp) {
    client.SetHttpProxy(info.host.c_str(), port, info.username.c_str(), info.password.c_str());
    // Only host and port are logged, not the proxy's user name or password.
    CVeskLogger::GetInstance().SendTextA("MqttClent Set HTTP ProxyServer Addr: " + info.host + " Port:" + info.port,
                                         kVeskInfo, VeskFieldLogic);
  } else if (type == kProxyTypeSocks5) {
    client.SetSockProxy(info.host.c_str(), port, info.username.c_str(), info.password.c_str());
    CVeskLogger::GetInstance().SendTextA(
        "MqttClent Set SOCKET5 ProxyServer Addr: " + info.host + " Port:" + info.port, kVeskInfo, VeskFieldLogic);
  }
}

// Both cookie entries must be present, and the outputs are written only then. An entry with an
// empty value still counts as present.
bool CMqttSession::ParseLoginCookie(const std::string& cookie, std::string* password, std::string* location) {
  if (m_stopping.load()) return false;
  auto pairs = SplitCookiePairs(cookie);
  if (pairs.empty()) return false;
  auto ses = pairs.find("VKX_SES");
  auto loc = pairs.find("OLBRIX_RE_LOC");
  if (ses == pairs.end() || loc == pairs.end()) return false;
  *password = ses->second;
  *location = loc->second;
  return true;
}

// An empty text, a character that is no digit or the value 0 gives the default: "1500" gives 1500,
// "1.5" the default.
int MqttSettingMs(const std::u16string& name, int defaultMs) {
  std::u16string text = ReadPlistValue(u"NetworkConfig", name, u"");
  long long value = 0;
  bool digits = !text.empty();
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') {
      digits = false;
      break;
    }
    value = value * 10 + (c - u'0');
    // Ends the loop long before the value could overflow. "90000000" is then cut to 86400000, one
    // day, on return; digits after this point are not read.
    if (value > 24LL * 3600 * 1000) break;
  }
  if (!digits || value <= 0) return defaultMs;
  return static_cast<int>(std::min<long long>(value, 24LL * 3600 * 1000));
}

int CMqttSession::ConnectWaitMs() const { return MqttSettingMs(u"MqttConnectWaitMs", kDefaultMqttConnectWaitMs); }

// Without a generation, a Disconnect() made before the attempt starts does not stop it; one made
// during the wait still does.
bool CMqttSession::Connect(const std::u16string& userId, const std::u16string& cookie) {
  return ConnectCookie(userId, cookie, nullptr);
}

// The caller reads Generation() first. If Disconnect() ran since then, this fails instead of
// bringing the connection back.
bool CMqttSession::Connect(const std::u16string& userId, const std::u16string& cookie, uint64_t generation) {
  return ConnectCookie(userId, cookie, &generation);
}

// Disconnect() raises this number, so a changed value means that one has run since the last
// reading.
uint64_t CMqttSession::Generation() {
  std::lock_guard<std::mutex> lock(m_waitLock);
  return m_generation;
}

bool CMqttSession::ConnectCookie(const std::u16string& userId, const std::u16string& cookie,
                                 const uint64_t* generation) {
  std::string user = Utf8(userId);
  CVeskLogger::GetInstance().SetUserId(user.c_str());
  std::string password, location;
  // A cookie without the needed entries fails silently; only a failed attempt writes the warning
  // below.
  if (!ParseLoginCookie(Utf8(cookie), &password, &location)) return false;
  bool ok = ConnectChecked(user, password, location, generation);
  if (!ok) CVeskLogger::GetInstance().SendWarning(u"Connect MQTT failed", false);
  return ok;
}

bool CMqttSession::ConnectWithCredentials(const std::string& userId, const std::string& password,
                                          const std::string& location) {
  return ConnectChecked(userId, password, location, nullptr);
}

// Blocks for up to ConnectWaitMs() and returns true only for an accepted connection. It must not
// run on the client's event thread if that thread has to deliver the outcome.
bool CMqttSession::ConnectChecked(const std::string& userId, const std::string& password,
                                  const std::string& location, const uint64_t* generation) {
  auto moved = [&] { return generation && *generation != m_generation; };  // under m_waitLock
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // A first test, so that an outdated call neither builds a client nor drops a working
    // connection.
    if (moved()) return false;
  }
  // Without a client the built-in broker endpoint is set up first, so that
  // its host is the one checked below.
  if (!GetClient()) InitBroker(true, GetServiceHostName(u"PushHost"), kMqttBrokerPort);
  std::shared_ptr<Pirrelink> client;
  std::string host;
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(m_clientLock);
    client = m_client;
    host = m_host;
    port = m_port;
  }
  if (!client || !IsValidBrokerHost(host)) return false;
  // An existing connection is ended first, so the new login starts from a disconnected client.
  if (m_connected.load()) {
    m_connecting.store(false);
    client->Disconnect();
    m_connected.store(false);
  }
  // Location "eu1" and user "42" give "olbrix.eu1.42".
  std::string userName = "olbrix." + location + "." + userId;
  client->SetUserAndPassword(userName.c_str(), password.c_str());
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // A Disconnect since the generation was read wins; one after this point
    // ends the attempt below.
    if (moved()) return false;
    // Set in the same locked step as the generation test, so a Disconnect() falls either before it
    // and is seen, or after it and sets m_abandoned again.
    m_abandoned = false;
    // Must be set before the client starts: an outcome may arrive before the wait below begins,
    // and setting it later would wipe that out.
    m_connecting.store(true);
    m_connected.store(false);
  }
  client->Connect(host.c_str(), static_cast<uint16_t>(port));

  std::unique_lock<std::mutex> lock(m_waitLock);
  // The condition is tested before sleeping, so an outcome that is already there returns at once.
  // The wait releases m_waitLock, which the monitor calls need.
  bool ended = m_waitCv.wait_for(lock, std::chrono::milliseconds(ConnectWaitMs()),
                                 [this] { return m_stopping.load() || !m_connecting.load(); });
  if (!ended) {
    // No outcome within the wait: the attempt ends here; whatever it still
    // reports is ignored.
    m_abandoned = true;
    m_connecting.store(false);
    m_connected.store(false);
    m_lastResult.store(kMqttResultConnectTimeout);
    // Released before calling the client, as a monitor call may be waiting for this lock.
    lock.unlock();
    client->Disconnect();
    return false;
  }
  // The wait also ends through Disconnect(), the destructor or a refusal, so the end alone does
  // not mean success.
  return m_connected.load();
}

// Safe to call without a client or connection, and returns true in each case. Raising the
// generation also cancels a connect whose caller has read it but not yet started.
bool CMqttSession::Disconnect() {
  std::shared_ptr<Pirrelink> client = GetClient();
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // A connect still in progress ends too, and what it reports later is ignored.
    ++m_generation;
    m_abandoned = true;
    m_connecting.store(false);
    m_connected.store(false);
  }
  // Wakes a waiting ConnectChecked(), which finds m_connecting cleared and returns false without
  // using up its time limit.
  m_waitCv.notify_all();
  if (client) client->Disconnect();
  return true;
}

void CMqttSession::OnConnected() {
  CallbackScope scope(*this);
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // After a timeout or Disconnect() a late acceptance must not mark the session as connected.
    if (m_abandoned) return;
    m_connected.store(true);
    m_connecting.store(false);
    m_lastResult.store(0);
  }
  m_waitCv.notify_all();
  // Runs without m_waitLock, so the observer may call Generation() or Disconnect(). Unlike in
  // OnDisconnected(), the waiting connect may return before the observer is told.
  CallObserver([](CMqttSessionObserver& o) { o.OnConnected(); });
}

void CMqttSession::OnDisconnected(int code) {
  CallbackScope scope(*this);
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (m_abandoned) return;
    m_connected.store(false);
    m_lastResult.store(code);
  }
  // Code 0 is not logged, but the observer still gets it.
  if (code != 0) {
    std::u16string id;
    {
      std::lock_guard<std::mutex> lock(m_clientLock);
      id = Wide(m_clientId);
    }
    std::u16string reason = MqttResultText(code);
    const char16_t* format = u"Connect MQTT failed after retry,client id: %s code:%d reason:%s";
    // Refusals by the broker are logged as errors, while others, such as 7 for a lost connection,
    // are only warnings.
    if (code >= 101 && code <= 105)
      CVeskLogger::GetInstance().ErrorF(format, id.c_str(), code, reason.c_str());
    else
      CVeskLogger::GetInstance().WarningF(format, id.c_str(), code, reason.c_str());
  }
  CallObserver([code](CMqttSessionObserver& o) { o.OnConnectResult(code); });
  // A connect waiting for this outcome returns once the observer has it.
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_connecting.store(false);
  }
  m_waitCv.notify_all();
}

void CMqttSession::OnMessage(const std::string& topic, const std::string& payload) {
  CallbackScope scope(*this);
  std::shared_ptr<Pirrelink> client = GetClient();
  // Drops a message whose topic is no longer subscribed, such as one still under way during an
  // unsubscribe.
  if (!client || !client->IsTopicSubscribed(topic)) return;
  std::shared_ptr<CMqttBaseMsg> msg;
  bool overBounds = false;
  if (!CMqttProtocol().ParseMessage(topic, payload, msg, &overBounds)) {
    // Only a message that breaks the parser's bounds is reported as dropped, with its topic; other
    // unreadable ones are ignored without notice.
    if (overBounds) CallObserver([&](CMqttSessionObserver& o) { o.OnMessageDropped(Wide(topic)); });
    return;
  }
  CallObserver([&](CMqttSessionObserver& o) { o.OnMessage(msg); });
}

// False does not mean that the topic was lost: while not connected the result is false although
// the client has registered it.
bool CMqttSession::Subscribe(const std::u16string& topic) {
  if (topic.empty()) {
    CVeskLogger::GetInstance().SendWarning(u"[MQTT_LOG] Subscribe find empty topic string.", false);
    return false;
  }
  std::shared_ptr<Pirrelink> client = GetClient();
  if (!client) return false;
  // Registered also while not connected: sent after the next accepted connection.
  const bool sent = client->SubscribeMessage(Utf8(topic), 1, nullptr, nullptr);
  return sent && m_connected.load();
}

// Empty topics are skipped with a warning and do not count as failures. One failed topic does not
// keep the rest from being tried.
bool CMqttSession::SubscribeTopics(const std::vector<std::u16string>& topics) {
  std::shared_ptr<Pirrelink> client = GetClient();
  if (topics.empty() || !client) return false;
  bool all = true;
  for (const auto& topic : topics) {
    if (topic.empty()) {
      CVeskLogger::GetInstance().SendWarning(u"[MQTT_LOG] multi subscribe find empty topic.", false);
      continue;
    }
    if (!client->SubscribeMessage(Utf8(topic), 1, nullptr, nullptr)) all = false;
  }
  return all && m_connected.load();
}

bool CMqttSession::Unsubscribe(const std::u16string& topic) {
  std::shared_ptr<Pirrelink> client = GetClient();
  if (topic.empty() || !client) return false;
  const bool sent = client->UnsubscribeMessage(Utf8(topic));
  return sent && m_connected.load();
}

// As in SubscribeTopics(), each topic is tried, but empty ones are skipped without a warning.
bool CMqttSession::UnsubscribeTopics(const std::vector<std::u16string>& topics) {
  std::shared_ptr<Pirrelink> client = GetClient();
  if (topics.empty() || !client) return false;
  bool all = true;
  for (const auto& topic : topics) {
    if (topic.empty()) continue;
    if (!client->UnsubscribeMessage(Utf8(topic))) all = false;
  }
  return all && m_connected.load();
}

int CMqttSession::GetLastErrorCode() const {
  int last = m_lastResult.load();
  // Moves broker results into a range of their own: 7 becomes 20007, while 0 stays 0 for success.
  return last == 0 ? 0 : last + 20000;
}

std::u16string CMqttSession::GetResultText() {
  m_resultText = MqttResultText(m_lastResult.load());
  return m_resultText;
}
