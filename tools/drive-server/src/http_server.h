#pragma once
// HTTPS/1.1 engine of the stand-in: TLS listener, keep-alive connections,
// one thread per connection (blocking reads and writes keep each exchange
// simple; idle connections cost a sleeping thread). The only part that knows
// the HTTP and TLS libraries.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http_types.h"

namespace drivesrv {

struct ServerConfig {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 0;
  std::string certFile;
  std::string keyFile;
  uint64_t bodyLimit = 1ull << 30;  // largest request body accepted
};

// Called for every request, on one of the server threads. Fills the answer.
using RequestHandler = std::function<void(const Request&, Answer&)>;

class HttpServer {
 public:
  HttpServer(ServerConfig config, RequestHandler handler);
  ~HttpServer();
  // Binds and starts the threads; returns the bound port (0 on failure, the
  // reason in `error`).
  uint16_t Start(std::string* error);
  // Stops accepting, closes connections, joins the threads.
  void Stop();
  // Blocks until Stop() is called (from another thread or a signal handler).
  void Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drivesrv
