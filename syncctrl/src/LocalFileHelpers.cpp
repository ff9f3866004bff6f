/*
 * Supplies path tests, folder moves, deletion and thread waits on top of the plat layer.
 * File-system calls get their paths through ToShortPathName. Both public folder moves run through
 * one recursive routine, which first tries a single rename, then goes entry by entry and recycles
 * the source only when everything has arrived. Deletion goes through RecycleItem, with recursion
 * as the fallback for a folder that will not go in one piece. A shared stop word is polled between
 * entries and during a file's transfer.
 */
#include "LocalFileHelpers.h"

#include <string>

#include "FileOps.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "SyncFolderNames.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/text.h"
#include "plat/thread.h"
#include "plat/wcase.h"

namespace {

constexpr size_t kListPatternBuffer = 1024;  // characters, terminator included

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again.
void ReplaceAllText(std::u16string& text, std::u16string_view what, std::u16string_view by) {
  // An empty search text matches at every position, so the loop would not end.
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::u16string::npos; pos = text.find(what, pos + by.size()))
    text.replace(pos, what.size(), by);
}

// Removes the marker wherever it stands in the text, not just at the start.
std::u16string WithoutExtendedPrefix(std::u16string_view path) {
  std::u16string text(path);
  ReplaceAllText(text, u"\\\\?\\", u"");
  return text;
}

bool IsDesktopIni(const char16_t* name) { return plat::EqualsNoCase(name, u"desktop.ini"); }

bool IsFolder(std::u16string_view path) { return IsDirectoryPath(ToShortPathName(path)); }

bool Exists(std::u16string_view path) { return plat::PathFileExists(ToShortPathName(path)); }

// The listing pattern "<folder>\*" as the 1024-character buffer holds it;
// false when it does not fit.
bool ListPattern(std::u16string_view folder, std::u16string* pattern) {
  *pattern = std::u16string(folder) + u"\\*";
  // The strict compare leaves room for the terminator: a pattern of 1023 characters passes, one of
  // 1024 does not.
  return pattern->size() < kListPatternBuffer;
}

// A null word means the work cannot be stopped. The relaxed load is enough because no other data
// is read on the strength of the value.
bool StopRequested(const SyncStateWord* stop) {
  return stop && stop->load(std::memory_order_relaxed) == SYNC_STATE_CLOSE;
}

bool IsProductSyncFolderName(std::u16string_view folder) {
  std::u16string name = GetLastPathComponent(folder);
  return plat::EqualsNoCase(name, u"OlbrixDrive") || plat::EqualsNoCase(name, u"Tevrin Olbrix Drive");
}

void LogAbandonedThread() {
  WriteLog(LogCategoryGeneral, LogLevelWarning, u"thread did not end in time; left running and reported ended");
}

