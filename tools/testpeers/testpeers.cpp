/*
 * Starts real server programs as child processes for tests and makes the certificates they
 * present. A peer's Start() first clears away its earlier run, then makes a temporary folder,
 * picks a port with FreePort(), writes a configuration or argument list, and hands the program to
 * ChildProcess. It reports success only once the port accepts a connection. If the log says the
 * port was taken meanwhile, it tries again with another one. Failures reach the caller through a
 * per-thread text and stderr. SilentListener needs no program: it runs on a thread of the test
 * process.
 */
#include "testpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qbx::testpeers {

namespace {

// A file that is missing or cannot be opened gives an empty string. LogTail counts on this: a log
// that was not written yet simply has no tail.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed on return, so a program started next reads the whole text. An older file of
// the same name is replaced, as happens to a peer's configuration on a second attempt.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a program to its end with its output thrown away. Returns its exit status, 127 when execvp
// cannot run it, and -1 when a signal ended it; the callers take anything but 0 as a failure and
// abort.
int Run(const std::vector<std::string>& argv) {
  ChildProcess p;
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null pointer after the last argument. The other pointers borrow the strings
    // of argv, which the child holds until its image is replaced.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::filesystem::path MakeDir(const std::string& tag) {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string. Tag
  // "nginx" gives a new folder "qbx-peer-nginx-" plus six characters, so runs side by side do not
  // share one.
  std::string tmpl = (std::filesystem::temp_directory_path() / ("qbx-peer-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) std::abort();
  return made;
}

}  // namespace

// The socket is closed before the number is returned, so another process can take the port before
// the peer binds it. The Start() loops allow for that with up to five attempts.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname has to read the choice back before the socket is
  // closed.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The connection is tried before the clock is read, so a timeout of 0 still makes one attempt.
  // ChildProcess::WaitForPort uses exactly that as a single probe.
  for (;;) {
    // Each attempt takes a new socket, because the state of one whose connect failed is not
    // specified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TestCa MakeTestCa(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCa ca;
  ca.dir = dir;
  ca.certFile = dir / "ca.pem";
  ca.keyFile = dir / "ca.key";
  // -nodes leaves the key unencrypted, so the later signing runs need no passphrase. CA:TRUE and
  // keyCertSign are what let verifiers accept this certificate as an issuer.
  int rc = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", ca.keyFile.string(), "-out", ca.certFile.string(), "-days", "30",
                "-subj", "/CN=Quenbox Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (rc != 0) std::abort();
  ca.certPem = ReadFile(ca.certFile);
  return ca;
}

// Works in two steps: "openssl req" makes the key and a signing request, then "openssl x509" signs
// the request with the CA key. The files are named after the stem inside ca.dir, so a second
// certificate with the same stem overwrites the first.
ServerCert MakeServerCert(const TestCa& ca, const std::vector<std::string>& hostNames, const std::string& stem) {
  ServerCert sc;
  sc.certFile = ca.dir / (stem + ".pem");
  sc.keyFile = ca.dir / (stem + ".key");
  std::filesystem::path csr = ca.dir / (stem + ".csr");
  std::filesystem::path ext = ca.dir / (stem + ".ext");
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (auto& h : hostNames) san += ",DNS:" + h;
  WriteFile(ext, san + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  std::string cn = hostNames.empty() ? "127.0.0.1" : hostNames.front();
  if (Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           sc.keyFile.string(), "-out", csr.string(), "-subj", "/CN=" + cn}) != 0)
    std::abort();
  if (Run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.certFile.string(), "-CAkey",
           ca.keyFile.string(), "-CAcreateserial", "-out", sc.certFile.string(), "-days", "30", "-extfile",
           ext.string()}) != 0)
    std::abort();
  return sc;
}

