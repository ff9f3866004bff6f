#pragma once
// The special folders of a sync root: the four root display folders
// (". Personal_Root", ". Shared_folder", ". Group_Root", ". Public_Root")
// and the shared, group and public folders directly below the last three.
//
// SpecialFolderControler holds each special folder open without delete
// sharing while the engine runs, so that no plat opener in any process may
// rename, move or delete it, asks the main program for its icon, and lets go
// of it just before the engine itself moves or deletes it. The root's sync
// thread uses it; the manager's stop lets go of every folder from another
// thread, so the map has a lock of its own.
//
// SpecialFolderExceptionChecker answers questions about paths in the
// special-folder area and, at the start of a run, finds configured sync
// folders whose special folder vanished from the disk while the engine was
// stopped.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file.h"

class CSyncLogInfo;

// The special-folder types, by the path relative to the sync root.
enum SpecialFolderType : int32_t {
  kSpecialGroupRoot = 1,     // "\. Group_Root"
  kSpecialSharedRoot = 3,    // "\. Shared_folder"
  kSpecialPublicRoot = 4,    // "\. Public_Root"
  kSpecialNone = 5,
  kSpecialPersonalRoot = 6,  // "\. Personal_Root"
  kSpecialSharedFolder = 7,  // one folder below "\. Shared_folder"
  kSpecialGroupFolder = 8,   // one folder below "\. Group_Root"
  kSpecialPublicFolder = 9,  // one folder below "\. Public_Root"
};

// The type of a relative path ("\" first) by the table alone (no
// configuration test): kSpecialNone when it is not special.
SpecialFolderType ClassifySpecialFolder(std::u16string_view relativePath);

// Path keys compared without regard to case.
struct NoCasePathLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

class SpecialFolderControler {
 public:
  SpecialFolderControler() = default;
  virtual ~SpecialFolderControler();
  SpecialFolderControler(const SpecialFolderControler&) = delete;
  SpecialFolderControler& operator=(const SpecialFolderControler&) = delete;

  void SetRootPath(std::u16string_view path);
  // False for an empty path, a path outside the root or one no sync
  // configuration covers; else the type found (left at 5 when none).
  bool IsSpecialFolder(std::u16string_view path, int32_t& type);
  // After the engine created or synced a local folder: holds a special one
  // and asks for its icon (types 1, 3, 4, 6, 8, 9; kind 2 for a group
  // folder whose group folder kind is 4).
  void AddSpecialFolder(std::u16string_view path, uint32_t groupFolderKind);
  bool HoldHandle(std::u16string_view path);
  bool ReleaseHandle(std::u16string_view path);
  void ReleaseAll();

  size_t HeldCount() const;
  bool IsHeld(std::u16string_view path) const;

 private:
  bool HeldLocked(std::u16string_view path) const;

  mutable std::mutex m_lock;  // m_held
  std::map<std::u16string, plat::File, NoCasePathLess> m_held;
  std::u16string m_rootPath;
};

class SpecialFolderExceptionChecker {
 public:
  explicit SpecialFolderExceptionChecker(CSyncLogInfo* db = nullptr) : m_pSyncLogInfo(db) {}
  virtual ~SpecialFolderExceptionChecker() = default;

  void SetRootPath(std::u16string_view path);
  void SetDatabase(CSyncLogInfo* db) { m_pSyncLogInfo = db; }

  bool IsInSharedGroupOrPublicArea(std::u16string_view path) const;
  bool IsInRootArea(std::u16string_view path) const;
  bool IsOutsideConfiguredRoots(std::u16string_view path) const;
  bool IsReservedFolderName(std::u16string_view path) const;
  // The start-of-run check; `removed` gets root + top-level component once
  // per component with a removed folder. True when one was found.
  bool CheckRemovedConfigFolders(std::vector<std::u16string>& removed);
  bool WasFolderRemoved(std::u16string_view fullPath) const;
  bool IsRecordedAsSynced(std::u16string_view path) const;

 private:
  CSyncLogInfo* m_pSyncLogInfo;  // not owned
  std::u16string m_rootPath;
};