// Moves the tree; true when every item reached the destination.
bool MoveTree(std::u16string_view from, std::u16string_view to, bool sameVolume, const SyncStateWord* stop,
              bool syncFolder) {
  // A destination inside the source would be walked into for ever.
  int relation = IsPathUnder(to, from);
  // Equal paths are refused too, since a folder cannot be merged into itself and then recycled.
  if (relation == kPathSame || relation == kPathUnderBase) {
    CVeskLogger::GetInstance().SendWarning(u"Move refused, the destination lies in the source folder", false);
    return false;
  }
  if (!IsFolder(to)) {
    // On one volume a missing destination lets the whole tree go by one rename, which leaves no
    // source to recycle. A failure falls through to the entry by entry move below.
    if (sameVolume) {
      if (MoveItemWithProgress(from, to, sameVolume, stop) == 1) return true;
      // The error is read straight after the move, before another call can replace it. Access
      // denied is not logged but takes the same fallback.
      if (plat::LastError() != plat::err::kAccessDenied)
        CVeskLogger::GetInstance().SendWarning(u"Move entire dir failed,will move item of dir", true);
    }
    // The invalid value also stands for "do not copy", so a plain move skips the attribute call
    // after the folder is made.
    uint32_t attributes = syncFolder ? plat::GetFileAttributes(ToShortPathName(from)) : plat::kInvalidFileAttributes;
    if (!plat::CreateDirectory(ToShortPathName(to))) {
      CVeskLogger::GetInstance().SendWarning(u"Create dictionary failed", true);
      return false;
    }
    if (attributes != plat::kInvalidFileAttributes) plat::SetFileAttributes(ToShortPathName(to), attributes);
  }
  // A source such as a drive root already ends in a backslash, which must not be doubled.
  std::u16string pattern = std::u16string(from) + (!from.empty() && from.back() == u'\\' ? u"*" : u"\\*");
  bool complete = true;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(pattern), &fd);
  // A source that cannot be listed counts as incomplete, so it is not recycled with unknown
  // contents.
  if (!find) {
    complete = false;
  } else {
    do {
      if (StopRequested(stop)) break;
      if (plat::IsDotEntry(fd.file_name)) continue;
      std::u16string source = std::u16string(from) + u"\\" + fd.file_name;
      std::u16string target = std::u16string(to) + u"\\" + fd.file_name;
      bool ok;
      if (fd.attributes & plat::fattr::kDirectory) {
        ok = MoveTree(source, target, sameVolume, stop, syncFolder);
      } else {
        ok = MoveItemWithProgress(source, target, sameVolume, stop) != 0;
        // For a sync folder a copy counts as arrived, although the source file is still there. The
        // source folder stays or is recycled by the name test at the end.
        if (!ok && syncFolder) ok = plat::CopyFile(ToShortPathName(source), ToShortPathName(target), false);
      }
      // One failure keeps the result false, yet the remaining entries are still tried.
      complete = complete && ok;
    } while (find.Next(&fd));
    // The search handle is closed first because an open one can keep the directory from being
    // removed.
    find.Close();
  }
  // A stop leaves entries unvisited while `complete` may still be true, so it is tested before the
  // source can be recycled.
  if (StopRequested(stop)) return false;
  // What could not be moved stays where it is, with its folder.
  if (!complete) return false;
  // A plain move recycles each emptied folder on its way up. A sync folder move leaves the source
  // folders alone except one that bears a product folder name, which then goes with all that is
  // left in it.
  if (!syncFolder || IsProductSyncFolderName(from)) RecycleItem(from);
  return true;
}

}  // namespace

// ---- Threads ------------------------------------------------------------------------

int WaitThreadOrTerminate(plat::KHandle thread, uint32_t ms) {
  // Returns 1 for no thread, an ended one, or one given up after the time limit, and 0 only when
  // giving it up fails. The handle stays open and remains the caller's, unlike in
  // WaitThreadAndClose.
  if (!thread) return 1;
  uint32_t code = 0;
  if (plat::GetThreadExitCode(thread, &code) && code == plat::kStillActive) {
    if (plat::WaitForObject(thread, ms) == plat::kWaitTimeout) {
      LogAbandonedThread();
      return plat::AbandonThread(thread, 0) ? 1 : 0;
    }
  }
  return 1;
}

// Takes over the handle: it is closed whether the wait ends or runs out, so the caller must not
// use it afterwards. A timeout is reported as 0, and a null handle gives 1.
uint32_t WaitThreadAndClose(plat::KHandle thread, uint32_t ms) {
  if (!thread) return 1;
  uint32_t result = plat::WaitForObject(thread, ms);
  if (result == plat::kWaitTimeout) {
    LogAbandonedThread();
    plat::AbandonThread(thread, 0);
    result = 0;
  }
  plat::CloseKHandle(thread);
  return result;
}

// ---- Path tests -------------------------------------------------------------------

std::u16string PathRelationForm(std::u16string_view path) {
  // The closing backslash makes a prefix compare respect whole names: "C:\Data2" becomes
  // "c:\data2\", which does not start with "c:\data\". An empty path stays empty.
  std::u16string c(path);
  for (auto& ch : c)
    if (ch == u'/') ch = u'\\';
  if (!c.empty() && c.back() != u'\\') c += u'\\';
  plat::ToLowerInPlace(c);
  return c;
}

// Both arguments must be results of PathRelationForm. Equality is tested first because equal texts
// are also prefixes of each other, and an empty base is a prefix of every path.
int RelationOfPathForms(std::u16string_view p, std::u16string_view b) {
  if (p == b) return kPathSame;
  if (p.starts_with(b)) return kPathUnderBase;
  if (b.starts_with(p)) return kPathBaseUnder;
  return kPathUnrelated;
}

int IsPathUnder(std::u16string_view path, std::u16string_view base) {
  return RelationOfPathForms(PathRelationForm(path), PathRelationForm(base));
}

