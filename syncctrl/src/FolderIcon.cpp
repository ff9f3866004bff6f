// A synced folder's icon: the decision, and the request to the main program
// or the removal of a leftover custom icon.
#include "FolderIcon.h"

#include <cstring>

#include "AgentRequest.h"
#include "FindItemHelpers.h"
#include "HybridModule.h"
#include "PathUtil.h"
#include "SyncRootRegistry.h"
#include "plat/file.h"
#include "plat/wcase.h"

namespace {

constexpr uint32_t kFolderKindShared = 2;
constexpr uint32_t kFolderKindGroup = 512;
constexpr uint32_t kFolderKindExternalGroup = 2560;
constexpr uint32_t kFolderKindPublic = 8192;
constexpr uint32_t kFolderKindInGroupOrPublic = 1024;
constexpr uint32_t kFlaggedFolderBits = 0x150E;

// Copies at most capacity - 1 units and the terminator.
template <size_t N>
void CopyCut(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

std::u16string_view FixedText(const char16_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n]) ++n;
  return {field, n};
}

// Directly below the display folder: exactly two non-empty components.
bool IsDirectlyBelow(std::u16string_view serverPath, std::u16string_view display) {
  if (serverPath.size() <= display.size() + 1 || !plat::StartsWithNoCase(serverPath, display)) return false;
  if (serverPath[display.size()] != u'\\') return false;
  const std::u16string_view name = serverPath.substr(display.size() + 1);
  return !name.empty() && name.find(u'\\') == std::u16string_view::npos;
}

// The folder's own customisation mark goes with its Desktop.ini: the shell
// marks a customised folder read-only or system, which makes it look for
// the file; without the file the marks only mislead.
void ResetFolderCustomization(const std::u16string& folder) {
  const std::u16string shortPath = ToShortPathName(folder);
  const uint32_t attributes = plat::GetFileAttributes(shortPath);
  if (attributes == plat::kInvalidFileAttributes) return;
  const uint32_t mask = plat::fattr::kReadOnly | plat::fattr::kSystem;
  if (attributes & mask) plat::SetFileAttributes(shortPath, (attributes & ~mask & ~plat::fattr::kDirectory));
}

}  // namespace

bool IsRootDisplayFolder(std::u16string_view serverPath) {
  for (std::u16string_view root : {u"\\. Personal_Root", u"\\. Shared_folder", u"\\. Group_Root", u"\\. Public_Root"})
    if (plat::EqualsNoCase(serverPath, root)) return true;
  return false;
}

FolderIconDecision DecideFolderIcon(std::u16string_view localPath, std::u16string_view serverPath,
                                    const FILE_EXTRA_INFO& info) {
  FolderIconDecision d;
  uint32_t f = info.folderShareBits;
  if (IsDirectlyBelow(serverPath, u"\\. Shared_folder")) {
    f = kFolderKindShared;
  } else if (IsDirectlyBelow(serverPath, u"\\. Group_Root") || IsDirectlyBelow(serverPath, u"\\. Public_Root")) {
    f = info.number17 == 4 ? kFolderKindExternalGroup : info.number17 == 1 ? kFolderKindPublic : kFolderKindGroup;
  }
  FOLDER_ICON_INFO& r = d.record;
  std::memset(&r, 0, sizeof r);
  r.requestKind = 1;
  r.permission = static_cast<int32_t>(info.rights);
  r.groupFolderKind = info.number17;
  CopyCut(r.localPath, localPath);

  if (f == kFolderKindShared || f == kFolderKindGroup || f == kFolderKindExternalGroup || f == kFolderKindPublic) {
    r.folderKind = f;
    CopyCut(r.ownerName, FixedText(info.shareOwnerId, 260));
  } else if (f & kFlaggedFolderBits) {
    FileAdvancedInfoWithParent found;
    if (CSyncRootRegistry* registry = GetSyncRootRegistry()) registry->FindRootForPath(serverPath, found);
    const uint32_t kinds = found.item.kind | found.ancestorKinds;
    r.folderKind = (f & 0x4) && (kinds & (kRegKindGroupFolder | kRegKindPublicFolder)) ? kFolderKindInGroupOrPublic : f;
    r.holderPermission = static_cast<int32_t>(static_cast<uint32_t>(found.item.groupPermission[0]));
  } else {
    d.action = FolderIconDecision::kClearCustomIcon;
    return d;
  }
  // The request follows the folder's own classification, not the 1024
  // stand-in of a flagged folder.
  if (f == kFolderKindPublic) {
    d.action = FolderIconDecision::kDriveIcon;
    d.driveIconKind = 9;
  } else if (f & 0x800) {
    d.action = FolderIconDecision::kDriveIcon;
    d.driveIconKind = 2;
  } else {
    d.action = FolderIconDecision::kFolderIcon;
  }
  return d;
}

void HybridModule::UpdateFolderIcon(std::u16string_view localPath, std::u16string_view serverPath,
                                    const FILE_EXTRA_INFO& info) {
  const FolderIconDecision d = DecideFolderIcon(localPath, serverPath, info);
  const std::u16string path(localPath);
  switch (d.action) {
    case FolderIconDecision::kDriveIcon:
      CHalvoAgentRequest().ChangeOlbrixDriveFolderIcon(path.c_str(), d.driveIconKind);
      return;
    case FolderIconDecision::kFolderIcon:
      CHalvoAgentRequest().ChangeFolderIcon(path.c_str(), reinterpret_cast<const uint8_t*>(&d.record));
      return;
    case FolderIconDecision::kClearCustomIcon:
      break;
  }
  const std::u16string ini = ToShortPathName(path + u"\\Desktop.ini");
  if (!plat::PathFileExists(ini) || IsRootDisplayFolder(serverPath)) return;
  // The file may carry read-only, hidden and system (0x27): those go first.
  plat::SetFileAttributes(ini, plat::fattr::kNormal);
  plat::DeleteFile(ini);
  ResetFolderCustomization(path);
}
