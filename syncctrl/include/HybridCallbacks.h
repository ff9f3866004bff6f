#pragma once
// The engine callbacks that cross into the placeholder provider library
// (QBXSyncHybrid.dll) by value, as standard function objects: engine and
// provider are built with the same compiler and runtime library.
#include <cstdint>
#include <functional>
#include <string>

#include "plat/cloudfiles.h"

namespace hybrid {

// 1: fetch data, with the placeholder layer's callback records.
using FetchDataCallback = std::function<void(const plat::cf::CallbackInfo*, const plat::cf::CallbackParameters*)>;
// 2: restricted attributes of an item (stored by the provider, never called).
using RestrictedAttributeCallback = std::function<uint32_t(std::u16string path, bool isFile)>;
// 3: rename or move verdict; true refuses. The int starts at 0 and is not read.
using RenameCheckCallback = std::function<bool(std::u16string source, std::u16string target, int* unused)>;
// 4: the provider's "Client Delete:" line after a delete.
using DeleteReportCallback = std::function<void(std::u16string line)>;
// 5: a fetch was cancelled (full path).
using CancelFetchCallback = std::function<void(std::u16string path)>;
// 6: a sync root was connected, or its registration failed (root path).
using RootConnectCallback = std::function<void(std::u16string rootPath)>;
// 7: a dehydration completed (full path).
using DehydratedCallback = std::function<void(std::u16string path)>;
// The file-open callback of SetFileOpenCallback (full path).
using FileOpenCallback = std::function<void(std::u16string path)>;

}  // namespace hybrid
