// qbx-drive-server: the drive service stand-in for tests and the demo.
//
//   qbx-drive-server --listen 127.0.0.1:0 --cert server.pem --key server.key
//                    --data <dir> [--seed file.json] [--seed-json '<json>'] [--demo]
//                    [--control-token T] [--upload-host H] [--download-host H] [--web-host H]
//                    [--body-limit B] [--memory-body-limit B] [--header-limit B] [--threads N]
//                    [--plain-listen HOST:PORT] [--handshake-timeout-ms MS] [--header-timeout-ms MS]
//                    [--idle-timeout-ms MS] [--exit-with-stdin]
//
// Prints "listening 127.0.0.1:PORT" and "control-token T" on stdout once it
// accepts connections, then serves until SIGINT or SIGTERM.
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "http_server.h"
#include "probes.h"
#include "service.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: qbx-drive-server --cert PEM --key PEM --data DIR [--listen HOST:PORT] [--seed FILE]\n"
               "       [--seed-json JSON] [--demo] [--control-token T] [--upload-host H] [--download-host H]\n"
               "       [--web-host H] [--body-limit BYTES] [--memory-body-limit BYTES] [--header-limit BYTES]\n"
               "       [--threads N] [--plain-listen HOST:PORT] [--handshake-timeout-ms MS]\n"
               "       [--header-timeout-ms MS] [--idle-timeout-ms MS] [--http2] [--exit-with-stdin]\n");
}

