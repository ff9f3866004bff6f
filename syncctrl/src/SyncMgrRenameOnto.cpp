// Renames onto a held name (see SyncMgrRenameOnto.h). rename(2) replaces the
// file at the new name and the watcher tells only the rename, so the
// intake's own test is the only place where the replaced file's fate is
// decided.
#include "SyncMgrRenameOnto.h"

#include "PathUtil.h"
#include "LocalFileHelpers.h"
#include "MergeBase.h"
#include "plat/file.h"
#include "plat/time.h"

namespace syncmgr {

bool IsRenameOntoBooked(const CMergeBase* source, const CMergeBase* target, const std::u16string& localTarget) {
  if (!target) return false;
  if (source && source != target) return false;
  if (target->IsDir()) return source == target;
  if (!target->ExistsIn(CMergeBase::kSourceLog)) return false;
  plat::FileAttributeData data;
  if (!plat::GetFileAttributesEx(ToShortPathName(localTarget), &data)) return false;
  if (static_cast<int64_t>(data.size()) != target->GetSize(CMergeBase::kSourceLog)) return false;
  // The tree keeps local file times.
  plat::FileTime local = 0;
  const plat::FileTime written = data.last_write_time.value();
  if (!plat::FileTimeToLocalFileTime(written, &local)) local = written;
  const plat::FileTimeRecord disk = plat::FileTimeRecord::Of(local);
  const plat::FileTimeRecord booked =
      plat::FileTimeRecord::Of(static_cast<plat::FileTime>(target->GetSourceStamp(CMergeBase::kSourceLog)));
  return CompareFileTimeToSecond(&disk, &booked) == 0;
}

bool IsReplacedOnTheWay(const CMergeBase* item, const std::u16string& local) {
  if (!item || item->IsDir()) return false;
  if (!item->ExistsIn(CMergeBase::kSourceLog) && !item->ExistsIn(CMergeBase::kSourceServer)) return false;
  return plat::GetFileAttributes(ToShortPathName(local)) == plat::kInvalidFileAttributes;
}

}  // namespace syncmgr
