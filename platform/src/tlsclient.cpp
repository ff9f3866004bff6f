// TLS client connection: synchronous connect (direct or through a proxy),
// then handshake, reads and queued writes on one I/O thread per connection.
#include "plat/tlsclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fault_internal.h"
#include "seams.h"
#include "plat/netmap.h"
#include "plat/utf.h"

namespace plat::tls {

std::atomic<int> g_receiveSplit{0};

namespace {

thread_local int t_lastSystemError = 0;
std::atomic<uint64_t> g_nextConnId{1};

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits until fd is ready for `events` or the deadline passes.
// 1 ready, 0 time-out, -1 error.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    return 1;
  }
}

// TCP connect to host:port, bounded by the deadline. Returns the connected
// (non-blocking) socket or -1 with `code` set.
int ConnectTcp(const std::string& host, uint16_t port, Clock::time_point deadline, int& code) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0 || !res) {
    t_lastSystemError = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
    code = kErrSocketCreate;
    return -1;
  }
  int fd = -1;
  code = kErrConnectServer;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      t_lastSystemError = errno;
      code = kErrSocketCreate;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      int w = WaitFd(fd, POLLOUT, deadline);
      if (w == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        errno = err;
      } else {
        r = -1;
        errno = w == 0 ? ETIMEDOUT : errno;
      }
    }
    if (r == 0) {
      code = kErrOk;
      break;
    }
    t_lastSystemError = errno;
    code = kErrConnectServer;
    ::close(fd);
    fd = -1;
    if (MsLeft(deadline) == 0) break;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

// Plain blocking-style helpers on the non-blocking socket, for the proxy talk.
// 1 done, 0 time-out, -1 closed or failed.
int SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      int w = WaitFd(fd, POLLOUT, deadline);
      if (w <= 0) return w;
      continue;
    }
    t_lastSystemError = errno;
    return -1;
  }
  return 1;
}

int RecvExact(int fd, uint8_t* out, size_t want, Clock::time_point deadline) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::recv(fd, out + got, want - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno == EAGAIN || errno == EINTR) {
      int w = WaitFd(fd, POLLIN, deadline);
      if (w <= 0) return w;
      continue;
    }
    t_lastSystemError = errno;
    return -1;
  }
  return 1;
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// HTTP CONNECT; returns an error code (0 ok).
int HttpConnect(int fd, const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                Clock::time_point deadline) {
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!user.empty()) req += "Proxy-Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
  req += "\r\n";
  int s = SendAll(fd, req, deadline);
  if (s == 0) return kErrProxyTunnel;
  if (s < 0) return kErrProxyProtocol;
  // The proxy sends nothing after its answer's head until we speak, so
  // reading up to the empty line never takes tunnel bytes.
  std::string head;
  uint8_t c = 0;
  while (head.size() < 16384) {
    int r = RecvExact(fd, &c, 1, deadline);
    if (r == 0) return kErrProxyTunnel;
    if (r < 0) return kErrProxyProtocol;
    head.push_back(static_cast<char>(c));
    // Not an HTTP answer: no need to wait for the rest.
    if (head.size() <= 5 && std::string("HTTP/").compare(0, head.size(), head) != 0) return kErrProxyProtocol;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (head.compare(0, 5, "HTTP/") != 0) return kErrProxyProtocol;
  size_t sp = head.find(' ');
  if (sp == std::string::npos) return kErrProxyProtocol;
  int status = std::atoi(head.c_str() + sp + 1);
  if (status >= 200 && status < 300) return kErrOk;
  if (status == 407 || status == 401) return kErrProxyAuth;  // some proxies answer 401 to a wrong login
  if (status <= 0) return kErrProxyProtocol;
  return kErrProxyTunnel;
}

