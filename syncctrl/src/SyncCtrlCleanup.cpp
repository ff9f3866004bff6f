// The controller's account data reset and clean-up. Not built yet: each
// call fails safe (nothing deleted, the failure value, one Warning line).
#include "HVOSyncCtrl.h"
#include "LogManager.h"

namespace {

void NotBuilt(const char16_t* method) {
  WriteLog(LogCategorySync, LogLevelWarning, std::u16string(u"CHVOSyncCtrl::") + method + u": not built yet");
}

}  // namespace

void CHVOSyncCtrl::DelPersonalAndShared() { NotBuilt(u"DelPersonalAndShared"); }

int CHVOSyncCtrl::DelPersonAndSharedLocalFiles(std::list<stSYNC_SHARED_INFO>, std::list<stSYNC_SHARED_INFO>) {
  NotBuilt(u"DelPersonAndSharedLocalFiles");
  return 1;
}

int CHVOSyncCtrl::PersonAndSharedDB() {
  NotBuilt(u"PersonAndSharedDB");
  return 0;
}

bool CHVOSyncCtrl::ResetAllDBData() {
  NotBuilt(u"ResetAllDBData");
  return false;
}

void CHVOSyncCtrl::ClearUselessUploadUrl() { NotBuilt(u"ClearUselessUploadUrl"); }

void CHVOSyncCtrl::ReClearFailedItemIcon(const char16_t*) { NotBuilt(u"ReClearFailedItemIcon"); }

std::set<std::u16string, std::less<>> CHVOSyncCtrl::ServerFolderRemoved(const std::set<std::u16string, std::less<>>&,
                                                                        const std::set<std::u16string, std::less<>>&) {
  NotBuilt(u"ServerFolderRemoved");
  return {};
}

void CHVOSyncCtrl::UnLinkAnotherUserHybridFolder() { NotBuilt(u"UnLinkAnotherUserHybridFolder"); }

void CHVOSyncCtrl::HVOSetSyncOff(int) { NotBuilt(u"HVOSetSyncOff"); }
