// The sync control operations that drive the push controller.
#include <set>

#include "HVOSyncDLLInterface.h"
#include "MqttSyncController.h"
#include "ProcessValues.h"
#include "SyncConfigManager.h"
#include "SyncCtrlRecords.h"
#include "UserValues.h"
#include "plat/utf.h"

namespace {

// A text field of the login record, up to its terminator or its width.
template <size_t N>
std::u16string Field(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string(field, n);
}

}  // namespace

int InitSyncCtrl(const stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) {
  if (!login || !callback) return 0;
  CMqttSyncController& push = CMqttSyncController::Instance();
  if (!push.Connect(Field(login->userId), GetDomainId(), GetTenantId(), plat::Utf8To16(GetProcessUniqueKey()),
                    Field(login->cookie)))
    return 0;
  push.SubscribeAccountTopics();
  return 1;
}

int SetAutoSyncList() {
  std::set<_SYNCCONFIG_INFO> entries;
  CSyncConfigManager::Instance().CollectConfigEntries(entries);
  CMqttSyncController::Instance().SubscribeFolderTopics(entries);
  return 0;
}

void QuitMqtt() { CMqttSyncController::Instance().Disconnect(); }

void SyncAccessRestrictStatus(int restricted) { CMqttSyncController::Instance().SetAccessRestricted(restricted); }