// SOCKS5 (no authentication, or user and password); returns an error code.
int Socks5Connect(int fd, const std::string& host, uint16_t port, const std::string& user,
                  const std::string& password, Clock::time_point deadline) {
  if (user.size() > 255 || password.size() > 255 || host.size() > 255) return kErrInvalidParam;
  std::string hello = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  int s = SendAll(fd, hello, deadline);
  if (s == 0) return kErrProxyTunnel;
  if (s < 0) return kErrProxyProtocol;
  uint8_t ans[2];
  int r = RecvExact(fd, ans, 2, deadline);
  if (r == 0) return kErrProxyTunnel;
  if (r < 0 || ans[0] != 5) return kErrProxyProtocol;
  if (ans[1] == 0xFF) return kErrProxyAuth;
  if (ans[1] == 0x02) {
    if (user.empty()) return kErrProxyAuth;
    std::string auth;
    auth.push_back('\x01');
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    s = SendAll(fd, auth, deadline);
    if (s == 0) return kErrProxyTunnel;
    if (s < 0) return kErrProxyProtocol;
    r = RecvExact(fd, ans, 2, deadline);
    if (r == 0) return kErrProxyTunnel;
    if (r < 0) return kErrProxyAuth;  // some servers close on a refused login
    if (ans[1] != 0) return kErrProxyAuth;
  } else if (ans[1] != 0x00) {
    return kErrProxyProtocol;
  }
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back('\x01');
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req.push_back('\x04');
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  s = SendAll(fd, req, deadline);
  if (s == 0) return kErrProxyTunnel;
  if (s < 0) return kErrProxyProtocol;
  uint8_t rep[4];
  r = RecvExact(fd, rep, 4, deadline);
  if (r == 0) return kErrProxyTunnel;
  if (r < 0 || rep[0] != 5) return kErrProxyProtocol;
  if (rep[1] != 0) return kErrProxyTunnel;
  size_t rest = 0;
  if (rep[3] == 1) rest = 4 + 2;
  else if (rep[3] == 4) rest = 16 + 2;
  else if (rep[3] == 3) {
    uint8_t len = 0;
    if (RecvExact(fd, &len, 1, deadline) <= 0) return kErrProxyProtocol;
    rest = len + 2u;
  } else {
    return kErrProxyProtocol;
  }
  uint8_t skip[300];
  r = RecvExact(fd, skip, rest, deadline);
  if (r == 0) return kErrProxyTunnel;
  if (r < 0) return kErrProxyProtocol;
  return kErrOk;
}

std::string SslErrorQueueText() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace

// One queued send: a copy of the caller's bytes, or the caller's own bytes
// kept alive by their owner.
struct OutPiece {
  std::string copy;
  std::shared_ptr<const void> owner;
  const uint8_t* shared = nullptr;
  size_t sharedSize = 0;
  const uint8_t* data() const { return owner ? shared : reinterpret_cast<const uint8_t*>(copy.data()); }
  size_t size() const { return owner ? sharedSize : copy.size(); }
};

struct Client::Impl {
  SSL_CTX* ctx = nullptr;
  std::string proxyDestHost;
  uint16_t proxyDestPort = 0;
  ProxyKind proxyKind = ProxyKind::None;
  std::string proxyUser, proxyPassword;
  int connectTimeoutMs = 5000;

  // one connection
  std::mutex mu;  // guards the fields below the line and the queue
  int fd = -1;
  SSL* ssl = nullptr;
  int wakeFd = -1;
  std::thread io;
  std::atomic<std::thread::id> ioId{};
  std::mutex joinMu;  // one joiner at a time
  mutable std::mutex drainMu;
  mutable std::condition_variable drainCv;
  void NotifyDrain() {
    std::lock_guard<std::mutex> l(drainMu);
    drainCv.notify_all();
  }
  std::atomic<bool> stopAsked{false};
  std::atomic<int> state{0};  // 0 idle, 1 handshaking, 2 up, 3 closed
  std::deque<OutPiece> queue;
  size_t frontOffset = 0;
  std::string desc;
  std::string sslError;
  std::string host;  // for SNI and the certificate check
  uint64_t sharedContextId = 0;  // 0: an own context, whose sessions are not kept
  std::string sessionKey;        // the connection's sessions: context, name and address
  std::atomic<bool> resumed{false};

  void Wake() {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(wakeFd, &one, sizeof(one));
      (void)n;
    }
  }
};

ClientListener::~ClientListener() = default;
int ClientListener::OnPrepareConnect(Client&, uint64_t) { return 1; }
int ClientListener::OnConnect(Client&, uint64_t) { return 1; }
int ClientListener::OnHandshake(Client&, uint64_t) { return 1; }
int ClientListener::OnSend(Client&, uint64_t, const uint8_t*, int) { return 1; }
int ClientListener::OnReceive(Client&, uint64_t, const uint8_t*, int) { return 1; }
int ClientListener::OnClose(Client&, uint64_t, SocketOperation, int) { return 1; }

