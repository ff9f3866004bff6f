// The request builder of the command socket.
#include "WebDAVProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ClientIdentity.h"
#include "HttpCommandGenerator.h"
#include "LogManager.h"
#include "ShellProcess.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/errors.h"
#include "plat/process.h"

namespace {

// Cuts src to size - 1 bytes and always adds the zero; size must be at least 1.
void CopyBounded(char* dst, size_t size, const std::string& src) {
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

}  // namespace

// Kinds count from 1, so 3 gives "QBX/SYNC Ver 1.0". The text is static and must not be freed.
const char* LegacyServiceTypeText(int kind) {
  static const char* const kTexts[] = {
      "QBX/MAIN Ver 1.0",  "QBX/NETIO Ver 1.0",  "QBX/SYNC Ver 1.0",   "QBX/THUMB Ver 1.0",
      "QBX/SHELL Ver 1.0", "QBX/HYBRID Ver 1.0", "QBX/UPDATER Ver 1.0", "QBX/TOOLS Ver 1.0",
  };
  if (kind < 1 || kind > 8) return nullptr;
  return kTexts[kind - 1];
}

CWebDAVProtocol::CWebDAVProtocol() = default;

CWebDAVProtocol::~CWebDAVProtocol() {
  std::free(m_pRequest);
  m_pRequest = nullptr;
  m_nLength = 0;
}

// Prepares the request buffer and the header values that later heads repeat. It can be called
// again, since the old buffer is freed first. On 0 there is no buffer, and the request-building
// methods refuse to work.
int CWebDAVProtocol::Init(int kind, const std::u16string& cookie) {
  // Runs before the kind is looked up, so in this process the caller's value has no effect, even
  // one out of range.
  if (ProcessImagePathEndsWith(u"QBXSync.exe", plat::CurrentProcessId(), false)) kind = 3;
  std::free(m_pRequest);
  m_pRequest = static_cast<char*>(std::malloc(static_cast<size_t>(m_nCapacity)));
  if (!m_pRequest) return 0;
  std::memset(m_szServiceType, 0, sizeof m_szServiceType);
  std::memset(m_szUserAgent, 0, sizeof m_szUserAgent);
  std::memset(m_szAcceptLanguage, 0, sizeof m_szAcceptLanguage);
  std::memset(m_szCookie, 0, sizeof m_szCookie);
  std::memset(m_szUniqueKey, 0, sizeof m_szUniqueKey);
  std::memset(m_pRequest, 0, static_cast<size_t>(m_nCapacity));
  m_nLength = 0;
  const char* service = LegacyServiceTypeText(kind);
  if (!service) {
    std::free(m_pRequest);
    m_pRequest = nullptr;
    m_nLength = 0;
    return 0;
  }
  CopyBounded(m_szServiceType, sizeof m_szServiceType, service);
  CopyBounded(m_szAcceptLanguage, sizeof m_szAcceptLanguage, "UTF-8");
  MakeUserAgent(m_szUserAgent, sizeof m_szUserAgent);
  SetCookie(cookie);
  std::string unique = WideToAnsi(GetUniqueKey());
  // With an empty key the field stays zeroed, and the head carries an empty UniqueKey value.
  if (!unique.empty()) CopyBounded(m_szUniqueKey, sizeof m_szUniqueKey, unique);
  return 1;
}

void CWebDAVProtocol::MakeUserAgent(char* out, size_t size) {
  if (!out || size == 0) return;
  // Cut to the field: the head carries at most 63 characters of it.
  CopyBounded(out, size, BuildUserAgent("TevrinOlbrixDrive-OLBRIX/"));
}

// The buffer still belongs to this object; the pointer is valid until the next Init or the
// destructor. Send by the length, since a body may contain zero bytes.
const char* CWebDAVProtocol::GetRequestBuffer(int32_t* length) const {
  if (length) *length = m_nLength;
  return m_pRequest;
}

// The command does the writing and gets this object to write into. Its override may also write
// nothing, as WdUpload does when its request-head flag is 0.
int CWebDAVProtocol::MakeProtocol(HttpCommandGenerator* command) {
  if (!command) return 0;
  return command->MakeRequestHeader(this);
}

// Starts a new request, discarding what the buffer held. Only endOfHead 1 adds the blank line;
// with other values the head stays open, so AppendHeaderText or AppendBody can continue it.
int32_t CWebDAVProtocol::MakeRequestHeaderProtocol(const char* method, const char* path, const char* host,
                                                   int endOfHead) {
  if (!m_pRequest) return 0;
  std::memset(m_pRequest, 0, static_cast<size_t>(m_nCapacity));
  int n = std::snprintf(m_pRequest, static_cast<size_t>(m_nCapacity),
                        "%s %s HTTP/1.1\r\nHalvoSvcType: %s\r\nUser-Agent: %s\r\nAccept-Language: %s\r\nHost: %s\r\n"
                        "Cookie: %s\r\nUniqueKey: %s\r\nConnection: Keep-Alive\r\n%s",
                        method ? method : "", path ? path : "", m_szServiceType, m_szUserAgent, m_szAcceptLanguage,
                        host ? host : "", m_szCookie, m_szUniqueKey, endOfHead == 1 ? "\r\n" : "");
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have needed, which may exceed what was
  // written.
  if (n >= m_nCapacity) n = m_nCapacity - 1;  // cut at the capacity, zero-terminated
  m_nLength = n;
  return m_nLength;
}

// The text goes in as it is, so it must bring its own CRLFs and, if it is the last part, the blank
// line.
int CWebDAVProtocol::AppendHeaderText(const std::string& text) {
  if (text.empty()) {
    plat::SetLastError(plat::err::kInvalidParameter);
    return 0;
  }
  // Refusing an exact fill keeps one byte free behind the text. The sum is made in 64 bits so it
  // cannot overflow.
  if (!m_pRequest || static_cast<int64_t>(text.size()) + m_nLength >= m_nCapacity) {
    plat::SetLastError(plat::err::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(m_pRequest + m_nLength, text.data(), text.size());
  m_nLength += static_cast<int32_t>(text.size());
  return 1;
}

// Writes the last two header lines, the blank line and the body, so the head must still be open.
// All checks come before the first copy; a refused call leaves the request unchanged.
int CWebDAVProtocol::AppendBody(const char* contentType, const char* body, int32_t length) {
  if (!m_pRequest || length < 0 || (length > 0 && !body)) return 0;
  std::string head = std::string("Content-Type: ") + (contentType ? contentType : "") +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  if (static_cast<int64_t>(head.size()) + length + m_nLength > m_nCapacity) return 0;
  std::memcpy(m_pRequest + m_nLength, head.data(), head.size());
  m_nLength += static_cast<int32_t>(head.size());
  if (length > 0) std::memcpy(m_pRequest + m_nLength, body, static_cast<size_t>(length));
  m_nLength += length;
  return 1;
}

// Extends the value as in "QBX/SYNC Ver 1.0|text". If it does not fit, the old value stays whole
// instead of being cut. It shows up in the next head, and Init sets it back.
bool CWebDAVProtocol::AppendServiceType(const std::string& text) {
  if (m_szServiceType[0] == 0) return false;
  std::string candidate = std::string(m_szServiceType) + "|" + text;
  if (candidate.size() >= sizeof m_szServiceType) return false;
  CopyBounded(m_szServiceType, sizeof m_szServiceType, candidate);
  return true;
}

// Replaces the whole cookie, cut to the field. A head already written keeps the old one.
int CWebDAVProtocol::SetCookie(const std::u16string& cookie) {
  std::memset(m_szCookie, 0, sizeof m_szCookie);
  CopyBounded(m_szCookie, sizeof m_szCookie, WideToAnsi(cookie));
  return 1;
}

// The buffer itself is kept, so a new request can be built without Init.
void CWebDAVProtocol::ClearRequest() {
  if (m_pRequest) std::memset(m_pRequest, 0, static_cast<size_t>(m_nCapacity));
  m_nLength = 0;
}

void CWebDAVProtocol::ResetParser() { m_parser.Reset(); }

void CWebDAVProtocol::Reset() {
  ClearRequest();
  ResetParser();
}

bool CWebDAVProtocol::IsConnectionClose() const { return m_parser.IsConnectionClose(); }

// Runs head and body in one call. Until the head is complete, the caller must pass its bytes again
// from the start. After that ParseHeader returns at once without touching *position, which must
// then point at the first unread body byte.
int32_t CWebDAVProtocol::ParseResponseData(const char* data, int32_t length, int32_t* position) {
  int32_t local = 0;
  if (!position) position = &local;
  int32_t code = m_parser.ParseHeader(data, length, position);
  if (code != kParseHeaderComplete) return code;
  code = m_parser.AppendBody(data, length, position, m_bNoBodyWithoutLength != 0);
  // Only a finished body is renamed to the reply code; the others, such as -991 for more to come,
  // pass through.
  return code == kParseBodyComplete ? kParseReplyComplete : code;
}

// Returns -985 for unusable arguments, 0 when the command understood the answer and -984 when it
// did not. The status is copied before the command runs, so the caller has it in the last case
// too.
int32_t CWebDAVProtocol::InterpretCommandResponse(HttpCommandGenerator* command, stRESULT_HEADER* result,
                                                  stWEBDAV_ERROR_INFO* status) {
  if (!command || command->GetCommandType() == 0 || !result) return -985;
  if (status) m_parser.CopyStatus(status);
  if (command->InterpretResponse(&m_parser, result) != 0) return 0;
  // A code the command has already set is kept; only a failure without one gets -1 and the general
  // text.
  if (result->code == 0) {
    result->code = -1;
    // The cleared array supplies the closing zero, which the loop below does not copy.
    std::memset(result->message, 0, sizeof result->message);
    const char16_t* text = u"error parser";
    for (int i = 0; text[i]; ++i) result->message[i] = text[i];
    if (m_parser.HasBody())
      WriteLog(LogCategoryGeneral, LogLevelError, u"[error parser]" + Utf8ToWide(m_parser.Body()), 3);
  }
  return -984;
}

bool CWebDAVProtocol::TakeSessionCookie(std::string& out) {
  out = m_parser.SessionValue();
  // A value of a single character counts as none; out is overwritten either way.
  return out.size() > 1;
}
