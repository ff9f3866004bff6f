#pragma once
// HTTP engine of the stand-in: HTTP/1.1 (and HTTP/2 by ALPN, when on) on TLS,
// HTTP/1.1 on plain listeners, keep-alive
// connections served asynchronously by a small pool of threads, request
// bodies streamed to memory or to a file as they arrive, answers written by
// hand (from memory or from a file, in pieces). Every connection is bounded in
// time: the TLS handshake, the wait for a request, the arrival of its head and
// the progress of its body and of the answer. The only part that knows the
// HTTP and TLS libraries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "http_types.h"

namespace drivesrv {

struct ServerConfig {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 0;
  // A plain HTTP listener besides the TLS one ("" = none).
  std::string plainHost;
  int plainPort = -1;  // -1 = no plain listener, 0 = any free port
  std::string certFile;
  std::string keyFile;
  uint64_t bodyLimit = 1ull << 30;          // largest request body streamed to a file
  uint64_t memoryBodyLimit = 16ull << 20;   // largest request body held in memory
  uint32_t headerLimit = 256 * 1024;        // largest request head (request line and header lines)
  int threads = 0;                          // 0 = one per core
  bool http2 = false;                       // the TLS listener offers h2 (ALPN) besides http/1.1
  std::chrono::milliseconds handshakeTimeout{10000};  // TCP accept to finished TLS handshake
  std::chrono::milliseconds headerTimeout{10000};     // first byte of a request to the end of its head
  std::chrono::milliseconds idleTimeout{60000};       // a kept connection without a request; also the
                                                      // longest pause inside a body or an answer
};

// What the engine has counted since it started.
struct ServerStats {
  uint64_t accepted = 0, open = 0, requests = 0;
  uint64_t handshakeFailures = 0;
  uint64_t handshakeTimeouts = 0, idleTimeouts = 0, headerTimeouts = 0, bodyTimeouts = 0, writeTimeouts = 0;
  uint64_t shortWrites = 0;      // writes that ended early without an error (the connection was closed)
  uint64_t badRequests = 0;      // answered 400, 413 or 431 by the engine
  uint64_t handlerFaults = 0;    // exceptions caught around the engine's own steps
};

struct RequestHandlers {
  // Called once the head of a request has arrived (req.body still empty).
  std::function<BodyPlan(Exchange&)> onHead;
  // Called with the whole request; fills ex->ans, then calls `done` once,
  // from any thread, possibly later (held requests).
  std::function<void(const std::shared_ptr<Exchange>& ex, std::function<void()> done)> onRequest;
};

class HttpServer {
 public:
  HttpServer(ServerConfig config, RequestHandlers handlers);
  ~HttpServer();
  // Binds and starts the threads; returns the bound TLS port (0 on failure,
  // the reason in `error`).
  uint16_t Start(std::string* error);
  uint16_t PlainPort() const;  // 0 when there is no plain listener
  int Threads() const;
  // Stops accepting, closes connections, joins the threads.
  void Stop();
  ServerStats Stats() const;

  struct Impl;  // the engine's state, shared with its connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace drivesrv