Client::Client(ClientListener* listener) : m_listener(listener), m_impl(std::make_unique<Impl>()) {}

Client::~Client() {
  Stop();
  CleanupSslContext();
}

void Client::SetError(int code, const std::string& desc) {
  m_lastError.store(code);
  std::lock_guard<std::mutex> lock(m_impl->mu);
  m_impl->desc = desc;
}

std::string Client::LastErrorDesc() const {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  return m_impl->desc;
}

std::string Client::LastSslErrorText() const {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  return m_impl->sslError;
}

int Client::LastSystemError() { return t_lastSystemError; }

bool Client::SessionResumed() const { return m_impl->resumed.load(); }

namespace {

// Loading a CA bundle parses every certificate in it (tens of milliseconds
// for a system store), and a client sets up a context for each connection:
// the loaded store is kept and shared while the file stays the same.
X509_STORE* SharedCaStore(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  struct Entry {
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime {};
    X509_STORE* store = nullptr;
  };
  // Never destroyed: contexts of threads still running at exit hold the stores.
  static std::mutex* mu = new std::mutex;
  static auto* cache = new std::map<std::string, Entry>;
  std::lock_guard<std::mutex> lock(*mu);
  Entry& e = (*cache)[file];
  if (e.store && e.inode == st.st_ino && e.size == st.st_size && e.mtime.tv_sec == st.st_mtim.tv_sec &&
      e.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    X509_STORE_up_ref(e.store);
    return e.store;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_load_locations(store, file.c_str(), nullptr) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  if (e.store) X509_STORE_free(e.store);
  e = Entry{st.st_ino, st.st_size, st.st_mtim, store};
  X509_STORE_up_ref(store);
  return store;
}

// The context verifies against the bundle's certificates (the shared store when it loads).
bool UseCaBundle(SSL_CTX* ctx, const std::string& file) {
  if (X509_STORE* store = SharedCaStore(file)) {
    SSL_CTX_set_cert_store(ctx, store);  // takes the reference
    return true;
  }
  return SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) == 1;
}

// ---- shared contexts and resumable sessions ---------------------------------------------------
//
// Setting up an OpenSSL context is a good part of a short connection's cost,
// and so is a full handshake. Contexts without an own certificate are shared
// by every client of the same settings (verification, CA source and its file
// version), and each keeps the sessions its servers handed out, per server
// name and address, so that the next connection resumes (the server then
// proves it holds the session's secret instead of showing its certificate
// again). A session is taken by one connection only, and only sessions of a
// verified handshake are kept.

struct SharedContext {
  SSL_CTX* ctx = nullptr;
  uint64_t id = 0;  // names the context's sessions; never reused
  uint64_t used = 0;
};

constexpr size_t kSharedContexts = 16;
constexpr size_t kSessionKeys = 64;
constexpr size_t kSessionsPerKey = 8;

std::mutex& CacheMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: I/O threads may run at exit
  return *mu;
}

struct SessionList {
  std::deque<SSL_SESSION*> sessions;  // newest at the back
  uint64_t used = 0;
};

std::map<std::string, SessionList>& Sessions() {
  static auto* sessions = new std::map<std::string, SessionList>;
  return *sessions;
}

uint64_t g_cacheTick = 0;  // under CacheMutex

int SessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool Expired(const SSL_SESSION* s) {
  const long now = static_cast<long>(::time(nullptr));
  return !SSL_SESSION_is_resumable(s) || SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now;
}

// Keeps a session (takes the caller's reference).
void PutSession(const std::string& key, SSL_SESSION* session) {
  std::vector<SSL_SESSION*> dropped;
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto& all = Sessions();
    SessionList& list = all[key];
    list.used = ++g_cacheTick;
    list.sessions.push_back(session);
    while (list.sessions.size() > kSessionsPerKey) {
      dropped.push_back(list.sessions.front());
      list.sessions.pop_front();
    }
    while (all.size() > kSessionKeys) {
      auto oldest = all.begin();
      for (auto it = all.begin(); it != all.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      dropped.insert(dropped.end(), oldest->second.sessions.begin(), oldest->second.sessions.end());
      all.erase(oldest);
    }
  }
  for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
}

