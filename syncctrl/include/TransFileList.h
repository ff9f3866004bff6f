#pragma once
// The files one sync manager is transferring right now (the least of it
// the downloader uses; the full list replaces it).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CTransFileList {
 public:
  void AddPath(const std::u16string& path, int64_t size, int32_t direction);
  void Remove(const std::u16string& path);
  bool Contains(const std::u16string& path);
  size_t GetCount();

 private:
  struct Entry {
    std::u16string path;
    int64_t size;
    int32_t direction;
  };
  std::mutex m_lock;
  std::vector<Entry> m_entries;
};
