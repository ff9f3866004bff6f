/*
 * Supplies the parsing, formatting and clean-up behind the request and answer records. SplitTarget
 * cuts a target into path and query and decodes neither; the lookups on Request then scan the raw
 * query or the header list anew at each call, so nothing is cached. Decoding comes after the split
 * at "&" and "=", so an encoded separator stays inside its value. BodyFile and FileBody tie a file
 * on disk and an open descriptor to their last holder, and Answer::SendFile gives an answer such a
 * descriptor.
 */
#include "http_types.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

namespace drivesrv {

namespace {
// Header returns a reference, so the absent case needs a string that outlives the call.
const std::string kEmpty;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

const std::string& Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return kEmpty;
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

// A key without "=" counts as present with an empty value: in "a=1&b", "b" gives "" with found
// true, while "c" gives "" with found false. Keys are compared undecoded and with their letter
// case.
std::string Request::RawQuery(const std::string& key, bool* found) const {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair(query.data() + pos, amp - pos);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (k == key) {
      if (found) *found = true;
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    pos = amp + 1;
  }
  if (found) *found = false;
  return {};
}

std::string Request::Query(const std::string& key, bool* found) const {
  return PercentDecode(RawQuery(key, found));
}

std::string Request::Cookie(const std::string& name) const {
  const std::string& text = Header("Cookie");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string::npos) semi = text.size();
    std::string pair = text.substr(pos, semi - pos);
    size_t b = pair.find_first_not_of(" \t");
    if (b != std::string::npos) {
      pair = pair.substr(b);
      size_t eq = pair.find('=');
      if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size()) {
        std::string v = pair.substr(eq + 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        // Quotes go only as a pair, so a value that is a single quote character stays as it is.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
    }
    pos = semi + 1;
  }
  return {};
}

std::string StatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void SplitTarget(const std::string& target, std::string* path, std::string* query) {
  std::string rest = target;
  // Absolute form: "https://host[:port]/path?query".
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos && rest.find('/') > scheme) {
    size_t slash = rest.find('/', scheme + 3);
    size_t qm = rest.find('?', scheme + 3);
    if (slash == std::string::npos || (qm != std::string::npos && qm < slash)) {
      rest = "/" + (qm == std::string::npos ? std::string() : rest.substr(qm));
    } else {
      rest = rest.substr(slash);
    }
  }
  size_t q = rest.find('?');
  if (q == std::string::npos) {
    *path = rest;
    query->clear();
  } else {
    *path = rest.substr(0, q);
    *query = rest.substr(q + 1);
  }
}

// Broken escapes are kept as text instead of failing: "a%2Fb%zz%4" becomes "a/b%zz%4".
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = HexValue(text[i + 1]), l = HexValue(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string LowerAscii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string HexLower(const unsigned char* bytes, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

const EVP_MD* Sha256Md() {
  // Fetched on the first call and kept for the life of the process; if the fetch fails, the
  // built-in EVP_sha256 serves instead.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

BodyFile::~BodyFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

// On failure the answer is left unchanged, so the caller can still fill in an error. The range is
// not compared with the file's size, and BodyLength reports `length` as given, so the caller must
// pass a range that lies inside the file.
bool Answer::SendFile(const std::filesystem::path& path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto f = std::make_shared<FileBody>();
  f->fd = fd;
  f->offset = offset;
  f->length = length;
  file = std::move(f);
  body.clear();
  return true;
}

}  // namespace drivesrv