// The newest usable session of the key (the caller owns the reference), or null.
SSL_SESSION* TakeSession(const std::string& key) {
  std::vector<SSL_SESSION*> dropped;
  SSL_SESSION* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto& all = Sessions();
    auto it = all.find(key);
    if (it != all.end()) {
      auto& list = it->second.sessions;
      while (!list.empty() && !found) {
        SSL_SESSION* s = list.back();
        list.pop_back();
        if (Expired(s))
          dropped.push_back(s);
        else
          found = s;
      }
      if (list.empty()) all.erase(it);
    }
  }
  for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
  return found;
}

// A session the server handed out (on the connection's I/O thread).
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, SessionKeyIndex()));
  if (!key || key->empty()) return 0;
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  if (!SSL_SESSION_is_resumable(session)) return 0;
  PutSession(*key, session);
  return 1;  // the reference is kept
}

// The shared context of these settings (a new reference), set up by `make`
// when there is none yet; null when `make` fails.
template <class Make>
SSL_CTX* SharedContextFor(const std::string& identity, uint64_t& id, Make make) {
  static auto* contexts = new std::map<std::string, SharedContext>;
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = contexts->find(identity);
    if (it != contexts->end()) {
      it->second.used = ++g_cacheTick;
      SSL_CTX_up_ref(it->second.ctx);
      id = it->second.id;
      return it->second.ctx;
    }
  }
  SSL_CTX* ctx = make();
  if (!ctx) return nullptr;
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  static std::atomic<uint64_t> nextId{1};
  SSL_CTX* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto [it, fresh] = contexts->try_emplace(identity);
    if (!fresh) {  // another thread set one up meanwhile: use that one
      SSL_CTX_free(ctx);
      it->second.used = ++g_cacheTick;
      SSL_CTX_up_ref(it->second.ctx);
      id = it->second.id;
      return it->second.ctx;
    }
    it->second = SharedContext{ctx, nextId.fetch_add(1), ++g_cacheTick};
    SSL_CTX_up_ref(ctx);
    id = it->second.id;
    if (contexts->size() > kSharedContexts) {
      auto oldest = contexts->begin();
      for (auto o = contexts->begin(); o != contexts->end(); ++o)
        if (o->second.used < oldest->second.used) oldest = o;
      evicted = oldest->second.ctx;
      contexts->erase(oldest);
    }
  }
  if (evicted) SSL_CTX_free(evicted);  // clients still holding it keep it alive
  return ctx;
}

