#pragma once
// Test kit for the drive service stand-in (qbx-drive-server).
//
// A test starts the server as a child process on a free loopback port with a
// fresh data folder and its own test CA, seeds accounts and trees, sets
// faults, reads back the requests the server saw, and stops it:
//
//   qbx::drivetest::DriveServer srv;
//   srv.Start();                                  // CA + certificate, port, data folder
//   auto seeded = srv.Seed(R"({"accounts":[{"userId":"kim", ...}]})");
//   // point the client at 127.0.0.1:srv.Port() (connection map) and trust srv.CaFile()
//   srv.SetFault({.path = "/sync/resource/list", .status = 500});
//   auto seen = srv.Requests();
//   srv.Stop();                                   // also done by the destructor
//
// Everything here is plain C++ (no Beast); HTTPS calls go through libcurl.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qbx::testpeers {
class PushBroker;
}

namespace qbx::drivetest {

// A test CA and one server certificate signed by it (PEM files).
struct TestCertificates {
  std::filesystem::path caCert;      // trust this one
  std::filesystem::path caKey;
  std::filesystem::path serverCert;  // leaf certificate (SANs below)
  std::filesystem::path serverKey;
};

// Makes a CA and a server certificate in `dir` whose subjectAltName lists
// every name of `hostNames` (a name that parses as an IPv4 address becomes an
// IP SAN, "*.x.y" wildcards are fine). Uses the openssl command line.
// Returns nothing when openssl fails.
std::optional<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& hostNames);

// Host names every kit certificate carries besides the caller's: "localhost",
// 127.0.0.1 and the demo service names (DemoServiceHosts()).
std::vector<std::string> DefaultCertificateHosts();

// The service host names the demo and the kit use by default, with and
// without the server-phase prefixes ("stage-", "alpha-", ...).
std::vector<std::string> DemoServiceHosts();

// One fault rule, matched against every request (first matching rule wins).
struct Fault {
  std::string path;            // substring of the request path (without query); empty = any
  std::string method;          // empty = any
  std::string route;           // route name instead of / besides the path ("checkUploadRequest"); empty = any
  int count = -1;              // how many matching requests it applies to; -1 = all
  int delayMs = 0;             // wait before answering
  bool close = false;          // close the connection without answering
  int status = 0;              // answer with this HTTP status instead (0 = keep)
  std::string errorForm;       // "description" or "message": replace the body with an error body
  std::string errorCode;       // its code text ("NOT_FOUND", "1236" ...)
  std::string errorText;       // its description or message
  std::string body;            // replace the body with this text (when errorForm is empty)
  bool replaceBody = false;    // use `body` even when it is empty
  int64_t truncateAt = -1;     // send Content-Length as usual but only this many body bytes, then close
  bool noContentLength = false;  // send the answer without Content-Length (and keep the connection)
  std::vector<std::string> rawHeaderLines;  // extra header lines written as they are ("OLBRIX_SES=v; Path=/")
};

// One request as the server recorded it.
struct RecordedRequest {
  int64_t seq = 0;
  std::string method;
  std::string target;          // the request target as sent (origin or absolute form)
  std::string path;            // path without query, after the scheme and authority were stripped
  std::string query;           // text after "?"
  std::string host;            // Host header
  std::string peer;            // client address:port (one per connection)
  std::string route;           // name of the handler that served it ("" when none matched)
  int status = 0;              // status answered
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  int64_t bodySize = 0;
  std::string bodySha256;      // lower-case hex
  std::string bodyHead;        // first bytes of the body (at most 1024)

  // First header value of that name (any letter case), or "".
  std::string Header(const std::string& name) const;
  // Value of a query key (as sent, not decoded), or nothing.
  std::optional<std::string> QueryValue(const std::string& key) const;
};

// An HTTPS answer.
struct HttpAnswer {
  long status = 0;             // 0 when the transfer failed
  int curlCode = 0;
  std::string headerText;      // raw header block(s)
  std::string body;
  std::string Header(const std::string& name) const;  // last value of that header, any case
};

struct StartOptions {
  std::vector<std::string> hostNames;   // extra certificate names (DefaultCertificateHosts() always)
  std::string seedJson;                  // seed at start (inline JSON), empty = none
  bool demo = false;                     // seed the built-in demo account and tree
  std::vector<std::string> extraArgs;    // more command-line options
  std::filesystem::path dataDir;         // empty = fresh temp folder, removed by Stop()
  // Also start the MQTT broker side-car beside the server, joined both ways:
  // the server publishes its push notices through it and it asks the server
  // about every login. Its TLS listener carries the kit's certificate.
  bool push = false;
};

// What one route has served since the last ResetStats().
struct RouteStats {
  int64_t requests = 0;
  int64_t peak = 0;      // most calls of the route in flight at once
  int64_t inFlight = 0;
};

// A gate: matching calls (path substring, method, route name; empty = any)
// wait until OpenGates(); `count` calls at most (-1 = all).
struct Gate {
  std::string path;
  std::string method;
  std::string route;
  int count = -1;
};

// The stand-in as a child process.
class DriveServer {
 public:
  DriveServer();
  ~DriveServer();
  DriveServer(const DriveServer&) = delete;
  DriveServer& operator=(const DriveServer&) = delete;

  // Path of the server program (env QUENBOX_DRIVE_SERVER, else the build's).
  static std::filesystem::path ProgramPath();

  // Starts the server and waits until it listens. False on failure (the
  // reason in LastError()).
  bool Start(const StartOptions& options = {});
  void Stop();
  bool Running() const;

