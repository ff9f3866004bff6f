// The session-wide "trans-key" value in a named 128-byte record.
#include "TransKey.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "PlistConfig.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/kobj.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/time.h"

// Keeps one text value in a named shared record, so that processes opening the same name see the
// same value, and hands it out as a "trans-key: " line. The constructor opens the mutex and the
// mapping and reads the refresh time. GetValue then holds the mutex while it takes over or
// replaces the value and writes the record back with a new tick. The record is text: a tick count,
// a space and the value, padded with zeros. Without mutex or view the value is empty.
CTransKey& CTransKey::GetInstance() {
  static CTransKey instance;
  return instance;
}

CTransKey::CTransKey() {
  m_dwRefreshMs = 600000;
  plat::KHandle mutex = plat::OpenMutexObject(std::string_view(kMutexName));
  if (!mutex && plat::LastError() == plat::err::kFileNotFound) mutex = plat::CreateMutexObject(std::string_view(kMutexName));
  m_hMutex = mutex;
  plat::KHandle mapping = plat::CreateSharedMemory(std::string_view(kMappingName), kRecordSize);
  // Read at once, before another call can change the last error: it tells a new mapping from one
  // that is already in use.
  bool existed = plat::LastError() == plat::err::kAlreadyExists;
  m_hMapping = mapping;
  if (mapping) {
    m_pRecord = static_cast<char*>(plat::MapView(mapping, plat::kMapAllAccess));
    // Only the creator clears the record; clearing an existing one would drop a value other
    // processes still use.
    if (m_pRecord && !existed) std::memset(m_pRecord, 0, kRecordSize);
  }
  if (!mutex || !mapping || !m_pRecord) {
    uint32_t e = plat::LastError();
    CVeskLogger::GetInstance(false).SendText(plat::WFormat(u"trans key fails, error code:%d", static_cast<int>(e)),
                                             kVeskInfo, 0);
  }
  std::u16string minutes = ReadPlistValue(u"Internal", u"TransKey", u"");
  if (!minutes.empty()) {
    // a decimal integer above 0, nothing else
    bool digits = true;
    long long n = 0;
    for (char16_t c : minutes) {
      if (c < u'0' || c > u'9') { digits = false; break; }
      n = n * 10 + (c - u'0');
      // Capping at each digit also keeps n itself from overflowing on a long text. 71582 x 60000 =
      // 4294920000, just below 2^32.
      if (n > 71582) { n = 71582; }  // keeps N x 60000 within 32 bits
    }
    if (digits && n > 0) m_dwRefreshMs = static_cast<uint32_t>(n * 60000);
  }
}

CTransKey::~CTransKey() {
  if (m_pRecord) plat::UnmapView(m_pRecord);
  if (m_hMapping) plat::CloseKHandle(m_hMapping);
  if (m_hMutex) plat::CloseKHandle(m_hMutex);
}

std::string CTransKey::NewValue() {
  plat::Guid g;
  if (!plat::NewGuid(&g)) {
    uint32_t e = plat::LastError();
    CVeskLogger::GetInstance(false).SendText(
        plat::WFormat(u"trans key guid fails, error code:%d", static_cast<int>(e)), kVeskInfo, 0);
    return {};
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

std::string CTransKey::GetValue() {
  if (!m_hMutex || !m_pRecord) return {};
  plat::KHandle mutex = m_hMutex;
  uint32_t w = plat::WaitForObject(mutex, 5000);
  if (w != plat::kWaitObject0) {
    // An abandoned mutex is still owned after the wait, so it has to be released before leaving.
    if (w == plat::kWaitAbandoned) plat::ReleaseMutexObject(mutex);
    return {};
  }
  bool made = false;
  std::string value;
  uint32_t now = plat::TickCount();
  if (m_pRecord[0] == 0) {
    value = NewValue();
    made = true;
  } else {
    // One byte more than the record, so that sscanf finds a terminator even when the record is
    // full.
    char record[kRecordSize + 1];
    std::memcpy(record, m_pRecord, kRecordSize);
    record[kRecordSize] = 0;
    unsigned int tick = 0;
    char text[128] = {};
    int got = std::sscanf(record, "%u %127s", &tick, text);
    // The unsigned difference survives a wrap of the tick count: now 5 and tick 4294967290 give
    // 11. The tick is rewritten below on each pass, so the limit measures the time since the last
    // call, not the age of the value.
    if (got >= 1 && static_cast<uint32_t>(now - tick) < m_dwRefreshMs) {
      value = got == 2 ? text : "";
    } else {
      value = NewValue();
      made = true;
    }
  }
  char out[kRecordSize];
  std::memset(out, 0, sizeof out);
  std::snprintf(out, sizeof out, "%u %s", now, value.c_str());
  std::memcpy(m_pRecord, out, kRecordSize);
  plat::ReleaseMutexObject(mutex);
  if (made) CVeskLogger::GetInstance(false).SendTextA("transKey:" + value, kVeskInfo, 0);
  return value;
}

std::string CTransKey::GetHeaderLine() { return "trans-key: " + GetValue(); }