// What a CA source is, as far as the sessions verified against it go: the
// path and, for a file, its version.
std::string CaIdentity(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return "missing:" + source;
  return std::string(S_ISDIR(st.st_mode) ? "dir:" : "file:") + source + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

bool Client::SetupSslContext(VerifyMode mode, const std::string& certFile, const std::string& keyFile,
                             const std::string& keyPassword, const std::string& caFileOrDir) {
  CleanupSslContext();
  std::string sslText;
  std::string bundle;
  if (mode == VerifyMode::Peer && caFileOrDir.empty()) bundle = netmap::CaBundlePath();
  auto make = [&]() -> SSL_CTX* {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
    bool ok = true;
    if (mode == VerifyMode::Peer) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (!caFileOrDir.empty()) {
        struct stat st {};
        bool isDir = ::stat(caFileOrDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        ok = isDir ? SSL_CTX_load_verify_locations(ctx, nullptr, caFileOrDir.c_str()) == 1
                   : UseCaBundle(ctx, caFileOrDir);
      } else {
        ok = bundle.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1 : UseCaBundle(ctx, bundle);
      }
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (ok && !certFile.empty()) {
      if (!keyPassword.empty()) SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(keyPassword.c_str()));
      ok = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, keyFile.empty() ? certFile.c_str() : keyFile.c_str(), SSL_FILETYPE_PEM) ==
               1;
      SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    }
    if (!ok) {
      sslText = SslErrorQueueText();
      SSL_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  };
  // Shared: the contexts without an own certificate whose trust is a known
  // version (a CA file, the machine's bundle or none); a CA folder may change
  // unseen, so it gets an own context as a certificate does.
  std::string identity;
  if (certFile.empty()) {
    if (mode != VerifyMode::Peer) {
      identity = "none";
    } else if (!caFileOrDir.empty()) {
      identity = CaIdentity(caFileOrDir);
      if (identity.compare(0, 5, "file:") != 0) identity.clear();
    } else {
      identity = bundle.empty() ? std::string("system") : CaIdentity(bundle);
    }
  }
  uint64_t sharedId = 0;
  SSL_CTX* ctx = identity.empty() ? make() : SharedContextFor(identity, sharedId, make);
  if (!ctx) {
    if (sslText.empty()) {
      SetError(kErrSslEnvNotReady, "SSL context creation failed");
      return false;
    }
    SetError(kErrSslEnvNotReady, "SSL context set-up failed");
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->sslError = sslText;
    return false;
  }
  m_impl->ctx = ctx;
  m_impl->sharedContextId = sharedId;
  return true;
}

void Client::CleanupSslContext() {
  if (m_impl->ctx) {
    SSL_CTX_free(m_impl->ctx);  // a shared one lives on in the cache
    m_impl->ctx = nullptr;
  }
  m_impl->sharedContextId = 0;
}

void Client::SetProxyDestination(const std::string& host, uint16_t port) {
  m_impl->proxyDestHost = host;
  m_impl->proxyDestPort = port;
}

void Client::SetProxyKind(ProxyKind kind, const std::string& user, const std::string& password) {
  m_impl->proxyKind = kind;
  m_impl->proxyUser = user;
  m_impl->proxyPassword = password;
}

void Client::SetConnectTimeout(int ms) { m_impl->connectTimeoutMs = ms > 0 ? ms : 5000; }

bool Client::Start(const std::string& host, uint16_t port) {
  m_impl->host = host;
  return StartCommon(host, port, false);
}

bool Client::StartViaProxy(const std::string& proxyHost, uint16_t proxyPort) {
  if (m_impl->proxyKind != ProxyKind::Http && m_impl->proxyKind != ProxyKind::Socks5) {
    SetError(kErrInvalidParam, "no proxy kind set");
    return false;
  }
  m_impl->host = m_impl->proxyDestHost;
  return StartCommon(proxyHost, proxyPort, true);
}

bool Client::StartCommon(const std::string& connectHost, uint16_t connectPort, bool viaProxy) {
  Impl& d = *m_impl;
  t_lastSystemError = 0;
  int st = d.state.load();
  if (st == 1 || st == 2) {
    SetError(kErrIllegalState, "the client is already started");
    return false;
  }
  // A finished earlier connection: collect its thread.
  if (std::this_thread::get_id() != d.ioId.load()) {
    std::lock_guard<std::mutex> join(d.joinMu);
    if (d.io.joinable()) d.io.join();
  } else {
    SetError(kErrIllegalState, "started from inside an event");
    return false;
  }
  if (!d.ctx) {
    SetError(kErrSslEnvNotReady, "SSL context not set up");
    return false;
  }
  if (connectHost.empty() || connectPort == 0 || (viaProxy && (d.proxyDestHost.empty() || d.proxyDestPort == 0))) {
    SetError(kErrInvalidParam, "invalid host or port");
    return false;
  }
  uint64_t connId = g_nextConnId.fetch_add(1);
  m_connId.store(connId);
  if (m_listener) m_listener->OnPrepareConnect(*this, connId);

  auto deadline = Clock::now() + std::chrono::milliseconds(d.connectTimeoutMs);
  std::string tcpHost = connectHost;
  uint16_t tcpPort = connectPort;
  std::string destHost = d.proxyDestHost;
  uint16_t destPort = d.proxyDestPort;
  if (!viaProxy) {
    if (auto t = netmap::Resolve(connectHost, connectPort)) {
      tcpHost = t->address;
      tcpPort = t->port;
    }
  } else if (auto t = netmap::Resolve(destHost, destPort)) {
    destHost = t->address;
    destPort = t->port;
  }
  int code = 0;
  // Test fault rules see the host asked for and the address dialled.
  std::u16string faultName = Utf8To16(connectHost + ":" + std::to_string(connectPort) + " " + tcpHost + ":" +
                                      std::to_string(tcpPort));
  int fd = -1;
  if (uint32_t refused = 0; faultdetail::Hit(fop::kConnect, faultName, &refused)) {
    code = kErrConnectServer;
    t_lastSystemError = refused == 10060 ? ETIMEDOUT : refused == 10054 ? ECONNRESET : ECONNREFUSED;
  } else {
    fd = ConnectTcp(tcpHost, tcpPort, deadline, code);
  }
  if (fd < 0) {
    SetError(code, code == kErrSocketCreate ? "cannot resolve or create socket"
                                            : std::string("connect failed: ") + std::strerror(t_lastSystemError));
    return false;
  }
  if (viaProxy) {
    code = d.proxyKind == ProxyKind::Http
               ? HttpConnect(fd, destHost, destPort, d.proxyUser, d.proxyPassword, deadline)
               : Socks5Connect(fd, destHost, destPort, d.proxyUser, d.proxyPassword, deadline);
    if (code != kErrOk) {
      ::close(fd);
      SetError(code, code == kErrProxyAuth      ? "proxy refused the credentials"
                     : code == kErrProxyTunnel  ? "proxy could not open the tunnel"
                     : code == kErrInvalidParam ? "proxy parameters too long"
                                                : "proxy protocol failure");
      return false;
    }
  }
  SSL* ssl = SSL_new(d.ctx);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!ssl || wake < 0) {
    if (ssl) SSL_free(ssl);
    if (wake >= 0) ::close(wake);
    ::close(fd);
    SetError(kErrSocketCreate, "no TLS session");
    return false;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_connect_state(ssl);
  if (IsIpLiteral(d.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), d.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, d.host.c_str());
    SSL_set1_host(ssl, d.host.c_str());
  }
  // A session of the same context, name and address resumes; the name and
  // the address the handshake reaches are part of the key.
  d.sessionKey.clear();
  d.resumed.store(false);
  if (d.sharedContextId != 0) {
    d.sessionKey = std::to_string(d.sharedContextId) + "\n" + d.host + "\n" +
                   (viaProxy ? destHost + ":" + std::to_string(destPort) : tcpHost + ":" + std::to_string(tcpPort));
    SSL_set_ex_data(ssl, SessionKeyIndex(), &d.sessionKey);
    if (SSL_SESSION* session = TakeSession(d.sessionKey)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.fd = fd;
    d.ssl = ssl;
    d.wakeFd = wake;
    d.queue.clear();
    d.frontOffset = 0;
    d.sslError.clear();
    d.desc.clear();
  }
  m_pending.store(0);
  m_handshaken.store(false);
  d.stopAsked.store(false);
  d.state.store(1);
  m_lastError.store(kErrOk);
  if (m_listener) m_listener->OnConnect(*this, connId);

  std::lock_guard<std::mutex> joinLock(d.joinMu);
  d.io = std::thread([this, connId, faultName] {
    Impl& d = *m_impl;
    d.ioId.store(std::this_thread::get_id());
    // TLS writes go through write(): a peer that reset must give EPIPE on
    // this thread, not a signal that ends the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SocketOperation op = SocketOperation::Connect;
    int closeCode = 0;
    bool peerEnded = false;  // the peer ended the connection (or it failed): nothing more is written
    auto finish = [&] {
      std::deque<OutPiece> dropped;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        if (d.ssl) {
          if (d.state.load() == 2 && closeCode == 0 && !peerEnded) SSL_shutdown(d.ssl);
          SSL_free(d.ssl);
          d.ssl = nullptr;
        }
        if (d.fd >= 0) {
          faultdetail::Forget(static_cast<uint64_t>(d.fd));
          ::close(d.fd);
        }
        d.fd = -1;
        if (d.wakeFd >= 0) ::close(d.wakeFd);
        d.wakeFd = -1;
        dropped.swap(d.queue);
        d.frontOffset = 0;
      }
      dropped.clear();  // owners are let go of outside the lock
      m_pending.store(0);
      m_handshaken.store(false);
      d.state.store(3);
      d.NotifyDrain();
      if (m_listener) m_listener->OnClose(*this, connId, op, closeCode);
    };
    auto waitIo = [&](short events) -> bool {  // false: stop asked
      pollfd p[2] = {{d.fd, events, 0}, {d.wakeFd, POLLIN, 0}};
      for (;;) {
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      if (p[1].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(d.wakeFd, &v, sizeof(v));
        (void)n;
      }
      return !d.stopAsked.load();
    };
    auto sslFailure = [&](SSL* ssl, int ret, SocketOperation what) {
      int err = SSL_get_error(ssl, ret);
      op = what;
      int sysErr = errno;
      std::string text = SslErrorQueueText();
      peerEnded = true;
      if (err == SSL_ERROR_ZERO_RETURN) {
        closeCode = 0;  // the peer's close_notify: an orderly end
      } else if (err == SSL_ERROR_SYSCALL && text.empty()) {
        // errno 0: the peer closed the socket (EOF), also an orderly end
        closeCode = (sysErr == ECONNRESET || sysErr == EPIPE) ? kCloseReset : sysErr;
      } else {
        closeCode = kCloseTlsFailure;
        if (text.find("unexpected eof") != std::string::npos) closeCode = 0;  // EOF without close_notify
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK) text += std::string(text.empty() ? "" : "; ") + X509_verify_cert_error_string(vr);
      }
      if (!text.empty()) {
        std::lock_guard<std::mutex> lock(d.mu);
        d.sslError = text;
      }
    };
    // Handshake.
    for (;;) {
      if (d.stopAsked.load()) {
        op = SocketOperation::Close;
        closeCode = 0;
        finish();
        return;
      }
      ERR_clear_error();
      int r = SSL_connect(d.ssl);
      if (r == 1) break;
      int err = SSL_get_error(d.ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        waitIo(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        continue;
      }
      sslFailure(d.ssl, r, SocketOperation::Connect);
      finish();
      return;
    }
    d.resumed.store(SSL_session_reused(d.ssl) == 1);
    // A TLS 1.2 session may serve again (1.3 hands out fresh tickets instead).
    if (d.resumed.load() && SSL_version(d.ssl) < TLS1_3_VERSION && !d.sessionKey.empty())
      if (SSL_SESSION* again = SSL_get1_session(d.ssl)) PutSession(d.sessionKey, again);
    d.state.store(2);
    m_handshaken.store(true);
    if (m_listener) m_listener->OnHandshake(*this, connId);

    std::string buf(64 * 1024, '\0');
    bool wantWriteOnRead = false;  // renegotiation-style needs
    for (;;) {
      if (d.stopAsked.load()) {
        op = SocketOperation::Close;
        closeCode = 0;
        finish();
        return;
      }
      // Reads: drain what TLS has.
      bool closed = false;
      for (;;) {
        size_t want = buf.size();
        faultdetail::StreamCheck fc =
            faultdetail::BeforeRead(fop::kSocketRead, static_cast<uint64_t>(d.fd), faultName, &want);
        if (fc.reset || fc.fail) {
          op = SocketOperation::Receive;
          closeCode = fc.reset ? kCloseReset : static_cast<int>(fc.error);
          peerEnded = true;
          closed = true;
          break;
        }
        ERR_clear_error();
        int n = SSL_read(d.ssl, buf.data(), static_cast<int>(want));
        faultdetail::AfterRead(static_cast<uint64_t>(d.fd), n);
        if (n > 0) {
          if (m_listener) {
            int split = g_receiveSplit.load();
            const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data());
            if (split <= 0) split = n;
            for (int off = 0; off < n && !d.stopAsked.load(); off += split)
              m_listener->OnReceive(*this, connId, p + off, std::min(split, n - off));
          }
          if (d.stopAsked.load()) break;
          continue;
        }
        int err = SSL_get_error(d.ssl, n);
        if (err == SSL_ERROR_WANT_READ) break;
        if (err == SSL_ERROR_WANT_WRITE) {
          wantWriteOnRead = true;
          break;
        }
        sslFailure(d.ssl, n, SocketOperation::Receive);
        closed = true;
        break;
      }
      if (closed) {
        finish();
        return;
      }
      if (d.stopAsked.load()) continue;
      // Writes: as much of the queue as the socket takes.
      bool writeBlocked = false;
      for (;;) {
        const OutPiece* front = nullptr;
        size_t off = 0;
        {
          std::lock_guard<std::mutex> lock(d.mu);
          if (d.queue.empty()) break;
          front = &d.queue.front();
          off = d.frontOffset;
        }
        faultdetail::StreamCheck fc = faultdetail::BeforeWrite(fop::kSocketWrite, static_cast<uint64_t>(d.fd), faultName);
        if (fc.reset || fc.fail) {
          op = SocketOperation::Send;
          closeCode = fc.reset ? kCloseReset : static_cast<int>(fc.error);
          peerEnded = true;
          closed = true;
          break;
        }
        ERR_clear_error();
        int n = SSL_write(d.ssl, front->data() + off, static_cast<int>(front->size() - off));
        if (n > 0) {
          bool done = false;
          {
            std::lock_guard<std::mutex> lock(d.mu);
            d.frontOffset += static_cast<size_t>(n);
            if (d.frontOffset >= front->size()) {
              done = true;
            }
          }
          m_pending.fetch_sub(n);
          d.NotifyDrain();
          if (done) {
            OutPiece sent;
            {
              std::lock_guard<std::mutex> lock(d.mu);
              sent = std::move(d.queue.front());
              d.queue.pop_front();
              d.frontOffset = 0;
            }
            if (m_listener) m_listener->OnSend(*this, connId, sent.data(), static_cast<int>(sent.size()));
          }
          continue;
        }
        int err = SSL_get_error(d.ssl, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          writeBlocked = true;
          break;
        }
        sslFailure(d.ssl, n, SocketOperation::Send);
        closed = true;
        break;
      }
      if (closed) {
        finish();
        return;
      }
      bool pendingOut;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        pendingOut = !d.queue.empty();
      }
      if (SSL_pending(d.ssl) > 0) continue;
      short events = POLLIN;
      if ((pendingOut && writeBlocked) || wantWriteOnRead) events |= POLLOUT;
      wantWriteOnRead = false;
      // When nothing blocks the queue, it is empty: wait for data or a wake.
      waitIo(events);
    }
  });
  return true;
}

