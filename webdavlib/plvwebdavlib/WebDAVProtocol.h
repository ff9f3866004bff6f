#pragma once
// CWebDAVProtocol: turns one legacy command into the raw HTTP/1.1 request
// text the command socket sends, in one fixed 10240-byte buffer, and feeds
// the bytes of the answer to its CWebDAVParser. One object per socket session.
#include <cstdint>
#include <memory>
#include <string>

#include "WebDAVParser.h"
#include "WebDAVRecords.h"

class HttpCommandGenerator;

class CWebDAVProtocol {
 public:
  static constexpr int32_t kCapacity = 10240;

  CWebDAVProtocol();
  virtual ~CWebDAVProtocol();
  CWebDAVProtocol(const CWebDAVProtocol&) = delete;
  CWebDAVProtocol& operator=(const CWebDAVProtocol&) = delete;

  // 1, or 0 (no memory, kind not 1 to 8; the sync program always uses kind 3).
  virtual int Init(int kind, const std::u16string& cookie);
  virtual const char* GetRequestBuffer(int32_t* length) const;
  virtual int MakeProtocol(HttpCommandGenerator* command);
  // Parser code: -988 reply complete, -991/-992 more bytes needed, others failures.
  virtual int32_t ParseResponseData(const char* data, int32_t length, int32_t* position);
  // 0, -985 (no command, type or result header) or -984 (the command did not read it).
  virtual int32_t InterpretCommandResponse(HttpCommandGenerator* command, stRESULT_HEADER* result,
                                           stWEBDAV_ERROR_INFO* status);

  // Zeroes the buffer and writes the standard head; the length written (0 without buffer).
  int32_t MakeRequestHeaderProtocol(const char* method, const char* path, const char* host, int endOfHead);
  int AppendHeaderText(const std::string& text);
  int AppendBody(const char* contentType, const char* body, int32_t length);
  bool AppendServiceType(const std::string& text);
  int SetCookie(const std::u16string& cookie);
  void SetNoBodyWithoutLength(uint8_t flag) { m_bNoBodyWithoutLength = flag; }
  void ClearRequest();
  void ResetParser();
  void Reset();
  bool IsConnectionClose() const;
  bool TakeSessionCookie(std::string& out);
  static void MakeUserAgent(char* out, size_t size);

  CWebDAVParser* Parser() { return &m_parser; }
  const char* ServiceType() const { return m_szServiceType; }
  const char* Cookie() const { return m_szCookie; }

 private:
  char* m_pRequest = nullptr;
  int32_t m_nCapacity = kCapacity;
  int32_t m_nLength = 0;
  CWebDAVParser m_parser;
  char m_szServiceType[64] = {};
  char m_szUserAgent[64] = {};
  char m_szAcceptLanguage[64] = {};
  char m_szCookie[4096] = {};
  char m_szUniqueKey[64] = {};
  uint8_t m_bNoBodyWithoutLength = 0;
};

// Service-type texts of kinds 1 to 8 (null for other kinds).
const char* LegacyServiceTypeText(int kind);
