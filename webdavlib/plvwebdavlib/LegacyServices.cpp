// Process-wide values of the legacy command layer.
#include "LegacyServices.h"

#include <mutex>

#include "AppServices.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "RootListCathe.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/sysinfo.h"
#include "plat/wcase.h"

namespace {

// A function-local static is built on first use and its construction is thread-safe, so a call
// during another file's static initialisation works too.
std::mutex& ServiceLock() {
  static std::mutex m;
  return m;
}
// Hands out the bare reference; the caller must hold ServiceLock() for as long as it uses it.
std::u16string& StorageHost() {
  static std::u16string s;
  return s;
}

}  // namespace

void SetStorageHostName(const std::u16string& host) {
  std::lock_guard<std::mutex> g(ServiceLock());
  StorageHost() = host;
}

std::u16string GetStorageHostName() {
  std::lock_guard<std::mutex> g(ServiceLock());
  // The returned copy is made before the guard releases the lock, so a concurrent
  // SetStorageHostName cannot change it midway.
  return StorageHost();
}

std::u16string GetLegacyApiHost() {
  LoadHostConfig();
  return ApiHostPrefix() + GetServiceHostName(u"ApiHost");
}

std::u16string GetAccessControlHost() {
  LoadHostConfig();
  return AdminHostPrefix() + GetServiceHostName(u"AccessControlHost");
}

std::u16string RootLocationPath(CSyncLogInfo& database, const std::u16string& resourceKey,
                                const std::u16string& path) {
  std::u16string work;
  // A given path wins and the key is then ignored: "/Docs/A.TXT" becomes "\docs\a.txt".
  if (!path.empty()) {
    work = plat::ToLower(path);
    for (auto& c : work)
      if (c == u'/') c = u'\\';
  } else if (!resourceKey.empty()) {
    SYNC_LOG_INFO row;
    // Zero means the row was found; on another result the path stays empty. The row's path is
    // lower-cased, but its separators stay as stored.
    if (database.GetSyncInfoByResourceKey(resourceKey.c_str(), row) == 0) work = plat::ToLower(row.relative_path);
  }
  return work;
}

int32_t GetRootResourceLocation(const std::u16string& lowerPath) {
  return GetRootResourceLocation(GetRootListCatheRegistry(), lowerPath);
}

int32_t GetRootStorageType(const std::u16string& lowerPath) {
  return GetRootStorageType(GetRootListCatheRegistry(), lowerPath);
}

