#pragma once
// The run-time binding of the placeholder provider library
// (QBXSyncHybrid.dll in the install folder). The library is loaded once, on
// first use; each export is looked up by name the first time it is needed.
// A missing library or export is silent: the operation answers false.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "plat/module.h"

struct FILE_EXTRA_INFO;
namespace plat {
class File;
}

class HybridModule {
 public:
  static HybridModule& Instance();
  virtual ~HybridModule();
  HybridModule(const HybridModule&) = delete;
  HybridModule& operator=(const HybridModule&) = delete;

  // Whether the provider reports the item as a placeholder.
  bool IsPlaceHolder(std::u16string_view path, bool isFile);
  // Whether the placeholder's contents are available offline (pinned).
  bool IsOfflineAvailability(std::u16string_view path);
  // Fills the record from the placeholder's stored identity; does nothing
  // while the library or its export is missing.
  void GetFileExtraInfoFromPlaceholder(std::u16string_view path, FILE_EXTRA_INFO* info, bool isFile);
  // The placeholder's on-disk and validated data sizes of an open file (the
  // export gets the plat::File as its handle); false, the outputs untouched,
  // while the library or its export is missing.
  bool GetFileDiskAndValidatedSize(plat::File* file, int64_t* onDiskSize, int64_t* validatedSize);

 private:
  HybridModule();
  // The export's address, looked up while it is unknown; null when the
  // library or the export is missing.
  void* Bind(std::atomic<void*>& slot, const char* name);

  plat::ModuleHandle m_module = nullptr;
  std::atomic<void*> m_pfnIsPlaceHolder{nullptr};
  std::atomic<void*> m_pfnIsOfflineAvailability{nullptr};
  std::atomic<void*> m_pfnGetFileExtraInfo{nullptr};
  std::atomic<void*> m_pfnGetFileDiskAndValidatedSize{nullptr};
};
