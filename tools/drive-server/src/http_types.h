#pragma once
// Plain request and answer records of the drive service stand-in. The HTTP
// engine (http_server.cpp) fills a Request from the wire and writes an
// Answer back by hand, so handlers never see the HTTP library.
#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace drivesrv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body the engine streamed to a file instead of memory (upload
// routes). The file is removed when the last holder lets go, unless a handler
// moved it away first (Service::TakeBodyFile).
struct BodyFile {
  std::filesystem::path path;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex, computed while the body arrived
  std::string head;    // the first bytes (at most 1024), for the recorder
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
};

// An answer body sent from an open file, in pieces (downloads).
struct FileBody {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Request {
  std::string method;
  std::string target;  // as sent (origin or absolute form)
  std::string path;    // without scheme, authority and query; not decoded
  std::string query;   // text after the first "?", not decoded
  HeaderList headers;
  std::string body;    // the body, when held in memory
  std::shared_ptr<BodyFile> bodyFile;  // the body, when streamed to a file (body is then empty)
  std::string peer;    // "127.0.0.1:port" of the client

  uint64_t BodySize() const { return bodyFile ? bodyFile->size : body.size(); }

  // First header value of that name (any letter case), "" when absent.
  const std::string& Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Value of the first query key `key`, percent-decoded ("+" kept as is);
  // `found` tells whether the key was present.
  std::string Query(const std::string& key, bool* found = nullptr) const;
  // The same, not decoded.
  std::string RawQuery(const std::string& key, bool* found = nullptr) const;
  // Value of a cookie pair of the Cookie header ("" when absent).
  std::string Cookie(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string reason;                 // empty = the usual phrase of the status
  HeaderList headers;                 // besides Content-Length
  std::vector<std::string> rawLines;  // header lines written exactly as given
  std::string rawPrefix;              // bytes written before the status line (pushed notices)
  std::string body;
  std::shared_ptr<FileBody> file;     // when set, the body is these bytes of a file (`body` unused)
  // Transport behaviour (set by faults).
  bool closeWithoutAnswer = false;
  bool closeAfter = false;
  bool noContentLength = false;
  int64_t truncateAt = -1;            // send only this many body bytes, then close
  int delayMs = 0;

  void Json(int st, std::string text) {
    status = st;
    body = std::move(text);
    headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
  }
  // The body is `length` bytes of the file at `offset`; false when it cannot be opened.
  bool SendFile(const std::filesystem::path& path, uint64_t offset, uint64_t length);
  uint64_t BodyLength() const { return file ? file->length : body.size(); }
};

// How the body of a request is taken, decided when its head has arrived.
struct BodyPlan {
  bool toFile = false;            // stream to a file in `dir` (else into Request::body)
  bool discard = false;           // read and drop it (calls that do not exist)
  std::filesystem::path dir;
  uint64_t limit = 0;             // larger bodies are refused with 413
};

// One request in flight between the engine and the service.
struct Exchange {
  Request req;
  Answer ans;
  // The service's routing of the request, noted when its head arrived.
  int route = -1;
  std::map<std::string, std::string> params;
};

// True on the engine's serving threads.
bool OnServingThread();
// On a serving thread: runs `fn` on it a short while (100 ms) later, with
// the others asked for in the meantime; false (nothing will run) elsewhere.
// For what a handler keeps per thread between calls and must let go of.
bool RunSoonOnThisThread(std::function<void()> fn);

std::string StatusReason(int status);

// "0a1b..." of the bytes.
std::string HexLower(const unsigned char* bytes, size_t n);

// The SHA-256 implementation, looked up once (a lookup per use takes a global lock).
const EVP_MD* Sha256Md();

// Parses a request target into path and query, stripping "scheme://authority"
// of an absolute-form target.
void SplitTarget(const std::string& target, std::string* path, std::string* query);

std::string PercentDecode(const std::string& text);
std::string LowerAscii(std::string text);

}  // namespace drivesrv
