/*
 * Works out what a sync item needs for moves, renames and conflicts: its current and target path,
 * a free name for a conflict backup and the copy to it, and whether sharing, rights or name
 * differ. GetMovePathsBySchedule turns the item's schedule into a side and a record kind and hands
 * over to the local or server variant, which formats the item's path and builds the target through
 * Pair. Path pairs go into the caller's buffers through Put, which cuts and terminates them.
 * Nothing is kept between calls.
 */
#include "MergeItemRules.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "DebugTrace.h"
#include "LogManager.h"
#include "MergeBase.h"
#include "UiLanguage.h"
#include "plat/file.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

constexpr size_t kPathUnits = 1024;
constexpr char16_t kLongPathPrefix[] = u"\\\\?\\";

// a + b + c into the buffer, cut to fit, terminated.
void Put(char16_t* buffer, size_t size, std::u16string_view a, std::u16string_view b = {},
         std::u16string_view c = {}) {
  // With size 0 there is no room even for the terminator, and size - 1 below would wrap around.
  if (!buffer || size == 0) return;
  size_t used = 0;
  for (std::u16string_view part : {a, b, c}) {
    // One unit stays reserved for the terminator, so used stops at size - 1 and the subtraction
    // cannot wrap. With size 4, "ab" and "cd" give "abc".
    size_t n = std::min(size - 1 - used, part.size());
    std::copy_n(part.data(), n, buffer + used);  // an empty view may hold no pointer
    used += n;
  }
  buffer[used] = 0;
}

// The result is a view into path, so the string behind it must outlive it. "\a\b" gives "\a";
// "\a", like a name with no backslash, gives an empty view.
std::u16string_view ParentOf(std::u16string_view path) {
  size_t last = path.rfind(u'\\');
  return last == std::u16string_view::npos ? std::u16string_view{} : path.substr(0, last);
}

std::u16string Formatted(const CMergeBase& item, bool local) {
  std::vector<char16_t> buf(kPathUnits + 1);
  bool ok = local ? item.FormatLocalPath(buf.data(), buf.size()) : item.FormatServerPath(buf.data(), buf.size());
  // A failed format comes back as an empty string, which the backup functions below take as "no
  // path".
  return ok ? std::u16string(buf.data()) : std::u16string();
}

std::u16string RelativeOf(const CMergeBase& item) {
  if (item.IsDir()) return static_cast<const CMergeDir&>(item).GetRelativePathField();
  return item.GetRelativePath();
}

// The pair for a current path and the record: a move goes to the root path
// + destination + "\" + new name, anything else to the current folder.
void Pair(const std::u16string& currentPath, std::u16string_view rootPath, const SYNC_MOVE_ADDITIONAL_INFO& info,
          int32_t kind, char16_t* target, size_t targetSize) {
  // With root "C:\R", destination "\d" and new name "n", a move gives "C:\R\d\n". A rename of
  // "C:\R\x\o" gives "C:\R\x\n", without use of the root.
  if (kind == kMoveRecordMove)
    Put(target, targetSize, rootPath, info.destination, u"\\" + info.newName);
  else
    Put(target, targetSize, ParentOf(currentPath), u"\\", info.newName);
}

}  // namespace

void GetMoveLocalPaths(const CMergeBase& item, int32_t kind, char16_t* current, size_t currentSize, char16_t* target,
                       size_t targetSize) {
  std::u16string path = Formatted(item, true);
  Put(current, currentSize, path);
  const SYNC_MOVE_ADDITIONAL_INFO* info = item.GetMoveRenameInfo();
  // At this point the current path is already written, while the target buffer keeps what it held.
  // A caller that reads the target must have initialised it.
  if (!info || !item.GetRoot()) return;
  Pair(path, item.GetRoot()->GetLocalRootPath(), *info, kind, target, targetSize);
}

void GetMoveServerPaths(const CMergeBase& item, int32_t kind, char16_t* current, size_t currentSize,
                        char16_t* target, size_t targetSize) {
  // The record is checked before anything is written, so on this failure both buffers stay
  // untouched, unlike in the local variant.
  const SYNC_MOVE_ADDITIONAL_INFO* info = item.GetMoveRenameInfo();
  if (!info || !item.GetRoot()) {
    WriteLog(LogCategorySync, LogLevelError, u"[ERROR]Fail to get  move and rename info.");
    return;
  }
  std::u16string path = Formatted(item, false);
  Put(current, currentSize, path);
  Pair(path, item.GetRoot()->GetServerRootPath(), *info, kind, target, targetSize);
}

void GetMoveRelativePaths(const CMergeBase& item, int32_t kind, char16_t* current, size_t currentSize,
                          char16_t* target, size_t targetSize) {
  std::u16string path = RelativeOf(item);
  Put(current, currentSize, path);
  const SYNC_MOVE_ADDITIONAL_INFO* info = item.GetMoveRenameInfo();
  if (!info) return;
  if (kind == kMoveRecordMove) {
    Put(target, targetSize, info->destination, u"\\", info->newName);
    return;
  }
  std::u16string_view parent = ParentOf(path);
  // Keeps a parent that is itself "\" from giving a doubled backslash. For "\a" the parent is
  // empty, and the other branch gives "\" plus the new name.
  if (parent == u"\\")
    Put(target, targetSize, u"\\", info->newName);
  else
    Put(target, targetSize, parent, u"\\", info->newName);
}