// Signs in the same two steps as MakeServerCert but adds no name by itself: the loopback address
// is in the certificate only when spec.ips lists it.
ServerCert MakeCert(const TestCa& ca, const CertSpec& spec, const std::string& stem) {
  ServerCert sc;
  sc.certFile = ca.dir / (stem + ".pem");
  sc.keyFile = ca.dir / (stem + ".key");
  std::filesystem::path csr = ca.dir / (stem + ".csr");
  std::filesystem::path ext = ca.dir / (stem + ".ext");
  std::string san;
  for (auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (auto& i : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  std::string text = std::string("extendedKeyUsage=") + (spec.client ? "clientAuth" : "serverAuth") +
                     "\nbasicConstraints=CA:FALSE\n";
  // With no names the whole line is left out, so the certificate carries no
  // subject-alternative-name extension.
  if (!san.empty()) text += "subjectAltName=" + san + "\n";
  WriteFile(ext, text);
  // An organisation stands in as the subject, so that the certificate has one without having a
  // common name.
  std::string subject = spec.commonName.empty() ? "/O=Quenbox Tests" : "/CN=" + spec.commonName;
  if (Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           sc.keyFile.string(), "-out", csr.string(), "-subj", subject}) != 0)
    std::abort();
  // A negative validity ends the certificate a day before it begins: expired.
  if (Run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.certFile.string(), "-CAkey",
           ca.keyFile.string(), "-CAcreateserial", "-out", sc.certFile.string(), "-days",
           spec.expired ? "-1" : "30", "-extfile", ext.string()}) != 0)
    std::abort();
  return sc;
}

// ---- ChildProcess ---------------------------------------------------------

namespace {

// Each thread has its own text, so peers started on different threads do not overwrite each
// other's reason. It has to be read on the thread that called Start().
thread_local std::string t_lastPeerError;

// Records why a peer did not start and says so on stderr, where a failing
// test's output shows it.
bool PeerFailed(const std::string& peer, const std::string& why) {
  t_lastPeerError = peer + ": " + why;
  std::fprintf(stderr, "test peer did not start: %s\n", t_lastPeerError.c_str());
  // Always false, so that a Start() can report and leave in one return statement.
  return false;
}

// Clears the old reason, so that one from an earlier failure does not outlive a later success.
bool PeerStarted() {
  t_lastPeerError.clear();
  return true;
}

// The check for a regular file matters because a folder usually has the execute bit too and would
// pass access() alone.
bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The last lines of a log file, on one line each side of " | ".
std::string LogTail(const std::filesystem::path& log, size_t lines = 4) {
  if (log.empty()) return {};
  std::istringstream in(ReadFile(log));
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) all.push_back(l);
  std::string out;
  // Six lines with a limit of four start at index 2; three lines start at 0. Comparing before
  // subtracting keeps the unsigned difference from wrapping round.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    out += (out.empty() ? "" : " | ") + all[i];
  return out;
}

// True when a server's log says its port was taken meanwhile (worth another
// port rather than a failure).
bool PortTaken(const std::string& why) { return why.find("in use") != std::string::npos; }

}  // namespace

std::string LastPeerError() { return t_lastPeerError; }

std::string FindProgram(const std::string& name) {
  // A name with a slash is taken as a path and is not searched for, as a shell does it.
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : std::string();
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system folders go behind PATH, so a program found through the user's PATH wins. A folder
  // listed twice only costs a second look.
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  for (std::string d; std::getline(in, d, ':');) {
    // An empty entry would turn into "/name" and look in the root folder.
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (IsExecutable(p)) return p;
  }
  return {};
}

