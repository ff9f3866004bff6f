#pragma once
// One archive of one log upload: a hidden copy of the log folder's files,
// zipped, mapped read-only for the PUT, removed when the object goes.
#include <cstdint>
#include <string>

#include "plat/file.h"
#include "plat/kobj.h"

class LogArchiveFile {
 public:
  LogArchiveFile(const std::u16string& logFolder, const std::u16string& user);
  ~LogArchiveFile();
  LogArchiveFile(const LogArchiveFile&) = delete;
  LogArchiveFile& operator=(const LogArchiveFile&) = delete;

  bool Create(const std::u16string& logFolder, const std::u16string& user);
  bool Map();
  bool IsMapped() const { return m_bMapped; }
  const uint8_t* GetData() const { return m_pData; }
  uint32_t GetSize() const { return m_dwSize; }
  std::u16string GetName() const { return m_strName; }
  const std::u16string& GetPath() const { return m_strPath; }
  // The archive stays on disk when the object goes.
  void KeepFile() { m_bKeep = true; }

 private:
  plat::File m_file;
  plat::KHandle m_mapping;
  const uint8_t* m_pData = nullptr;
  uint32_t m_dwSize = 0;
  bool m_bMapped = false;
  bool m_bKeep = false;
  std::u16string m_strPath;
  std::u16string m_strName;
};
