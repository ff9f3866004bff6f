// The sync folder's Explorer entries. Bodies that are not built yet fail
// safe: they do nothing and write one Warning line.
#include "SyncFolderLinkManager.h"

#include "LogManager.h"

namespace {

void NotBuilt(const char16_t* method) {
  WriteLog(LogCategorySync, LogLevelWarning,
           std::u16string(u"SyncFolderLinkManager::") + method + u": not built yet");
}

}  // namespace

void SyncFolderLinkManager::Link(const std::u16string&) { NotBuilt(u"Link"); }
void SyncFolderLinkManager::Unlink() { NotBuilt(u"Unlink"); }
void SyncFolderLinkManager::Unpin() { NotBuilt(u"Unpin"); }
void SyncFolderLinkManager::Register(const std::u16string&, const std::u16string&, const std::u16string&) {
  NotBuilt(u"Register");
}
void SyncFolderLinkManager::RefreshIcon() { NotBuilt(u"RefreshIcon"); }
void SyncFolderLinkManager::CreateLinksShortcut(const std::u16string&, const std::u16string&) {
  NotBuilt(u"CreateLinksShortcut");
}
void SyncFolderLinkManager::DeleteLinksShortcut() { NotBuilt(u"DeleteLinksShortcut"); }
void SyncFolderLinkManager::SetDefaultIcon() { NotBuilt(u"SetDefaultIcon"); }
void SyncFolderLinkManager::UpdateShortcutIcon() { NotBuilt(u"UpdateShortcutIcon"); }
std::u16string SyncFolderLinkManager::DisplayName() { return {}; }
std::u16string SyncFolderLinkManager::ShortcutPath(const std::u16string&) { return {}; }
