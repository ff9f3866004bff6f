#include "HybridModule.h"

#include "DataFolders.h"

namespace {
using IsPlaceHolderFn = bool (*)(const char16_t* path, bool isFile);
using IsOfflineAvailabilityFn = bool (*)(const char16_t* path);
using GetFileExtraInfoFn = void (*)(const char16_t* path, FILE_EXTRA_INFO* info, bool isFile);
using GetFileDiskAndValidatedSizeFn = bool (*)(void* handle, int64_t* onDiskSize, int64_t* validatedSize);
}  // namespace

HybridModule& HybridModule::Instance() {
  static HybridModule instance;
  return instance;
}

HybridModule::HybridModule() {
  std::u16string folder = GetInstallPath();
  if (!folder.empty()) m_module = plat::LoadModule(folder + u"\\QBXSyncHybrid.dll");
}

HybridModule::~HybridModule() {
  if (m_module) plat::FreeModule(m_module);
}

void* HybridModule::Bind(std::atomic<void*>& slot, const char* name) {
  if (!m_module) return nullptr;
  void* fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    fn = plat::GetProcedure(m_module, name);
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

bool HybridModule::IsPlaceHolder(std::u16string_view path, bool isFile) {
  auto fn = reinterpret_cast<IsPlaceHolderFn>(Bind(m_pfnIsPlaceHolder, "IsPlaceHolder"));
  if (!fn) return false;
  std::u16string text(path);
  return fn(text.c_str(), isFile);
}

bool HybridModule::IsOfflineAvailability(std::u16string_view path) {
  auto fn = reinterpret_cast<IsOfflineAvailabilityFn>(Bind(m_pfnIsOfflineAvailability, "IsOfflineAvailability"));
  if (!fn) return false;
  std::u16string text(path);
  return fn(text.c_str());
}

void HybridModule::GetFileExtraInfoFromPlaceholder(std::u16string_view path, FILE_EXTRA_INFO* info, bool isFile) {
  if (!info) return;
  auto fn = reinterpret_cast<GetFileExtraInfoFn>(Bind(m_pfnGetFileExtraInfo, "GetFileExtraInfoFromPlaceholder"));
  if (!fn) return;
  std::u16string text(path);
  fn(text.c_str(), info, isFile);
}

bool HybridModule::GetFileDiskAndValidatedSize(plat::File* file, int64_t* onDiskSize, int64_t* validatedSize) {
  auto fn = reinterpret_cast<GetFileDiskAndValidatedSizeFn>(
      Bind(m_pfnGetFileDiskAndValidatedSize, "GetFileDiskAndValidatedSize"));
  if (!fn || !onDiskSize || !validatedSize) return false;
  int64_t disk = 0, valid = 0;
  if (!fn(file, &disk, &valid)) return false;
  *onDiskSize = disk;
  *validatedSize = valid;
  return true;
}
