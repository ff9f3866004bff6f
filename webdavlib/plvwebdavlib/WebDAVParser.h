#pragma once
// Reads one answer of the command socket: the header lines (status line or
// NOTIFY line, then the values the command layer needs) and the body,
// collected by its Content-Length into a buffer that is kept between answers.
// Feed it bytes with ParseHeader until -990, then AppendBody until -989.
#include <cstdint>
#include <string>

#include "WebDAVRecords.h"

// Return codes of the answer parser.
inline constexpr int32_t kParseBadFirstLine = -987;   // neither a status line nor a NOTIFY line
inline constexpr int32_t kParseReplyComplete = -988;  // CWebDAVProtocol::ParseResponseData only
inline constexpr int32_t kParseBodyComplete = -989;
inline constexpr int32_t kParseHeaderComplete = -990;
inline constexpr int32_t kParseBodyIncomplete = -991;
inline constexpr int32_t kParseHeaderIncomplete = -992;
inline constexpr int32_t kParseInconsistent = -993;
inline constexpr int32_t kParseNoMemory = -994;

inline constexpr int32_t kParserBodyCapacity = 1'048'576;
// Largest body the parser will collect (a larger Content-Length answers -994).
inline constexpr int64_t kParserBodyLimit = 1'073'741'824;

class CWebDAVParser {
 public:
  CWebDAVParser();
  virtual ~CWebDAVParser();
  CWebDAVParser(const CWebDAVParser&) = delete;
  CWebDAVParser& operator=(const CWebDAVParser&) = delete;

  // Reads header lines from data[0, length). -990 with consumed = header
  // length once the blank line was seen; -992 while it has not; -994 no
  // memory; -987 bad first line. Every call rescans from data's start.
  int32_t ParseHeader(const char* data, int32_t length, int32_t* consumed);
  // Copies body bytes from data + *position (advancing it). -989 complete,
  // -991 more to come, -993 inconsistent, -994 no memory. With
  // noBodyWithoutLength 0, an answer without Content-Length takes everything
  // after the head as its body.
  int32_t AppendBody(const char* data, int32_t length, int32_t* position, bool noBodyWithoutLength);
  void Reset();
  bool IsConnectionClose() const;
  void CopyStatus(stWEBDAV_ERROR_INFO* destination) const;

  // Read access for the owner.
  bool IsHeaderComplete() const { return m_nHeaderComplete != 0; }
  int32_t HeaderLength() const { return m_nHeaderLength; }
  int64_t BodyReceived() const { return m_nBodyReceived; }
  int64_t BodyCapacity() const { return m_nBodyCapacity; }
  const char* Body() const { return m_pBody; }  // always zero-terminated
  bool HasBody() const { return m_nBodyReceived > 0; }
  const char16_t* Connection() const { return m_szConnection; }
  int64_t ContentLength() const { return m_nContentLength; }
  const char16_t* ContentType() const { return m_szContentType; }
  const stWEBDAV_ERROR_INFO& Status() const { return m_status; }
  int32_t NoticeType() const { return m_nNoticeType; }
  int32_t NoticePathLength() const { return m_nNoticePathLength; }
  const char16_t* NoticePath() const { return m_szNoticePath; }
  bool IsNotice() const { return m_nNoticeFlag != 0; }
  bool HasAttachment() const { return m_nAttachment != 0; }
  const std::u16string& LockToken() const { return m_strLockToken; }
  const std::string& SessionValue() const { return m_strSession; }

 private:
  int32_t ReadHeaderLine(const char* line, int32_t length);
  int32_t ReadFirstLine(const char* line, int32_t length);
  void ClearFields();

  int32_t m_nHeaderComplete = 0;
  int32_t m_nHeaderLength = 0;
  int64_t m_nBodyReceived = 0;
  int64_t m_nBodyCapacity = 0;
  char16_t m_szConnection[512] = {};
  int64_t m_nContentLength = 0;
  char16_t m_szContentType[512] = {};
  stWEBDAV_ERROR_INFO m_status;
  int32_t m_nNoticeType = 0;
  int32_t m_nNoticePathLength = 0;
  char16_t m_szNoticePath[1024] = {};
  int32_t m_nNoticeFlag = 0;
  int32_t m_nAttachment = 0;
  std::u16string m_strLockToken;
  char* m_pBody = nullptr;
  std::string m_strSession;
  bool m_bFirstLineRead = false;
};

// "%04d-%02d-%02dT%02d:%02d:%02d+09:00" of the FILETIME's calendar fields as
// they are (no zone conversion), cut to `sizeBytes` bytes of out (zero
// included). 1, or 0 when an argument is missing.
int WriteGetDateFormatString(const FILETIME_VALUE* time, char16_t* out, int sizeBytes);
