#pragma once
// Real peers for tests, each bound to 127.0.0.1 on a free port and stopped
// when its object goes: a test CA and server certificates (openssl CLI),
// Debian's nginx (HTTPS, HTTP/2), tinyproxy with basic auth, microsocks
// (SOCKS5 with user and password), a listener that never answers, and a small
// in-process HTTPS/1.1 server driven by a handler function.
//
// The servers are found where Debian installs them, also when the user's PATH
// lacks /usr/sbin. A peer that cannot start says at once (on stderr, and in
// LastPeerError()) which program failed and why, instead of a silent wait.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbx::testpeers {

// The full path of a program: searched in PATH, then in the system folders a
// normal user's PATH leaves out (/usr/local/sbin, /usr/sbin, /sbin); empty
// when it is not installed.
std::string FindProgram(const std::string& name);

// Why the last peer of this thread failed to start ("nginx: ..."), empty
// after a start that succeeded.
std::string LastPeerError();

// A free TCP port on 127.0.0.1 (bound and released; bind soon).
uint16_t FreePort();
// True once 127.0.0.1:port accepts a connection (polls up to timeoutMs).
bool WaitForPort(uint16_t port, int timeoutMs = 5000);

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path certFile;  // PEM
  std::filesystem::path keyFile;
  std::string certPem;
};
struct ServerCert {
  std::filesystem::path certFile;  // PEM, signed by the CA
  std::filesystem::path keyFile;
};

// A new CA in `dir` (created when missing). Aborts the test on failure.
TestCa MakeTestCa(const std::filesystem::path& dir);
// A server certificate for the given DNS names (127.0.0.1 is always added as
// an IP name).
ServerCert MakeServerCert(const TestCa& ca, const std::vector<std::string>& hostNames,
                          const std::string& stem = "server");
// A certificate with exactly the names given: DNS and IP subject-alternative
// names (none at all when both are empty), the common name (none when
// empty), already expired with `expired`, for a client with `client`.
struct CertSpec {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::string commonName;
  bool expired = false;
  bool client = false;
};
ServerCert MakeCert(const TestCa& ca, const CertSpec& spec, const std::string& stem);

// A child process in a process group of its own, ended (SIGTERM, then
// SIGKILL) when the object goes. A program named without a slash is looked up
// with FindProgram.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // False, with Error() saying why, when the program is not installed.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& logFile = {});
  void Stop();
  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // True once the process has ended (reaped here); Error() then tells how,
  // with the last lines of its log.
  bool Exited();
  // Waits until 127.0.0.1:port accepts a connection; false when the process
  // ends first or the time runs out (Error() says which).
  bool WaitForPort(uint16_t port, int timeoutMs = 5000);
  const std::string& Error() const { return m_error; }

 private:
  pid_t m_pid = -1;
  pid_t m_group = -1;
  std::string m_program;
  std::filesystem::path m_log;
  std::string m_error;
};

// nginx serving HTTPS (HTTP/2 on) with the given certificate. `locations` is
// inserted into the server block; `docRoot` is its root. Extra http-level
// text goes into `httpExtra`.
class Nginx {
 public:
  struct Options {
    ServerCert cert;
    std::filesystem::path docRoot;
    std::string locations;
    std::string httpExtra;
    bool http2 = true;
    int workers = 1;              // more than one: a master process and this many workers
    int workerConnections = 256;
  };
  ~Nginx() { Stop(); }
  bool Start(const Options& options);
  void Stop();
  uint16_t Port() const { return m_port; }
  std::filesystem::path Dir() const { return m_dir; }
  pid_t Pid() const { return m_proc.Pid(); }  // the master, or the only process

 private:
  ChildProcess m_proc;
  uint16_t m_port = 0;
  std::filesystem::path m_dir;
};

// tinyproxy (HTTP CONNECT), with basic auth when a user is given.
class TinyProxy {
 public:
  ~TinyProxy() { Stop(); }
  bool Start(const std::string& user = {}, const std::string& password = {});
  void Stop();
  uint16_t Port() const { return m_port; }

 private:
  ChildProcess m_proc;
  uint16_t m_port = 0;
  std::filesystem::path m_dir;
};

// microsocks (SOCKS5), with user and password when given.
class Socks5Proxy {
 public:
  ~Socks5Proxy() { Stop(); }
  bool Start(const std::string& user = {}, const std::string& password = {});
  void Stop();
  uint16_t Port() const { return m_port; }

 private:
  ChildProcess m_proc;
  uint16_t m_port = 0;
  std::filesystem::path m_dir;
};

// dante-server (SOCKS5 without authentication) that refuses connections to
// the given 127.0.0.1 ports (reply code 2) and passes every other one.
class DanteProxy {
 public:
  ~DanteProxy() { Stop(); }
  bool Start(const std::vector<uint16_t>& refusedPorts = {});
  void Stop();
  uint16_t Port() const { return m_port; }

 private:
  ChildProcess m_proc;
  uint16_t m_port = 0;
  std::filesystem::path m_dir;
};

// Accepts connections and never sends a byte (for time-outs).
class SilentListener {
 public:
  ~SilentListener() { Stop(); }
  bool Start();
  void Stop();
  uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }

 private:
  int m_fd = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<int> m_accepted{0};
};

// A small HTTPS/1.1 server in the test process (keep-alive, Content-Length
// and chunked request bodies). Every request goes to the handler on the
// connection's thread.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> headerList;  // as sent
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;        // before the reply is sent
  bool closeAfter = false;
  // With closeAfter: end the connection without TLS close_notify (plain
  // EOF), or with a TCP reset.
  bool withoutCloseNotify = false;
  bool resetAfter = false;
};
class TestHttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  ~TestHttpsServer() { Stop(); }
  bool Start(const ServerCert& cert, Handler handler);
  void Stop();
  uint16_t Port() const { return m_port; }
  int RequestCount() const { return m_requests.load(); }
  int ConnectionCount() const { return m_connections.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  void* m_ctx = nullptr;
  Handler m_handler;
  int m_fd = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_mu;
  std::vector<std::thread> m_conns;
  std::vector<int> m_connFds;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::atomic<int> m_connections{0};
};

}  // namespace qbx::testpeers