int CompareFileTimeToSecond(const plat::FileTimeRecord* a, const plat::FileTimeRecord* b) {
  // A missing time answers 0, the same as equal times.
  if (!a || !b) return 0;
  // The calendar fields down to the second compare as the whole seconds do.
  uint64_t sa = a->value() / plat::kFileTimePerSecond, sb = b->value() / plat::kFileTimePerSecond;
  return sa == sb ? 0 : (sa > sb ? 1 : -1);
}

// Each letter counts only in its own place and in upper case: "V-S" gives 1 + 4 = 5, "-M-" gives
// 2, and a text of another length gives 0.
int ParseItemFlagLetters(std::u16string_view text) {
  if (text.size() != 3) return 0;
  return (text[0] == u'V' ? 1 : 0) | (text[1] == u'M' ? 2 : 0) | (text[2] == u'S' ? 4 : 0);
}

int GetRootFolderType(std::u16string_view path) {
  if (path.empty()) return kRootKindEmpty;
  struct {
    const char16_t* name;
    int kind;
  } const roots[] = {{kPublicRootName, kRootKindPublic},
                     {kSharedFolderRootName, kRootKindShared},
                     {kGroupRootName, kRootKindGroup},
                     {kPersonalRootName, kRootKindPersonal}};
  // "\" and the root's name at the start, the case ignored (compared in
  // place: neither the path nor the names are lower-cased into copies).
  if (path[0] != u'\\') return kRootKindOther;
  for (const auto& r : roots)
    if (plat::StartsWithNoCase(path.substr(1), r.name)) return r.kind;
  return kRootKindOther;
}

// Two spellings of the marker are removed, and other mixtures of letter case stay in the text.
std::u16string StripFileNotInFoldMarker(std::u16string_view path) {
  if (path.empty()) return {};
  std::u16string text(path);
  ReplaceAllText(text, u"\\<FileNotInFold>", u"");
  ReplaceAllText(text, u"\\<filenotinfold>", u"");
  return text;
}