bool Client::Stop() {
  Impl& d = *m_impl;
  auto ask = [&d] {
    int st = d.state.load();
    if (st == 1 || st == 2) {
      d.stopAsked.store(true);
      std::lock_guard<std::mutex> lock(d.mu);
      d.Wake();
    }
  };
  // From inside an event: the I/O thread ends after the event returns.
  if (std::this_thread::get_id() == d.ioId.load()) {
    ask();
    return true;
  }
  // Several threads may stop at once; one of them joins.
  std::lock_guard<std::mutex> join(d.joinMu);
  ask();
  if (d.io.joinable()) d.io.join();
  return true;
}

bool Client::Send(const uint8_t* data, int length) { return SendShared(nullptr, data, length); }

bool Client::SendShared(std::shared_ptr<const void> owner, const uint8_t* data, int length) {
  Impl& d = *m_impl;
  if (length < 0 || (length > 0 && !data)) {
    SetError(kErrInvalidParam, "invalid buffer");
    return false;
  }
  int st = d.state.load();
  if ((st != 1 && st != 2) || d.stopAsked.load()) {
    t_lastSystemError = ENOTCONN;
    SetError(kErrIllegalState, "not connected");
    return false;
  }
  if (length == 0) return true;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.wakeFd < 0) {
      t_lastSystemError = ENOTCONN;
      m_lastError.store(kErrIllegalState);
      d.desc = "not connected";
      return false;
    }
    OutPiece piece;
    if (owner) {
      piece.owner = std::move(owner);
      piece.shared = data;
      piece.sharedSize = static_cast<size_t>(length);
    } else {
      piece.copy.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    d.queue.push_back(std::move(piece));
    m_pending.fetch_add(length);
    d.Wake();
  }
  return true;
}

bool Client::WaitPendingBelow(int64_t mark, int ms) const {
  Impl& d = *m_impl;
  std::unique_lock<std::mutex> l(d.drainMu);
  d.drainCv.wait_for(l, std::chrono::milliseconds(ms), [&] {
    int st = d.state.load();
    return m_pending.load() < mark || (st != 1 && st != 2);
  });
  return m_pending.load() < mark;
}

bool Client::GetLocalAddress(std::string& address, uint16_t& port) const {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  address.clear();
  port = 0;
  if (m_impl->fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(m_impl->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  address = text;
  return true;
}

}  // namespace plat::tls
