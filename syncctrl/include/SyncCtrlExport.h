#pragma once
// What QBXSyncCtrl.dll exports to its host (the sync program): the control
// object, its lock guard and the controller. The library's version script
// names the same classes.
#define QBX_SYNCCTRL_API __attribute__((visibility("default")))
