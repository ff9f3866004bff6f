// The in-process HTTPS/1.1 test server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "testpeers.h"

namespace qbx::testpeers {

namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Buffered reads over one TLS connection, which it does not own. Bytes beyond the line or body
// asked for stay in buf for the next read, so a body that arrives along with its headers is not
// lost.
struct Conn {
  SSL* ssl;
  std::string buf;
  bool Fill() {
    char tmp[16384];
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t p = buf.find("\r\n");
      if (p != std::string::npos) {
        line = buf.substr(0, p);
        buf.erase(0, p + 2);
        return true;
      }
      // The limit of 1 MiB is checked while no line end is buffered, so a peer that sends none
      // cannot grow buf without bound.
      if (buf.size() > (1 << 20) || !Fill()) return false;
    }
  }
  // Appends to out, which lets the chunks of a body add up in one string. On failure out is
  // unchanged.
  bool ReadN(size_t n, std::string& out) {
    while (buf.size() < n)
      if (!Fill()) return false;
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
  bool Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = SSL_write(ssl, s.data() + off, static_cast<int>(std::min<size_t>(s.size() - off, 1 << 20)));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

// Listens on loopback at a port the system picks, since sin_port stays 0, and reads it back into
// m_port. The accept thread starts last because it uses the socket, the wake pipe and the context.
// The handler runs on the connection threads, so it can be called by several at once.
bool TestHttpsServer::Start(const ServerCert& cert, Handler handler) {
  Stop();
  ::signal(SIGPIPE, SIG_IGN);  // clients that go away must not end the test
  m_stop = false;
  m_handler = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return false;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return false;
  }
  m_ctx = ctx;
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 128) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
  m_thread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TestHttpsServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The wake pipe is checked before accepting, so a stop wins over a waiting client. Its byte is
    // not read, which keeps the pipe readable for Serve's delays as well.
    if (p[1].revents || m_stop) return;
    int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++m_connections;
    std::lock_guard<std::mutex> lock(m_mu);
    m_connFds.push_back(c);
    m_conns.emplace_back([this, c] { Serve(c); });
  }
}

// Runs on its own thread and serves requests until the peer closes, a request is malformed, a
// response asks to close or the server stops. Except after a reset, the descriptor stays open for
// Stop to close.
void TestHttpsServer::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  Conn c{ssl, {}};
  // Notify sends the TLS close alert, Eof ends the TCP stream without it, and Reset makes the
  // close send a TCP reset.
  enum class End { Notify, Eof, Reset } end = End::Notify;
  while (!m_stop) {
    HttpRequest req;
    std::string line;
    if (!c.ReadLine(line)) break;
    if (line.empty()) continue;
    // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, giving the target "/a?x=1", path "/a" and
    // query "x=1". A line with fewer than two spaces ends the connection.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) break;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    bool ok = true;
    for (;;) {
      if (!c.ReadLine(line)) { ok = false; break; }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // headerList keeps names as sent, with repeats. The map joins them under the lower-case
      // name: "X-A: 1" and "x-a: 2" become "1, 2".
      req.headerList.emplace_back(name, value);
      std::string ln = Lower(name);
      if (req.headers.count(ln)) req.headers[ln] += ", " + value;
      else req.headers[ln] = value;
    }
    if (!ok) break;
    if (Lower(req.Header("expect")) == "100-continue") c.Write("HTTP/1.1 100 Continue\r\n\r\n");
    if (Lower(req.Header("transfer-encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        if (!c.ReadLine(line)) { ok = false; break; }
        // The size is hexadecimal and parsing stops at an extension: "1a;x=1" is 26 bytes. After
        // size 0, trailer lines are dropped up to the empty line.
        size_t n = std::strtoul(line.c_str(), nullptr, 16);
        if (n == 0) {
          while (c.ReadLine(line) && !line.empty()) {}
          break;
        }
        if (!c.ReadN(n, req.body) || !c.ReadLine(line)) { ok = false; break; }
      }
    } else if (!req.Header("content-length").empty()) {
      size_t n = std::strtoull(req.Header("content-length").c_str(), nullptr, 10);
      ok = c.ReadN(n, req.body);
    }
    if (!ok) break;
    ++m_requests;
    HttpResponse resp;
    if (m_handler) resp = m_handler(req);
    else resp.status = 404;
    if (resp.delayMs > 0) {
      // Waits on the wake pipe instead of sleeping, so Stop cuts the delay short.
      pollfd p{m_wake[0], POLLIN, 0};
      ::poll(&p, 1, resp.delayMs);
      if (m_stop) break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    bool hasLength = false;
    for (auto& [n, v] : resp.headers) {
      out += n + ": " + v + "\r\n";
      if (Lower(n) == "content-length") hasLength = true;
    }
    // A length set by the handler is sent as given, even if it differs from the body. For HEAD the
    // length is still sent, but not the body.
    if (!hasLength) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (resp.closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += resp.body;
    if (resp.closeAfter && resp.resetAfter) end = End::Reset;
    else if (resp.closeAfter && resp.withoutCloseNotify) end = End::Eof;
    if (!c.Write(out) || resp.closeAfter) break;
  }
  if (end == End::Notify) SSL_shutdown(ssl);
  SSL_free(ssl);
  if (end == End::Eof) {
    ::shutdown(fd, SHUT_RDWR);
  } else if (end == End::Reset) {
    // Closing and marking the entry -1 happen under one lock, so Stop cannot shut down or close a
    // descriptor number that has since been reused.
    std::lock_guard<std::mutex> lock(m_mu);
    linger l{1, 0};  // the close sends a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    for (int& f : m_connFds)
      if (f == fd) f = -1;
  }
}

// Joins the accept thread first, so no connection is added afterwards, then shuts the sockets down
// to wake threads blocked in a read. Without a running thread it returns at once, so a second call
// does nothing.
void TestHttpsServer::Stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  char b = 1;
  ssize_t r = ::write(m_wake[1], &b, 1);
  (void)r;
  m_thread.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (int fd : m_connFds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    conns.swap(m_conns);
  }
  // Joined without the lock, because a connection ending in a reset takes it and would deadlock.
  // Descriptors and the context are released after this, when no thread uses them.
  for (auto& t : conns) t.join();
  for (int fd : m_connFds)
    if (fd >= 0) ::close(fd);
  m_connFds.clear();
  for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
  m_ctx = nullptr;
}

}  // namespace qbx::testpeers