void GetMovePathsBySchedule(const CMergeBase& item, char16_t* current, size_t currentSize, char16_t* target,
                            size_t targetSize) {
  switch (item.GetSchedule()) {
    case SCHEDULE_MOVE_LOCAL: return GetMoveLocalPaths(item, kMoveRecordMove, current, currentSize, target, targetSize);
    case SCHEDULE_RENAME_LOCAL:
      return GetMoveLocalPaths(item, kMoveRecordRename, current, currentSize, target, targetSize);
    case SCHEDULE_MOVE_SERVER:
    case SCHEDULE_MOVE_TO_COPYDELETE:
    case SCHEDULE_MOVE_LOCKED_SOURCE:
      return GetMoveServerPaths(item, kMoveRecordMove, current, currentSize, target, targetSize);
    case SCHEDULE_RENAME_SERVER:
      return GetMoveServerPaths(item, kMoveRecordRename, current, currentSize, target, targetSize);
    case SCHEDULE_MOVE_TO_COPY: return GetMoveServerPaths(item, 0, current, currentSize, target, targetSize);
    // Other schedules write nothing, so both buffers keep their contents.
    default: return;
  }
}

std::u16string MakeConflictBackupName(std::u16string_view path, int32_t attempt) {
  std::u16string text;
  LoadLocalizedStringToText("IDS_SYNC_CONFLICT_BACKUP_PREFIX", text);
  // The first attempt carries no number and the next one starts at 2: for "C:\d\a.txt", attempt 1
  // gives "C:\d\", the localized prefix, then "(2)_a.txt". The sum is done in 64 bits so that the
  // largest attempt cannot overflow.
  if (attempt > 0) text += u"(" + plat::Utf8To16(std::to_string(static_cast<int64_t>(attempt) + 1)) + u")";
  text += u"_";
  size_t last = path.rfind(u'\\');
  std::u16string_view head = last == std::u16string_view::npos ? std::u16string_view{} : path.substr(0, last + 1);
  std::u16string_view tail = last == std::u16string_view::npos ? path : path.substr(last + 1);
  std::u16string result = std::u16string(head) + text + std::u16string(tail);
  DebugTrace(u"Conflict Backup File: <%s>", result.c_str());
  return result;
}

std::u16string FindFreeConflictBackupName(const CMergeBase& item) {
  std::u16string path = Formatted(item, true);
  if (path.empty()) return {};
  for (int32_t n = 0; n < kMaxConflictBackupAttempts; ++n) {
    std::u16string name = MakeConflictBackupName(path, n);
    // A name counts as free when its attributes cannot be read. The long-path prefix is added just
    // for the file call; the returned name goes without it, and CopyToConflictBackup adds it
    // again.
    if (plat::GetFileAttributes(kLongPathPrefix + name) == plat::kInvalidFileAttributes) return name;
  }
  WriteLog(LogCategorySync, LogLevelWarning, u"No free conflict backup name for " + path);
  return {};
}

// Returns 1 after a successful copy. A missing local path, no free name and a failed copy all give
// 0.
int CopyToConflictBackup(const CMergeBase& item) {
  std::u16string source = Formatted(item, true);
  if (source.empty()) return 0;
  std::u16string target = FindFreeConflictBackupName(item);
  if (target.empty()) return 0;
  return plat::CopyFile(kLongPathPrefix + source, kLongPathPrefix + target, true) ? 1 : 0;
}

bool IsNewlySharedOnServer(CMergeBase& item) {
  auto server = item.GetFileExtraInfo(CMergeBase::kSideServer);
  auto local = item.GetFileExtraInfo(CMergeBase::kSideLocal);
  if (!server || !local) return false;
  // True just for a bit 0x4 that the server has and the local record lacks: 0x6 against 0x2 is
  // true, the reverse is false.
  return (server->folderShareBits & 0x4) != 0 && (local->folderShareBits & 0x4) == 0;
}

bool IsWritePermissionChanged(CMergeBase& item) {
  auto server = item.GetFileExtraInfo(CMergeBase::kSideServer);
  auto local = item.GetFileExtraInfo(CMergeBase::kSideLocal);
  if (!server || !local) return false;
  // Both sides must hold bit 0x1 before a difference in 0x4 counts. Rights 0x5 and 0x1 give true;
  // 0x5 and 0x4 give false, as the second lacks 0x1.
  return (server->rights & 0x1) && (local->rights & 0x1) && ((server->rights ^ local->rights) & 0x4);
}

bool IsNameChanged(std::u16string_view path, std::u16string_view name) {
  size_t last = path.find_last_of(u"\\/");
  if (last == std::u16string_view::npos) return false;
  std::u16string_view component = path.substr(last + 1);
  // A change of case alone is no change: "\docs\A.txt" against "a.txt" gives false. A path without
  // any separator has already returned false above.
  return !(component.size() == name.size() && plat::EqualsNoCase(component, name));
}

// A folder loses its server mark before its children are visited, and the calls nest as deep as
// the folder tree. Files drop the server through ClearSource instead.
void ClearServerPresenceRecursive(CMergeBase* item, int32_t unused) {
  if (!item) return;
  if (item->IsDir()) {
    item->SetExistsIn(CMergeBase::kSourceServer, false);
    static_cast<CMergeDir*>(item)->ForEachChild([&](CMergeBase* c) { ClearServerPresenceRecursive(c, unused); });
  } else {
    static_cast<CMergeFile*>(item)->ClearSource(CMergeBase::kSourceServer);
  }
}