bool IsDownloadTempName(std::u16string_view text) {
  // "~hvosynctmp" and then eight of a-f, '|' and 0-9, anywhere in the text.
  constexpr std::u16string_view kMark = u"~hvosynctmp";
  auto isMarkUnit = [](char16_t c) { return (c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9') || c == u'|'; };
  // A mark with a wrong tail does not settle the answer, as a later one may fit: in
  // "~hvosynctmpzz~hvosynctmp0a1b2c3d" the second does.
  for (size_t at = text.find(kMark); at != std::u16string_view::npos; at = text.find(kMark, at + 1)) {
    size_t from = at + kMark.size();
    // Fewer than eight characters are left here, and a later mark would have fewer still, so the
    // search can end.
    if (text.size() - from < 8) return false;
    size_t i = 0;
    while (i < 8 && isMarkUnit(text[from + i])) ++i;
    if (i == 8) return true;
  }
  return false;
}

// Calls `take` with each entry of the folder but "." and ".." and
// desktop.ini until it answers true: 1 then, 0 when none did, -1 when the
// folder cannot be listed.
static int FindEntryBesidesDesktopIni(std::u16string_view folder,
                                      const std::function<bool(std::u16string_view)>& take) {
  std::u16string pattern = std::u16string(folder) + (!folder.empty() && folder.back() == u'\\' ? u"*" : u"\\*");
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(pattern), &fd);
  if (!find) return -1;
  do {
    // The name handed over points into the search record, which the next step overwrites, so
    // `take` must copy what it wants to keep.
    if (!plat::IsDotEntry(fd.file_name) && !IsDesktopIni(fd.file_name) && take(fd.file_name)) return 1;
  } while (find.Next(&fd));
  return 0;
}

// A folder that cannot be listed gives -1 and so is not called empty.
bool IsFolderEmptyExceptDesktopIni(std::u16string_view folder) {
  return FindEntryBesidesDesktopIni(folder, [](std::u16string_view) { return true; }) == 0;
}

// False covers both no accepted entry and a folder that could not be listed.
bool AnyEntryOfFolder(std::u16string_view folder, const std::function<bool(std::u16string_view)>& take) {
  return FindEntryBesidesDesktopIni(folder, take) == 1;
}

bool PathExistsByFind(std::u16string_view path) {
  if (path.empty()) return false;
  return plat::FindHandle::Exists(ToShortPathName(path));
}

// The sizes come from the directory entries, so neither file is opened. A path that is empty or
// not found gives false, never "same".
bool IsSameFileSize(std::u16string_view a, std::u16string_view b) {
  plat::FindData fa, fb;
  if (a.empty() || b.empty()) return false;
  if (!plat::FindHandle::First(ToShortPathName(a), &fa)) return false;
  if (!plat::FindHandle::First(ToShortPathName(b), &fb)) return false;
  return fa.size_high == fb.size_high && fa.size_low == fb.size_low;
}

// Different root kinds cross, and within one kind two different folders directly under the root
// cross. Moves inside the personal root do not, nor does one where either side has no folder name
// or lies outside the known roots.
bool IsCrossRootMove(std::u16string_view from, std::u16string_view to) {
  int a = GetRootFolderType(from), b = GetRootFolderType(to);
  if (a == kRootKindOther || b == kRootKindOther) return false;
  if (a != b) return true;
  std::u16string na, nb;
  switch (a) {
    case kRootKindShared:
      na = GetSharedFolderName(from);
      nb = GetSharedFolderName(to);
      break;
    case kRootKindGroup:
      na = GetGroupFolderName(from);
      nb = GetGroupFolderName(to);
      break;
    case kRootKindPublic:
      na = GetPublicFolderName(from);
      nb = GetPublicFolderName(to);
      break;
    default:
      return false;
  }
  return !na.empty() && !nb.empty() && plat::ToLower(na) != plat::ToLower(nb);
}

bool IsDriveModePath(const char16_t* path) {
  if (!path) return false;
  if (path[0] == u'\\') return true;
  // A letter of 0 means no drive is known. The letter is compared exactly, so its case matters.
  char16_t letter = GetRecentDriveLetter();
  return letter != 0 && path[0] == letter;
}

// ---- Moves --------------------------------------------------------------------------

uint32_t MoveProgressRoutine(const SyncStateWord* stop) {
  return StopRequested(stop) ? plat::kProgressStop : plat::kProgressContinue;
}

// Returns 1 when the item has moved or already stood at the destination, and 0 when the source is
// missing or the move failed or was stopped.
int MoveItemWithProgress(std::u16string_view from, std::u16string_view to, bool sameVolume,
                         const SyncStateWord* stop) {
  if (!PathExistsByFind(from)) return 0;
  bool destination = PathExistsByFind(to);
  // A destination of equal size is taken as already there, so only the source is left to clear
  // away.
  if (destination && IsSameFileSize(from, to)) {
    RecycleItem(from);
    return 1;
  }
  // A rename within one volume needs no flush: after a crash the file is
  // under one of its two names, whole. A copy to another volume is written
  // through before its source is removed.
  uint32_t flags = 0;
  if (destination) flags |= plat::fmove::kReplaceExisting;
  if (!sameVolume) flags |= plat::fmove::kCopyAllowed | plat::fmove::kWriteThrough;
  auto progress = [stop](uint64_t, uint64_t) { return MoveProgressRoutine(stop); };
  return plat::MoveFileWithProgress(ToShortPathName(from), ToShortPathName(to), progress, flags) ? 1 : 0;
}

int MoveFolderTree(std::u16string_view from, std::u16string_view to, bool sameVolume, const SyncStateWord* stop) {
  MoveTree(from, to, sameVolume, stop, false);
  return 1;
}

int MoveSyncFolderTree(std::u16string_view from, std::u16string_view to, bool sameVolume,
                       const SyncStateWord* stop) {
  // The last argument selects the sync folder rules: attributes carried over, copying as a
  // fallback, and source folders kept unless they bear a product name.
  MoveTree(from, to, sameVolume, stop, true);
  return 1;
}

// ---- Deletion ------------------------------------------------------------------------

int32_t RecycleItem(std::u16string_view path) {
  // The shell is given the path without its extended prefix.
  std::u16string item = WithoutExtendedPrefix(path);
  if (plat::RecycleItem(ToShortPathName(item))) return 0;
  plat::ErrorCode e = plat::LastError();
  // Nothing to recycle: as when no shell item can be made for the path.
  if (e == plat::err::kFileNotFound || e == plat::err::kPathNotFound) return 0;
  return plat::HResultFromError(e);
}

void FolderDelete(std::u16string_view folder) {
  std::u16string path(folder);
  // The last error still belongs to the caller's own attempt here, so it must be read before the
  // calls below replace it.
  std::u16string report = plat::WFormat(u"[FolderDelete] failed(%d)(%s) Even api return successful\r\n",
                                        static_cast<int>(plat::LastError()), path.c_str());
  RecycleItem(path);
  // Read before Exists, which may set a new error.
  int error = static_cast<int>(plat::LastError());
  if (Exists(path)) {
    report += plat::WFormat(u"Second delete Fail(%d)\r\n", error);
    // The last resort works on an empty folder only, as RemoveDirectory does not delete contents.
    plat::RemoveDirectory(ToShortPathName(path));
    error = static_cast<int>(plat::LastError());
    if (Exists(path))
      report += plat::WFormat(u"Three delete Fail(%d)", error);
    else
      report += u"Three delete Succeed";
  } else {
    report += u"Second delete Succeed";
  }
  CVeskLogger::GetInstance().SendError(report, false);
}

// Works depth first, and the result is the folder's own error or else the last error of a child. A
// null path, a pattern that is too long or a folder that cannot be listed gives 0.
int32_t DeleteDirectoryRecursive(const char16_t* path) {
  if (!path) return 0;
  std::u16string folder(path);
  // Files end the recursion here, and so do paths that no longer exist.
  if (!IsFolder(folder)) return RecycleItem(folder);
  std::u16string pattern;
  if (!ListPattern(folder, &pattern)) return 0;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(pattern), &fd);
  if (!find) return 0;
  int32_t last = 0;
  do {
    // The desktop.ini file is not deleted on its own and goes with its folder.
    if (plat::IsDotEntry(fd.file_name) || IsDesktopIni(fd.file_name)) continue;
    std::u16string child = folder + u"\\" + fd.file_name;
    int32_t r = DeleteDirectoryRecursive(child.c_str());
    if (r != 0) last = r;
  } while (find.Next(&fd));
  find.Close();
  int32_t own = RecycleItem(folder);
  return own != 0 ? own : last;
}

