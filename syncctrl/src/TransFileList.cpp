#include "TransFileList.h"

#include <algorithm>

void CTransFileList::AddPath(const std::u16string& path, int64_t size, int32_t direction) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_entries.push_back({path, size, direction});
}

void CTransFileList::Remove(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.path == path; });
  if (it != m_entries.end()) m_entries.erase(it);
}

bool CTransFileList::Contains(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.path == path; });
}

size_t CTransFileList::GetCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.size();
}
