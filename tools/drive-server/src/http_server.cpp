// HTTPS engine: Boost.Beast parses requests; answers are written by hand so
// that faults (truncated bodies, missing Content-Length, colon-less header
// lines) can be produced exactly.
#include "http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace drivesrv {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string SerializeHead(const Answer& a, bool keepAlive) {
  std::string out;
  out.reserve(256 + a.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += a.reason.empty() ? StatusReason(a.status) : a.reason;
  out += "\r\n";
  bool hasConnection = false;
  for (const auto& [k, v] : a.headers) {
    if (LowerAscii(k) == "connection") hasConnection = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  for (const auto& line : a.rawLines) {
    out += line;
    out += "\r\n";
  }
  if (!a.noContentLength) {
    out += "Content-Length: ";
    out += std::to_string(a.body.size());
    out += "\r\n";
  }
  if (!hasConnection) out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

struct HttpServer::Impl {
  ServerConfig config;
  RequestHandler handler;
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, int> liveFds;  // connection id -> socket descriptor
  uint64_t nextId = 1;
  size_t liveThreads = 0;
  bool stopped = false;

  void AcceptLoop() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec) {
        if (stopping) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      std::lock_guard<std::mutex> lock(mu);
      uint64_t id = nextId++;
      liveFds[id] = sock.native_handle();
      ++liveThreads;
      std::thread([this, id, s = std::move(sock)]() mutable {
        Serve(std::move(s));
        std::lock_guard<std::mutex> l(mu);
        liveFds.erase(id);
        --liveThreads;
        cv.notify_all();
      }).detach();
    }
  }

  void Serve(tcp::socket sock) {
    std::string peer;
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    ssl::stream<tcp::socket> stream(std::move(sock), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(config.bodyLimit);
      parser.header_limit(256 * 1024);
      http::read_header(stream, buffer, parser, ec);
      if (ec) break;
      auto& head = parser.get();
      auto expect = head[http::field::expect];
      if (!expect.empty() && LowerAscii(std::string(expect)) == "100-continue") {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(stream, net::buffer(kContinue, sizeof(kContinue) - 1), ec);
        if (ec) break;
      }
      if (!parser.is_done()) {
        http::read(stream, buffer, parser, ec);
        if (ec) break;
      }
      auto msg = parser.release();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      SplitTarget(req.target, &req.path, &req.query);
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.peer = peer;
      bool keepAlive = msg.keep_alive();

      Answer ans;
      handler(req, ans);
      if (ans.delayMs > 0) {
        // Sleep in small steps so a stop is not held up by a long delay.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ans.delayMs);
        while (!stopping && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ans.delayMs)));
      }
      if (ans.closeWithoutAnswer || stopping) break;
      bool closeAfter = ans.closeAfter || !keepAlive || ans.truncateAt >= 0;
      if (!ans.rawPrefix.empty()) {
        // A pushed notice goes out as a record of its own ahead of the answer.
        net::write(stream, net::buffer(ans.rawPrefix), ec);
        if (ec) break;
      }
      std::string head_text = SerializeHead(ans, !closeAfter);
      size_t bodyLen = ans.body.size();
      if (ans.truncateAt >= 0 && static_cast<uint64_t>(ans.truncateAt) < bodyLen) bodyLen = ans.truncateAt;
      // Small answers go out as one TLS record; large bodies are not copied.
      if (bodyLen <= 64 * 1024) {
        head_text.append(ans.body.data(), bodyLen);
        net::write(stream, net::buffer(head_text), ec);
      } else {
        std::vector<net::const_buffer> bufs{net::buffer(head_text), net::buffer(ans.body.data(), bodyLen)};
        net::write(stream, bufs, ec);
      }
      if (ec || closeAfter) break;
    }
    // Plain close: the peers of this server do not wait for close_notify.
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
  }
};

HttpServer::HttpServer(ServerConfig config, RequestHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Start(std::string* error) {
  auto& im = *impl_;
  boost::system::error_code ec;
  im.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  im.tls.use_certificate_chain_file(im.config.certFile, ec);
  if (ec) {
    *error = "cannot read certificate " + im.config.certFile + ": " + ec.message();
    return 0;
  }
  im.tls.use_private_key_file(im.config.keyFile, ssl::context::pem, ec);
  if (ec) {
    *error = "cannot read key " + im.config.keyFile + ": " + ec.message();
    return 0;
  }
  // HTTP/1.1 only: no ALPN callback is installed, so h2 is never offered.
  auto addr = net::ip::make_address(im.config.listenHost, ec);
  if (ec) {
    *error = "bad listen address " + im.config.listenHost;
    return 0;
  }
  tcp::endpoint ep(addr, im.config.listenPort);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + im.config.listenHost + ":" + std::to_string(im.config.listenPort) + ": " +
             ec.message();
    return 0;
  }
  uint16_t port = im.acceptor.local_endpoint().port();
  im.acceptThread = std::thread([&im] { im.AcceptLoop(); });
  return port;
}

void HttpServer::Stop() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    if (im.stopped) return;
    im.stopped = true;
  }
  im.stopping = true;
  boost::system::error_code ec;
  if (im.acceptor.is_open()) {
    ::shutdown(im.acceptor.native_handle(), SHUT_RDWR);
    im.acceptor.close(ec);
  }
  if (im.acceptThread.joinable()) im.acceptThread.join();
  std::unique_lock<std::mutex> lock(im.mu);
  for (auto& [id, fd] : im.liveFds) ::shutdown(fd, SHUT_RDWR);
  im.cv.wait_for(lock, std::chrono::seconds(10), [&] { return im.liveThreads == 0; });
  im.cv.notify_all();
}

void HttpServer::Wait() {
  auto& im = *impl_;
  std::unique_lock<std::mutex> lock(im.mu);
  im.cv.wait(lock, [&] { return im.stopped; });
}

}  // namespace drivesrv