  uint16_t Port() const { return port_; }
  // The plain HTTP listener's port (started with extraArgs {"--plain-listen", "127.0.0.1:0"}), else 0.
  uint16_t PlainPort() const { return plainPort_; }
  int Pid() const { return pid_; }  // process id of the running server (-1 when stopped)
  const std::filesystem::path& CaFile() const { return certs_.caCert; }
  // The CA certificate's PEM text ("" when it cannot be read), for a
  // client's test trust.
  std::string CaPem() const;
  const TestCertificates& Certificates() const { return certs_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  const std::string& ControlToken() const { return token_; }
  const std::string& LastError() const { return error_; }

  // ---- the broker side-car (started with StartOptions::push)
  qbx::testpeers::PushBroker* Broker() const { return broker_.get(); }
  uint16_t PushTlsPort() const;  // its TLS 1.2 listener (0 without a side-car)
  // An outage of the side-car: stops it (its clients lose their connection;
  // notices meanwhile go nowhere), and brings a new one back on the same TLS
  // port, joined to the server again. False when there is none to stop, or
  // it does not come back.
  bool StopBroker();
  bool RestartBroker();
  // POST /__control/push: `payload` (any text) on each topic, QoS `qos`;
  // true once the side-car took every publish.
  bool Push(const std::vector<std::string>& topics, const std::string& payload, int qos = 1);
  // GET /__control/push/subscriptions: the side-car's recorded packets (JSON array text).
  std::optional<std::string> PushEvents();

  // "https://<host>:<port>" for a direct call (host must be in the certificate).
  std::string BaseUrl(const std::string& host = "localhost") const;

  // ---- control calls (JSON texts in and out; an empty optional on failure)
  // Adds accounts, drives, shares and trees; returns the server's answer:
  // {"accounts":{userId:{"cookie":"VKX_SES=...; OLBRIX_RE_LOC=...; OLBRIX_SES=...", ...}},
  //  "items":{"<userId or drive name>:<path>": "<resource key>", ...}}
  std::optional<std::string> Seed(const std::string& seedJson);
  bool Reset();                                    // drop every account, drive and item
  bool SetFault(const Fault& fault);               // adds one rule
  bool ClearFaults();
  std::vector<RecordedRequest> Requests(int64_t sinceSeq = 0);
  bool ClearRequests();
  // Access restriction of an account: ip empty = lifted; form "description"
  // (IP_ADDRESS_RESTRICTED) or "message" ("5202").
  bool SetRestriction(const std::string& userId, const std::string& ip,
                      const std::string& form = "description");
  // Item facts by key: the JSON of the item (path, size, sha256 of the content ...).
  std::optional<std::string> Item(const std::string& resourceKey);
  // Resource key of the item at `path` ("/Docs/a.txt") of the account's personal
  // drive, or of the named drive ("@123" collaboration drive id or drive name).
  std::optional<std::string> KeyOf(const std::string& userIdOrDrive, const std::string& path);
  // The session cookie text of an account ("VKX_SES=...; OLBRIX_RE_LOC=...; OLBRIX_SES=...").
  std::optional<std::string> CookieOf(const std::string& userId);

  // ---- plain HTTPS calls to the server (through libcurl, one kept connection
  // per DriveServer object; `host` is sent as the Host and used for the
  // certificate check while the connection goes to 127.0.0.1:Port()).
  HttpAnswer Call(const std::string& method, const std::string& pathAndQuery,
                  const std::vector<std::string>& headerLines = {}, const std::string& body = {},
                  const std::string& host = "localhost");
  HttpAnswer Control(const std::string& method, const std::string& path, const std::string& body = {});

  // ---- probes: counts per route and gates that hold calls in flight
  std::map<std::string, RouteStats> Stats();   // keyed by route name ("" for calls without one)
  bool ResetStats();
  bool AddGate(const Gate& gate);
  bool OpenGates();                              // lets every held call go on, drops every gate
  int HeldCount();                               // calls held now (-1 when the call failed)
  // Waits until at least `n` calls are held; false after `timeoutMs`.
  bool WaitHeld(int n, int timeoutMs = 20000);

  // A TLS connection of its own (certificate checked against CaFile() for
  // "localhost"): writes each text of `writes` as a separate write, then
  // reads until the peer closes, `timeoutMs` pass without data, or (when
  // `oneAnswer`) one whole answer with Content-Length has arrived (a "100
  // Continue" interim answer is kept in the text and not counted). Returns
  // every byte received; `closedByPeer` tells whether the server closed.
  std::string RawExchange(const std::vector<std::string>& writes, int timeoutMs = 3000, bool oneAnswer = true,
                          bool* closedByPeer = nullptr);

 private:
  struct Curl;
  TestCertificates certs_;
  std::filesystem::path dataDir_;
  bool ownDataDir_ = false;
  std::filesystem::path workDir_;
  int pid_ = -1;
  int stdoutFd_ = -1;
  int lifeFd_ = -1;  // our end of the server's stdin: closing it (or dying) stops the server
  uint16_t port_ = 0;
  uint16_t plainPort_ = 0;
  std::string token_;
  std::string error_;
  Curl* curl_ = nullptr;
  std::unique_ptr<qbx::testpeers::PushBroker> broker_;
  bool StartPush();
  uint16_t brokerTlsPort_ = 0;  // the stopped side-car's, for its return
};

// JSON text of a Fault (the form POST /__control/faults takes).
std::string FaultToJson(const Fault& fault);

}  // namespace qbx::drivetest