void EmptyFolderContents(const char16_t* folder) {
  if (!folder) return;
  std::u16string base(folder);
  if (!IsFolder(base)) return;
  std::u16string pattern;
  if (!ListPattern(base, &pattern)) return;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(pattern), &fd);
  if (!find) return;
  do {
    if (plat::IsDotEntry(fd.file_name) || IsDesktopIni(fd.file_name)) continue;
    std::u16string child = base + u"\\" + fd.file_name;
    // A child folder is first recycled whole, and is taken apart only when that fails. The folder
    // itself and its desktop.ini stay.
    if (RecycleItem(child) != 0 && (fd.attributes & plat::fattr::kDirectory)) DeleteDirectoryRecursive(child.c_str());
  } while (find.Next(&fd));
}

namespace {

bool IsDeviceName(std::u16string_view name) {
  // Windows reserves a device name with an extension too, so "nul.txt" is judged by "nul". Without
  // a dot the stem is the whole name.
  std::u16string_view stem = name.substr(0, name.find(u'.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  auto is = [&](const char16_t* device) { return plat::EqualsNoCase(stem, device); };
  if (is(u"CON") || is(u"PRN") || is(u"AUX") || is(u"NUL")) return true;
  return stem.size() == 4 && stem[3] >= u'1' && stem[3] <= u'9' &&
         (plat::EqualsNoCase(stem.substr(0, 3), u"COM") || plat::EqualsNoCase(stem.substr(0, 3), u"LPT"));
}

bool IsNameWindowsCannotHold(std::u16string_view name) {
  // The two dot entries are path steps, not names, and would otherwise fail the closing dot test
  // below.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"/:*?\"<>|").find(c) != std::u16string_view::npos) return true;
  return name.back() == u'.' || name.back() == u' ' || IsDeviceName(name);
}

}  // namespace

// Each part between backslashes is tested, so a drive such as "C:" fails by its colon and the
// paths given should be relative.
bool HasNameWindowsCannotHold(std::u16string_view path) {
  size_t start = 0;
  // The end position itself is allowed, so a closing backslash yields one empty part, which
  // passes, and the loop then ends.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (IsNameWindowsCannotHold(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}
