#pragma once
// An item of a root's merge tree: what the transfers read of it (name,
// parent, the action decided for it, the server resource key, the size known
// from each source). The tree itself builds on this class.
#include <cstdint>
#include <string>

#include "SyncResults.h"

class CMergeBase {
 public:
  // Sources of what is known about an item.
  enum Source : int32_t { kSourceLog = 0, kSourceLocal = 1, kSourceServer = 2 };

  CMergeBase(std::u16string name, CMergeBase* parent) : m_name(std::move(name)), m_pParent(parent) {}
  virtual ~CMergeBase() = default;
  CMergeBase(const CMergeBase&) = delete;
  CMergeBase& operator=(const CMergeBase&) = delete;

  virtual bool IsDir() const { return false; }

  const std::u16string& GetName() const { return m_name; }
  CMergeBase* GetParent() const { return m_pParent; }
  // The path below the sync root: the parent's relative path, "\" and the
  // name; empty for an item without a parent (the root).
  std::u16string GetRelativePath() const {
    if (!m_pParent) return {};
    return m_pParent->GetRelativePath() + u"\\" + m_name;
  }

  SCHEDULE GetSchedule() const { return m_schedule; }
  void SetSchedule(SCHEDULE schedule) { m_schedule = schedule; }
  const std::u16string& GetServerResourceKey() const { return m_serverResourceKey; }
  void SetServerResourceKey(std::u16string key) { m_serverResourceKey = std::move(key); }
  // The size known from the local disk or the server; -1 for another source.
  int64_t GetSize(int32_t source) const {
    if (source == kSourceLocal) return m_localSize;
    if (source == kSourceServer) return m_serverSize;
    return -1;
  }
  void SetSize(int32_t source, int64_t size) {
    if (source == kSourceLocal) m_localSize = size;
    if (source == kSourceServer) m_serverSize = size;
  }

 private:
  std::u16string m_name;
  CMergeBase* m_pParent = nullptr;
  SCHEDULE m_schedule = SCHEDULE_NO;
  std::u16string m_serverResourceKey;
  int64_t m_localSize = 0;
  int64_t m_serverSize = 0;
};
