#pragma once
// The "trans-key" request value shared by every process of the session,
// renewed after a period without use (plist.ini [Internal] TransKey minutes,
// default 10).
#include <cstdint>
#include <string>

#include "plat/kobj.h"

class CTransKey {
 public:
  static CTransKey& GetInstance();
  ~CTransKey();
  std::string GetValue();
  std::string GetHeaderLine();
  std::u16string GetHeaderName() const { return u"trans-key: "; }
  std::string NewValue();
  uint32_t RefreshMs() const { return m_dwRefreshMs; }

  static constexpr const char* kMutexName = "mutA1B78D51-3AE9-4552-8C89-F63B4A694697";
  static constexpr const char* kMappingName = "memA1B78D51-3AE9-4552-8C89-F63B4A694697";
  static constexpr uint32_t kRecordSize = 128;

  CTransKey();  // public for tests that want a second instance in one process

 private:
  plat::KHandle m_hMutex;
  plat::KHandle m_hMapping;
  char* m_pRecord = nullptr;
  uint32_t m_dwRefreshMs = 600000;
};