// Hex-encodes 16 random bytes, high nibble first, so the token has 32 characters; a byte of 0x3f
// becomes "3f".
std::string RandomToken() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  drivesrv::ServerConfig cfg;
  drivesrv::ServiceOptions opt;
  std::string listen = "127.0.0.1:0";
  std::string plainListen;
  std::vector<std::string> seedFiles, seedTexts;
  bool demo = false;
  bool tokenGiven = false;
  bool exitWithStdin = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Takes the value after the current option by advancing the loop's own i, so the value is
      // not parsed as an option on the next pass. An option that ends the command line exits with
      // status 2.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) {
          Usage();
          std::exit(2);
        }
        return argv[++i];
      };
      if (a == "--listen") listen = next();
      else if (a == "--cert") cfg.certFile = next();
      else if (a == "--key") cfg.keyFile = next();
      else if (a == "--data") opt.dataDir = next();
      else if (a == "--seed") seedFiles.push_back(next());
      else if (a == "--seed-json") seedTexts.push_back(next());
      else if (a == "--demo") demo = true;
      else if (a == "--exit-with-stdin") exitWithStdin = true;
      else if (a == "--control-token") { opt.controlToken = next(); tokenGiven = true; }
      else if (a == "--upload-host") opt.uploadHost = next();
      else if (a == "--download-host") opt.downloadHost = next();
      else if (a == "--web-host") opt.webHost = next();
      else if (a == "--body-limit") cfg.bodyLimit = opt.bodyLimit = std::stoull(next());
      else if (a == "--memory-body-limit") cfg.memoryBodyLimit = opt.memoryBodyLimit = std::stoull(next());
      else if (a == "--header-limit") cfg.headerLimit = static_cast<uint32_t>(std::stoul(next()));
      else if (a == "--threads") cfg.threads = std::stoi(next());
      else if (a == "--plain-listen") plainListen = next();
      else if (a == "--handshake-timeout-ms") cfg.handshakeTimeout = std::chrono::milliseconds(std::stoll(next()));
      else if (a == "--header-timeout-ms") cfg.headerTimeout = std::chrono::milliseconds(std::stoll(next()));
      else if (a == "--idle-timeout-ms") cfg.idleTimeout = std::chrono::milliseconds(std::stoll(next()));
      else if (a == "--http2") cfg.http2 = true;
      else if (a == "--help" || a == "-h") { Usage(); return 0; }
      else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        Usage();
        return 2;
      }
    }
  } catch (const std::exception&) {
    // The std::sto* calls throw invalid_argument when no number can be read and out_of_range when
    // it does not fit; both end up here. Status 2 marks command line errors, while startup
    // failures further down return 1.
    std::fprintf(stderr, "an option has a value that is not a number\n");
    Usage();
    return 2;
  }
  if (cfg.certFile.empty() || cfg.keyFile.empty() || opt.dataDir.empty()) {
    Usage();
    return 2;
  }
  if (!tokenGiven) opt.controlToken = RandomToken();
  // Splits at the last colon, so a host may contain colons itself: "[::1]:8080" gives host "[::1]"
  // and port 8080.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen needs HOST:PORT\n");
    return 2;
  }
  cfg.listenHost = listen.substr(0, colon);
  cfg.listenPort = static_cast<uint16_t>(std::stoi(listen.substr(colon + 1)));
  if (!plainListen.empty()) {
    size_t c = plainListen.rfind(':');
    if (c == std::string::npos) {
      std::fprintf(stderr, "--plain-listen needs HOST:PORT\n");
      return 2;
    }
    cfg.plainHost = plainListen.substr(0, c);
    cfg.plainPort = std::stoi(plainListen.substr(c + 1));
  }


  // Signals are taken by sigwait below; block them before threads start.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads inherit this mask, so no later thread is interrupted by these signals. One that
  // arrives during startup stays pending until sigwait picks it up.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Without this, writing to a connection the peer has closed could kill the whole process; now
  // the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  drivesrv::Service svc(opt);
  std::string error;
  if (!svc.Open(&error)) {
    std::fprintf(stderr, "qbx-drive-server: %s\n", error.c_str());
    return 1;
  }
  drivesrv::RegisterRestHandlers(svc);
  drivesrv::RegisterLegacyHandlers(svc);
  drivesrv::RegisterPushHandlers(svc);
  try {
    // Held for the whole seeding and released at the end of the try block, before the server
    // starts.
    auto lock = svc.db().Lock();
    if (demo) svc.Seed(svc.DemoSeed());
    for (const auto& f : seedFiles) {
      std::ifstream in(f);
      if (!in) throw std::runtime_error("cannot read seed file " + f);
      std::stringstream ss;
      ss << in.rdbuf();
      // File contents go behind the --seed-json texts already in the list, so the order is demo
      // data, then inline JSON, then files, however the options were mixed on the command line.
      seedTexts.push_back(ss.str());
    }
    for (const auto& t : seedTexts) {
      Json::Value v;
      if (!drivesrv::ParseJson(t, &v)) throw std::runtime_error("seed is not JSON");
      svc.Seed(v);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qbx-drive-server: seed failed: %s\n", e.what());
    return 1;
  }

  drivesrv::RequestHandlers handlers;
  handlers.onHead = [&svc](drivesrv::Exchange& ex) { return svc.PlanBody(ex); };
  // Declared after svc and before server on purpose: destruction runs in reverse, so the server
  // goes first, then the probes its handlers refer to, then the service.
  drivesrv::Probes probes(svc, opt.controlToken);
  handlers.onRequest = [&svc, &probes](const std::shared_ptr<drivesrv::Exchange>& ex, std::function<void()> done) {
    // Control calls answered by the probes finish here and never show up in the counts.
    if (probes.HandleControl(*ex)) return done();
    // rfind with position 0 is a prefix test. Other control paths go to the service, also without
    // being counted.
    if (ex->req.path.rfind("/__control/", 0) == 0) return svc.Dispatch(ex, std::move(done));
    probes.Begin(*ex);
    // End must run exactly once for each Begin, so it is tied to the completion callback and runs
    // before done. Capturing ex by shared_ptr keeps the exchange alive until then.
    svc.Dispatch(ex, [&probes, ex, done = std::move(done)] {
      probes.End(*ex);
      done();
    });
  };
  drivesrv::HttpServer server(cfg, std::move(handlers));
  // Zero means the start failed and error holds the reason; otherwise this is the port to
  // announce, which matters when the default port 0 was asked for.
  uint16_t port = server.Start(&error);
  if (!port) {
    std::fprintf(stderr, "qbx-drive-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("control-token %s\n", opt.controlToken.c_str());
  if (server.PlainPort()) std::printf("plain-listening %s:%u\n", cfg.plainHost.c_str(), server.PlainPort());
  // Printed last, so a parent process that waits for this line has already been sent the token and
  // any plain port. The flush is needed because stdout is fully buffered when it is a pipe.
  std::printf("listening %s:%u\n", cfg.listenHost.c_str(), port);
  std::fflush(stdout);

  if (exitWithStdin) {
    // The test kit holds our stdin open; when its process ends (even by a
    // crash) the pipe closes and the server stops with it.
    std::thread([] {
      char b[64];
      // Input is discarded; only end of file or a read error ends the loop. The SIGTERM is then
      // taken by sigwait in main, so this shutdown follows the same path as a signal from outside.
      // The thread is detached because the read may block for as long as the process lives.
      while (::read(0, b, sizeof b) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  return 0;
}
