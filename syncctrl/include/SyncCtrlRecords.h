#pragma once
// The records the sync program and the sync engine exchange: the login
// record handed to the engine, the setting of a sync root and the host's
// callback object.
#include <any>
#include <cstddef>
#include <cstdint>

#include "SyncLogRecords.h"
#include "plat/time.h"

// The login record the sync program fills (8,612 bytes, copied as bytes).
// Texts are UTF-16, zero-terminated inside their width.
struct stSYNC_LOGIN_INFO {
  char16_t email[64];
  char16_t userId[64];
  char16_t cookie[3072];  // never written to a log or a trace
  char16_t domain[64];
  int32_t userIdx;
  int32_t port;
  int32_t serverMode;
  uint8_t unused[12];
  int32_t keepData;
  int32_t extraValue;
  char16_t blockedExtensions[1024];
  int32_t externalGroupRestricted;
};
static_assert(sizeof(stSYNC_LOGIN_INFO) == 8612);
static_assert(offsetof(stSYNC_LOGIN_INFO, userId) == 128);
static_assert(offsetof(stSYNC_LOGIN_INFO, cookie) == 256);
static_assert(offsetof(stSYNC_LOGIN_INFO, domain) == 6400);
static_assert(offsetof(stSYNC_LOGIN_INFO, userIdx) == 6528);
static_assert(offsetof(stSYNC_LOGIN_INFO, port) == 6532);
static_assert(offsetof(stSYNC_LOGIN_INFO, serverMode) == 6536);
static_assert(offsetof(stSYNC_LOGIN_INFO, keepData) == 6552);
static_assert(offsetof(stSYNC_LOGIN_INFO, extraValue) == 6556);
static_assert(offsetof(stSYNC_LOGIN_INFO, blockedExtensions) == 6560);
static_assert(offsetof(stSYNC_LOGIN_INFO, externalGroupRestricted) == 8608);

// The setting of one sync root the sync program hands to the engine (4,168
// bytes). Texts are UTF-16, zero-terminated inside their width; `items`
// points to `itemCount` selected items, owned by the caller.
struct stSYNC_SETTING {
  int32_t unused0;
  int32_t firstSync;  // non-zero: the root's stored server time is cleared and a first sync runs
  int64_t syncId;
  int32_t result;  // written by the engine: 0 started, 2 start failed, 1 the setting could not be stored
  plat::SystemTime configTime;
  uint8_t unused1[16];
  char16_t localRootPath[1024];  // the sync path
  char16_t serverRootPath[1024];
  int32_t selectType;  // SyncPathSelectedType
  uint32_t itemCount;
  uint32_t unused2;
  stSYNC_SETTING_FILTER* items;
};
static_assert(sizeof(stSYNC_SETTING) == 4168);
static_assert(offsetof(stSYNC_SETTING, firstSync) == 4);
static_assert(offsetof(stSYNC_SETTING, syncId) == 8);
static_assert(offsetof(stSYNC_SETTING, result) == 16);
static_assert(offsetof(stSYNC_SETTING, configTime) == 20);
static_assert(offsetof(stSYNC_SETTING, localRootPath) == 52);
static_assert(offsetof(stSYNC_SETTING, serverRootPath) == 2100);
static_assert(offsetof(stSYNC_SETTING, selectType) == 4148);
static_assert(offsetof(stSYNC_SETTING, itemCount) == 4152);
static_assert(offsetof(stSYNC_SETTING, items) == 4160);

// The host's callback object; the engine holds a plain pointer and never
// deletes it.
class CHVOSyncCallback {
 public:
  virtual ~CHVOSyncCallback() = default;
  // Every notice; pointers inside the payload are valid during the call only.
  virtual void OnSyncNotify(int32_t code, std::any payload) = 0;
  // A bare code from a transfer thread (8 and 9), delivered back by the host.
  virtual void OnNotifyCode(int32_t code) = 0;
};
