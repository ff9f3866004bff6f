#pragma once
// Process-wide values that the legacy command layer shares with the rest of
// the server API library: the session cookie and the per-process unique key
// (ProcessValues.h), the storage host name of the sync engine, the API
// and access-control host names, and the lookup of an item's storage location
// in the root-list caches.
#include <cstdint>
#include <functional>
#include <string>

#include "ErrorMapping.h"
#include "ProcessValues.h"

// Host of the storage host group; starts empty (the sync engine sets it).
void SetStorageHostName(const std::u16string& host);
std::u16string GetStorageHostName();

// API host: environment prefix + plist.ini [HostConfig] "ApiHost".
std::u16string GetLegacyApiHost();
// Access-control host: admin prefix + plist.ini [HostConfig] "AccessControlHost".
std::u16string GetAccessControlHost();

// The path a root-list cache is asked for: the path lower-cased with "\"
// separators; without a path, the lower-cased relative path of the sync
// state row holding `resourceKey` (empty when there is none).
class CSyncLogInfo;
std::u16string RootLocationPath(CSyncLogInfo& database, const std::u16string& resourceKey,
                                const std::u16string& path);
// The location code of the drive root holding `lowerPath` (lower-cased, "\"
// separators) from the root-list caches, 0 when none serves it.
int32_t GetRootResourceLocation(const std::u16string& lowerPath);
// The storage kind of the drive root holding `lowerPath`; -1 when no
// root-list cache serves it.
int32_t GetRootStorageType(const std::u16string& lowerPath);

// "IsSessionLogin" of an account: the common library's login option store.
#include "LoginOptions.h"
