/*
 * Keeps two tables about folders: those refused with an error text, found whatever their letter
 * case, and the find counts taken around registering a sync path. Before stores its count as both
 * values, After replaces the second, and FilesDeleted compares the two, so Before has to run first
 * for a path. The counts are shared by the process under one lock; FoldNotPermission takes no lock
 * of its own.
 */
#include "RefusedFolders.h"

#include "ShellProcess.h"
#include "UserValues.h"
#include "plat/wcase.h"

std::u16string FoldNotPermission::Key(std::u16string_view path) { return plat::ToLower(path) + u"\\"; }

bool FoldNotPermission::Add(std::u16string_view path, std::u16string_view errorText) {
  if (path.empty()) return false;
  // emplace leaves an existing entry alone, so a folder added twice keeps its first error text.
  m_folders.emplace(Key(path), std::u16string(errorText));
  return true;
}

bool FoldNotPermission::Check(std::u16string_view path, int32_t& reason) const {
  if (path.empty()) return false;
  auto it = m_folders.find(Key(path));
  if (it == m_folders.end()) return false;
  // For other error texts the result is still true but reason is not written, so the caller should
  // set it beforehand.
  if (it->second == u"4101")
    reason = 29;
  else if (it->second == u"3101")
    reason = 30;
  return true;
}

CheckItemByRegisterSyncFolder& CheckItemByRegisterSyncFolder::Instance() {
  static CheckItemByRegisterSyncFolder instance;
  return instance;
}

void CheckItemByRegisterSyncFolder::Before(std::u16string_view path) {
  if (path.empty()) return;
  std::u16string key(path);
  int32_t count = TraceFindDepth(key, u"Before register sync path");
  CheckItemByRegisterSyncFolder& self = Instance();
  std::lock_guard<std::mutex> lock(self.m_lock);
  self.m_counts[key] = {count, count};
}

void CheckItemByRegisterSyncFolder::After(std::u16string_view path) {
  if (path.empty()) return;
  std::u16string key(path);
  int32_t count = TraceFindDepth(key, u"After register sync path");
  CheckItemByRegisterSyncFolder& self = Instance();
  std::lock_guard<std::mutex> lock(self.m_lock);
  self.m_counts[key].second = count;
}

bool CheckItemByRegisterSyncFolder::FilesDeleted() {
  CheckItemByRegisterSyncFolder& self = Instance();
  std::lock_guard<std::mutex> lock(self.m_lock);
  for (const auto& [path, counts] : self.m_counts) {
    // A path that had nothing before cannot have lost anything. This also skips entries made by
    // After alone, whose first count is 0.
    if (counts.first <= 0) continue;
    // With 100 before, 40 after and a limit of 60, the drop of 60 is enough. The subtraction is
    // done in 64 bits so that it cannot overflow.
    if (static_cast<int64_t>(counts.first) - counts.second >= static_cast<int64_t>(GetRegisterDeleteCount()))
      return true;
  }
  return false;
}