// True means only that the process was forked. A program that then cannot be run, or ends at once,
// shows up later in Exited() or WaitForPort().
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::filesystem::path& logFile) {
  Stop();
  m_error.clear();
  m_program = argv.empty() ? std::string() : argv[0];
  m_log = logFile;
  // The lookup comes before the fork, so a missing program is reported here directly and not as
  // the exit status of a child.
  std::string path = FindProgram(m_program);
  if (path.empty()) {
    m_error = "program not found (searched PATH, /usr/local/sbin, /usr/sbin and /sbin)";
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    m_error = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  // The child moves into a process group of its own, so that Stop() can reach the helpers it
  // starts as well.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Output is appended: text of an earlier start stays in the log, and in the tails read from
    // it, unless the caller removes the file first.
    int out = logFile.empty() ? ::open("/dev/null", O_RDWR)
                              : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    // Descriptor 2 is already the log here, so this line becomes part of the tail that Exited()
    // adds to "exited with status 127".
    std::fprintf(stderr, "cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  // Both fields start with the same number but part later: reaping in Exited() clears m_pid, while
  // m_group stays so that Stop() can still end helpers left behind.
  m_pid = pid;
  m_group = pid;
  return true;
}

// Does not block. With no process to wait for it returns true at once and leaves m_error as it
// was.
bool ChildProcess::Exited() {
  if (m_pid <= 0) return true;
  int st = 0;
  if (::waitpid(m_pid, &st, WNOHANG) != m_pid) return false;
  // Once reaped, the number may be given to another process, so it must not be signalled or waited
  // for again.
  m_pid = -1;
  std::string how = WIFEXITED(st)     ? "exited with status " + std::to_string(WEXITSTATUS(st))
                    : WIFSIGNALED(st) ? "ended by signal " + std::to_string(WTERMSIG(st))
                                      : "ended";
  // The result reads like "exited with status 1: first line | second line", or without the colon
  // part when the log is empty.
  std::string tail = LogTail(m_log);
  m_error = how + (tail.empty() ? std::string() : ": " + tail);
  return true;
}

bool ChildProcess::WaitForPort(uint16_t port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A timeout of 0 makes this one probe per round, so a child that dies is noticed after about
    // 20 ms instead of after the full wait.
    if (testpeers::WaitForPort(port, 0)) return true;
    if (Exited()) return false;
    if (std::chrono::steady_clock::now() >= end) {
      std::string tail = LogTail(m_log);
      m_error = "did not listen on 127.0.0.1:" + std::to_string(port) + " within " + std::to_string(timeoutMs) +
                " ms" + (tail.empty() ? std::string() : ": " + tail);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Handles three states: process reaped but group known, nothing running, and still running.
// m_error is left alone, so the peers can read the reason after stopping.
void ChildProcess::Stop() {
  if (m_group > 0 && m_pid <= 0) {
    ::kill(-m_group, SIGKILL);  // helpers left by a process that ended
    m_group = -1;
  }
  // Below, signals go to the group and to the process itself, because a child that has not reached
  // setpgid yet has no group of that number.
  if (m_pid <= 0) return;
  ::kill(-m_pid, SIGTERM);
  ::kill(m_pid, SIGTERM);
  // 200 rounds of 10 ms give the process about two seconds to end on SIGTERM before SIGKILL
  // follows.
  for (int i = 0; i < 200; ++i) {
    int st;
    if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
      ::kill(-m_pid, SIGKILL);  // helpers of the group
      m_pid = m_group = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
  // This wait may block, as SIGKILL cannot be caught or ignored; it reaps the child so that no
  // zombie stays.
  int st;
  ::waitpid(m_pid, &st, 0);
  m_pid = m_group = -1;
}

// ---- nginx ------------------------------------------------------------------

bool Nginx::Start(const Options& o) {
  Stop();
  m_dir = MakeDir("nginx");
  std::filesystem::create_directories(m_dir / "logs");
  std::filesystem::create_directories(m_dir / "tmp");
  // A folder given by the caller is created when missing and is not removed by Stop() unless it
  // lies inside m_dir; the default "www" goes with the rest.
  std::filesystem::path root = o.docRoot.empty() ? m_dir / "www" : o.docRoot;
  std::filesystem::create_directories(root);
  // Each attempt takes a new port and rewrites the configuration for it. Only a taken port leads
  // to another round; other failures return at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_port = FreePort();
    std::ostringstream c;
    // With "daemon off" nginx stays in the foreground, so the forked process is the server.
    // Otherwise it would detach, and Exited() would report an ended process. Three workers give
    // "master_process on" and "worker_processes 3"; one worker runs without a master.
    c << "daemon off;\n"
      << (o.workers > 1 ? "master_process on;\nworker_processes " + std::to_string(o.workers) + ";\n"
                        : std::string("master_process off;\nworker_processes 1;\n"))
      // Workers keep the master's user, so they read and write what it can.
      << (o.workers > 1 && ::geteuid() == 0 ? "user root root;\n" : "")
      << "pid " << (m_dir / "nginx.pid").string() << ";\n"
      << "error_log " << (m_dir / "logs/error.log").string() << " warn;\n"
      << "events { worker_connections " << o.workerConnections << "; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << (m_dir / "tmp/body").string() << ";\n"
      << "  proxy_temp_path " << (m_dir / "tmp/proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (m_dir / "tmp/fcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (m_dir / "tmp/uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (m_dir / "tmp/scgi").string() << ";\n"
      << "  keepalive_requests 100000;\n"
      << o.httpExtra << "\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << m_port << " ssl" << (o.http2 ? " http2" : "") << ";\n"
      << "    ssl_certificate " << o.cert.certFile.string() << ";\n"
      << "    ssl_certificate_key " << o.cert.keyFile.string() << ";\n"
      << "    root " << root.string() << ";\n"
      << o.locations << "\n"
      << "  }\n}\n";
    WriteFile(m_dir / "nginx.conf", c.str());
    // Otherwise an "in use" line from the attempt before would still be in the tail and could pass
    // for the reason of this one.
    std::filesystem::remove(m_dir / "logs/error.log");
    if (!m_proc.Start({"nginx", "-p", m_dir.string(), "-e", (m_dir / "logs/error.log").string(), "-c",
                       (m_dir / "nginx.conf").string()},
                      m_dir / "logs/stderr.log"))
      return PeerFailed("nginx", m_proc.Error());
    if (m_proc.WaitForPort(m_port)) return PeerStarted();
    m_proc.Stop();
    // nginx writes its reasons to its error log once the configuration is read.
    std::string why = m_proc.Error();
    std::string errorLog = LogTail(m_dir / "logs/error.log", 2);
    if (!errorLog.empty()) why += " | error.log: " + errorLog;
    // "Address already in use" in either log leads to another round on attempts 0 to 3; on attempt
    // 4 it is reported as the failure.
    if (!PortTaken(why) || attempt == 4) return PeerFailed("nginx", why);
  }
  return false;
}

// The process ends first, so that it does not write into the folder while it is being removed. The
// error_code form keeps a failed removal from throwing out of the destructor.
void Nginx::Stop() {
  m_proc.Stop();
  if (!m_dir.empty() && !std::getenv("QUENBOX_KEEP_TEST_ROOTS")) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  // Cleared even when the environment variable keeps the files, so a later Stop() leaves that
  // folder alone.
  m_dir.clear();
}

// ---- tinyproxy ----------------------------------------------------------------

bool TinyProxy::Start(const std::string& user, const std::string& password) {
  Stop();
  m_dir = MakeDir("tinyproxy");
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_port = FreePort();
    std::ostringstream c;
    // Started as root, tinyproxy is told to switch to an unprivileged user; without root it could
    // not switch, so the lines are left out.
    if (::geteuid() == 0) c << "User nobody\nGroup nogroup\n";
    c << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
      << "Allow 127.0.0.1\nLogLevel Critical\nDisableViaHeader Yes\n";
    // A password without a user has no effect: the proxy then asks for no login.
    if (!user.empty()) c << "BasicAuth " << user << " " << password << "\n";
    WriteFile(m_dir / "tinyproxy.conf", c.str());
    std::filesystem::remove(m_dir / "stderr.log");
    if (!m_proc.Start({"tinyproxy", "-d", "-c", (m_dir / "tinyproxy.conf").string()}, m_dir / "stderr.log"))
      return PeerFailed("tinyproxy", m_proc.Error());
    if (m_proc.WaitForPort(m_port)) return PeerStarted();
    m_proc.Stop();
    if (!PortTaken(m_proc.Error()) || attempt == 4) return PeerFailed("tinyproxy", m_proc.Error());
  }
  return false;
}

void TinyProxy::Stop() {
  m_proc.Stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  m_dir.clear();
}

// ---- microsocks -----------------------------------------------------------------

bool Socks5Proxy::Start(const std::string& user, const std::string& password) {
  Stop();
  m_dir = MakeDir("microsocks");
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_port = FreePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port)};
    // The password is passed only together with a user, as in TinyProxy.
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    std::filesystem::remove(m_dir / "stderr.log");
    if (!m_proc.Start(argv, m_dir / "stderr.log")) return PeerFailed("microsocks", m_proc.Error());
    if (m_proc.WaitForPort(m_port)) return PeerStarted();
    m_proc.Stop();
    if (!PortTaken(m_proc.Error()) || attempt == 4) return PeerFailed("microsocks", m_proc.Error());
  }
  return false;
}

void Socks5Proxy::Stop() {
  m_proc.Stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  m_dir.clear();
}

// ---- dante-server ----------------------------------------------------------------

bool DanteProxy::Start(const std::vector<uint16_t>& refusedPorts) {
  Stop();
  m_dir = MakeDir("dante");
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_port = FreePort();
    std::ostringstream c;
    c << "logoutput: " << (m_dir / "danted.log").string() << "\n"
      << "internal: 127.0.0.1 port = " << m_port << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\nsocksmethod: none\n";
    if (::geteuid() == 0) c << "user.privileged: root\nuser.unprivileged: nobody\n";
    c << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    // Dante applies the first rule that matches, so the blocks must stand before the general pass
    // rule. A list holding 8080 gives one block line for that port, and the rest falls through to
    // the pass.
    for (uint16_t p : refusedPorts)
      c << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << p << " log: error }\n";
    c << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    WriteFile(m_dir / "danted.conf", c.str());
    std::filesystem::remove(m_dir / "danted.log");
    if (!m_proc.Start({"danted", "-f", (m_dir / "danted.conf").string(), "-p", (m_dir / "danted.pid").string(), "-N",
                       "1"},
                      m_dir / "stderr.log"))
      return PeerFailed("danted", m_proc.Error());
    if (m_proc.WaitForPort(m_port)) return PeerStarted();
    m_proc.Stop();
    // danted writes its reasons to its own log.
    std::string why = m_proc.Error();
    std::string log = LogTail(m_dir / "danted.log", 2);
    if (!log.empty()) why += " | danted.log: " + log;
    if (!PortTaken(why) || attempt == 4) return PeerFailed("danted", why);
  }
  return false;
}

void DanteProxy::Stop() {
  m_proc.Stop();
  if (!m_dir.empty() && !std::getenv("QUENBOX_KEEP_TEST_ROOTS")) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  m_dir.clear();
}

// ---- silent listener -------------------------------------------------------------

bool SilentListener::Start() {
  Stop();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0 for the kernel to choose. The bound socket is kept and used, so nobody can
  // take the port in between and no retry loop is needed.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  // The pipe lets Stop() wake the thread, which otherwise waits in poll without a time limit.
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
  m_thread = std::thread([this] {
    // Accepted connections are kept open until the thread ends; closing one would show the client
    // an end of file instead of silence.
    std::vector<int> held;
    for (;;) {
      pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The wake-up is looked at before accepting, so waiting connections do not delay a stop.
      if (p[1].revents) break;
      int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        held.push_back(c);
        ++m_accepted;
      }
    }
    for (int c : held) ::close(c);
  });
  return true;
}

void SilentListener::Stop() {
  if (m_thread.joinable()) {
    char b = 1;
    ssize_t r = ::write(m_wake[1], &b, 1);
    (void)r;
    m_thread.join();
  }
  // The descriptors are closed only after the join, while no thread polls them. Checking for -1
  // and setting it makes a repeated Stop() harmless and covers a Start() that failed halfway.
  for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

}  // namespace qbx::testpeers
