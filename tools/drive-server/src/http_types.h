#pragma once
// Plain request and answer records of the drive service stand-in. The HTTP
// engine (http_server.cpp) fills a Request from the wire and writes an
// Answer back by hand, so handlers never see the HTTP library.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace drivesrv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent (origin or absolute form)
  std::string path;    // without scheme, authority and query; not decoded
  std::string query;   // text after the first "?", not decoded
  HeaderList headers;
  std::string body;
  std::string peer;    // "127.0.0.1:port" of the client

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
};

std::string StatusReason(int status);

// Parses a request target into path and query, stripping "scheme://authority"
// of an absolute-form target.
void SplitTarget(const std::string& target, std::string* path, std::string* query);

std::string PercentDecode(const std::string& text);
std::string LowerAscii(std::string text);

}  // namespace drivesrv
