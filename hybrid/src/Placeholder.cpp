#include "Placeholder.h"

#include <cstring>
#include <optional>
#include <vector>

#include "HydrationSink.h"
#include "PathUtil.h"
#include "VeskLogger.h"
#include "plat/cloudfiles.h"
#include "plat/shellprops.h"

namespace cf = plat::cf;
using hybrid::kExtraInfoSize;
using hybrid::kPreviousExtraInfoSize;

namespace {

constexpr uint32_t kLongPathUnits = 1024;
constexpr uint32_t kBasicHead = sizeof(cf::PlaceholderBasicInfo);
constexpr uint32_t kStandardHead = sizeof(cf::PlaceholderStandardInfo);
constexpr uint32_t kBasicIdentityAt = offsetof(cf::PlaceholderBasicInfo, file_identity);

// The item's shell properties.
constexpr uint32_t kPropOfflineAvailability = 100;
constexpr uint32_t kPropSyncTransferStatus = 103;
constexpr uint32_t kPropLastSyncError = 107;
constexpr uint32_t kStoreDefault = 0;
constexpr uint32_t kStoreVolatileWrite = 0x1002;
constexpr uint32_t kStoreExtrinsicWrite = 0x402;
constexpr uint32_t kSyncErrorMarker = 58;

CVeskLogger& Log() { return CVeskLogger::GetInstance(); }

// How an item is opened: always without data access, so that opening never
// starts a hydration.
enum class Mode { kWriter, kReader, kShared };

plat::File OpenItem(std::u16string_view working, bool isFile, Mode mode) {
  uint32_t share = 0;
  uint32_t flags = 0;
  if (isFile) {
    share = mode == Mode::kWriter ? plat::fshare::kWrite
            : mode == Mode::kReader ? plat::fshare::kRead
                                    : plat::fshare::kRead | plat::fshare::kWrite;
    flags = plat::fattr::kNormal;
  } else {
    share = mode == Mode::kReader ? plat::fshare::kRead : plat::fshare::kRead | plat::fshare::kWrite;
    flags = plat::fflag::kBackupSemantics | plat::fflag::kOverlapped;
  }
  // A folder in writer mode asks to list its entries (FILE_LIST_DIRECTORY).
  uint32_t access = !isFile && mode == Mode::kWriter ? plat::faccess::kReadData : 0;
  return plat::File::Open(ToShortPathName(working), access, share, plat::fdisp::kOpenExisting, flags);
}

// The folder-oplock mode: the layer's own open of the item, write access.
plat::File OpenOplock(const std::u16string& working) {
  plat::File f;
  if (cf::Failed(cf::OpenFileWithOplock(working, cf::kOpenFileFlagWriteAccess, &f))) return plat::File();
  return f;
}

bool HasPlaceholderState(const plat::File& f) {
  cf::AttributeTagInfo tag;
  if (!cf::GetFileAttributeTagInfo(f, &tag)) return false;
  uint32_t state = cf::GetPlaceholderStateFromFileInfo(&tag, cf::kFileAttributeTagInfoClass);
  return state != cf::pstate::kInvalid && state != cf::pstate::kNoStates;
}

// The basic information with the identity: the head first (the identity
// does not fit 32 bytes), then a buffer of identity length + head.
bool ReadBasicWithIdentity(const plat::File& f, std::vector<uint8_t>* out) {
  // The two reads are of one state of the item: its record is read once.
  cf::RecordReuse reuse;
  {
    // An identity of the engine's sizes fits a buffer for the largest of
    // them: one read gives the head and the identity (each read resolves the
    // item's pin anew). An identity that would have fitted the head alone
    // is refused as the head's read refuses it; a larger one than the
    // buffer takes the two reads below.
    out->assign(kBasicHead + std::max(kExtraInfoSize, kPreviousExtraInfoSize), 0);
    uint32_t got = 0;
    const cf::HResult hr = cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoBasic, out->data(),
                                                  static_cast<uint32_t>(out->size()), &got);
    if (hr != cf::kHrMoreData) {
      if (cf::Failed(hr)) return false;
      cf::PlaceholderBasicInfo info;
      std::memcpy(&info, out->data(), sizeof info);
      if (kBasicIdentityAt + static_cast<size_t>(info.file_identity_length) <= kBasicHead) return false;
      out->resize(static_cast<size_t>(info.file_identity_length) + kBasicHead);
      return true;
    }
  }
  uint8_t head[kBasicHead] = {};
  uint32_t got = 0;
  if (cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoBasic, head, sizeof head, &got) != cf::kHrMoreData) return false;
  cf::PlaceholderBasicInfo info;
  std::memcpy(&info, head, sizeof info);
  out->assign(static_cast<size_t>(info.file_identity_length) + got, 0);
  if (out->size() < kBasicHead) out->resize(kBasicHead);
  return !cf::Failed(cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoBasic, out->data(),
                                            static_cast<uint32_t>(out->size()), &got));
}

// Copies a UTF-16 text of `units` slots up to its terminator; a source that
// fills the slot gets the terminator in its last unit.
void CopyText(const uint8_t* from, uint32_t fromUnits, uint8_t* to, uint32_t toUnits) {
  uint32_t n = 0;
  uint32_t limit = std::min(fromUnits, toUnits);
  for (; n < limit; ++n) {
    char16_t u;
    std::memcpy(&u, from + 2 * n, 2);
    if (u == 0) break;
  }
  if (n >= toUnits) n = toUnits - 1;
  std::memcpy(to, from, 2 * n);
  std::memset(to + 2 * n, 0, 2);
}

void CopyBytes(const uint8_t* from, uint32_t fromAt, uint8_t* to, uint32_t toAt, uint32_t width) {
  std::memcpy(to + toAt, from + fromAt, width);
}

bool SetShellProperty(std::u16string_view path, uint32_t pid, uint32_t flags, plat::shellprop::Value value) {
  if (plat::com::Failed(plat::com::CoInitialize())) return false;
  return !plat::com::Failed(plat::shellprop::SetItemProperty(hybrid::CleanShellPath(path), pid, flags, value));
}

bool GetShellProperty(std::u16string_view path, uint32_t pid, uint32_t flags, plat::shellprop::Value* value) {
  if (plat::com::Failed(plat::com::CoInitialize())) return false;
  return !plat::com::Failed(plat::shellprop::GetItemProperty(hybrid::CleanShellPath(path), pid, flags, value));
}

// The offline availability of the item open as `f`, read through the handle.
bool GetShellPropertyOf(const plat::File& f, std::u16string_view path, uint32_t pid, plat::shellprop::Value* value) {
  if (plat::com::Failed(plat::com::CoInitialize())) return false;
  return !plat::com::Failed(plat::shellprop::GetItemProperty(f, hybrid::CleanShellPath(path), pid, kStoreDefault, value));
}

bool IsUi4(const plat::shellprop::Value& v, uint32_t n) { return v.vt == plat::shellprop::kVtUi4 && v.ul == n; }

// The failure marks of the tree walk this thread works for (none outside one).
thread_local const plat::shellprop::StoredValuesUnder* t_walkMarks = nullptr;

void ClearSyncFailedMarkers(std::u16string_view path) {
  if (plat::com::Failed(plat::com::CoInitialize())) return;
  std::u16string clean = hybrid::CleanShellPath(path);
  plat::shellprop::SetItemProperty(clean, kPropLastSyncError, kStoreExtrinsicWrite, {});
  plat::shellprop::SetItemProperty(clean, kPropSyncTransferStatus, kStoreExtrinsicWrite,
                                   {plat::shellprop::kVtUi4, 0});
}

}  // namespace

namespace hybrid {

std::u16string MakeLongPath(std::u16string_view path) {
  if (path.size() >= kLongPathUnits) return u"\\\\?\\" + std::u16string(path);
  return std::u16string(path);
}

std::u16string CleanShellPath(std::u16string_view path) {
  std::u16string s(path);
  for (size_t at; (at = s.find(u"\\\\?\\")) != std::u16string::npos;) s.erase(at, 4);
  for (size_t at; (at = s.find(u"\\\\")) != std::u16string::npos;) s.erase(at, 1);
  return s;
}

int GetParentPinClass(std::u16string_view path) {
  uint32_t a = plat::GetFileAttributes(ToShortPathName(path));
  if (a == plat::kInvalidFileAttributes) return 3;
  if (a & plat::fattr::kPinned) return 1;
  if (a & plat::fattr::kUnpinned) return 2;
  return 3;
}

void CopyPlaceholderExtraInfo(const uint8_t* id, uint8_t* rec) {
  for (uint32_t at : {0u, 520u, 1560u, 2080u}) CopyText(id + at, 260, rec + at, 260);
  CopyText(id + 2600, 512, rec + 2600, 512);
  for (uint32_t at : {3624u, 3628u, 3632u, 3672u, 3688u, 3692u, 3696u, 3700u, 3712u, 3716u, 3720u})
    CopyBytes(id, at, rec, at, 4);
  for (uint32_t at : {3640u, 3648u, 3656u, 3664u, 3680u, 3704u, 3728u}) CopyBytes(id, at, rec, at, 8);
}

void ConvertPreviousExtraInfo(const uint8_t* old, uint8_t* rec) {
  for (uint32_t at : {0u, 520u, 1560u, 2080u}) CopyText(old + at, 260, rec + at, 260);
  // The long text's slot in the previous layout is 524 bytes (262 units).
  CopyText(old + 2700, 262, rec + 2600, 512);
  for (uint32_t at : {2600u, 2604u, 2608u, 2648u, 2664u, 2668u, 2672u, 2676u, 2688u, 2692u, 2696u})
    CopyBytes(old, at, rec, at + 1024, 4);
  for (uint32_t at : {2616u, 2624u, 2632u, 2640u, 2656u, 2680u}) CopyBytes(old, at, rec, at + 1024, 8);
  CopyBytes(old, 3224, rec, 3728, 8);
}

plat::shellprop::StoredValuesUnder ReadFailureMarksUnder(std::u16string_view folder) {
  return plat::shellprop::StoredValuesUnder::Read(CleanShellPath(folder), kPropLastSyncError);
}

void SetFailureMarksForThisThread(const plat::shellprop::StoredValuesUnder* marks) { t_walkMarks = marks; }

}  // namespace hybrid

// ---- creation, conversion, update ------------------------------------------------

bool CPlaceholder::CreatePlaceholder(const char16_t* parent, const char16_t* name, const void* identity,
                                     uint32_t attributes, FileTime creationTime, FileTime lastAccessTime,
                                     FileTime lastWriteTime, int64_t size, int32_t* hr) {
  int32_t result = cf::kHrInvalidArg;
  if (!parent || !name || !identity) {
    if (hr) *hr = result;
    return false;
  }
  cf::PlaceholderCreateInfo entry;
  entry.relative_file_name = name;
  entry.fs_metadata.basic_info.creation_time = creationTime;
  entry.fs_metadata.basic_info.last_access_time = lastAccessTime;
  entry.fs_metadata.basic_info.last_write_time = lastWriteTime;
  entry.fs_metadata.basic_info.change_time = lastWriteTime;
  entry.fs_metadata.basic_info.file_attributes = attributes;
  entry.fs_metadata.file_size = size;
  entry.file_identity = identity;
  entry.file_identity_length = kExtraInfoSize;
  entry.flags = cf::kCreateFlagMarkInSync;
  if (attributes & plat::fattr::kDirectory) {
    entry.fs_metadata.file_size = 0;
    entry.flags = cf::kCreateFlagDisableOnDemandPopulation | cf::kCreateFlagMarkInSync;
  }
  try {
    result = cf::CreatePlaceholders(parent, &entry, 1, 0, nullptr);
    if (cf::Failed(result)) {
      Log().WarningF(u"Failed to create placeholder for %s\\%s with %08x\n", parent, name, result);
      if (hr) *hr = result;
      return false;
    }
    if (hybrid::GetParentPinClass(parent) == 1) {
      std::u16string item = std::u16string(parent) + u"\\" + name;
      std::u16string shortItem = ToShortPathName(item);
      uint32_t a = plat::GetFileAttributes(shortItem);
      if (a != plat::kInvalidFileAttributes)
        plat::SetFileAttributes(shortItem, (a & ~plat::fattr::kUnpinned) | plat::fattr::kPinned);
      // A file is queued for hydration; a folder only keeps the attribute.
      HydrateOrDehydratePlaceholderAsync(item.c_str());
    }
  } catch (...) {
    Log().WarningF(u"Failed to create placeholder for  %s\\%s with %08x\n", parent, name, result);
    if (hr) *hr = result;
    return false;
  }
  if (hr) *hr = result;
  return true;
}

void CPlaceholder::ConvertToPlaceholder(const char16_t* path, const void* identity, bool isFile, int32_t kind) {
  if (!path || !identity) return;
  std::u16string working = hybrid::MakeLongPath(path);
  bool converted = false;
  {
    // The look whether the item is a placeholder already and the conversion
    // or update it decides read the item's record once.
    cf::RecordReuse reuse;
    plat::File f;
    bool already = false;
    if (isFile) {
      f = OpenItem(working, true, Mode::kWriter);
      already = f && HasPlaceholderState(f);
    } else {
      std::u16string shortPath = ToShortPathName(working);
      uint32_t a = plat::GetFileAttributes(shortPath);
      if (a != plat::kInvalidFileAttributes) plat::SetFileAttributes(shortPath, a | plat::fattr::kArchive);
      already = IsPlaceHolder(path, false);
      f = OpenOplock(working);
    }
    if (f) {
      int64_t usn = 0;
      cf::HResult hr = already ? cf::UpdatePlaceholder(f, nullptr, identity, kExtraInfoSize, nullptr, 0,
                                                       cf::update_flag::kNone, &usn)
                               : cf::ConvertToPlaceholder(f, identity, kExtraInfoSize, cf::kConvertFlagMarkInSync,
                                                          &usn);
      if (cf::Failed(hr)) Log().WarningF(u"Failed to convert placeholder for %s with %08x\n", path, hr);
      converted = !cf::Failed(hr);
    }
  }
  // Only an item whose conversion or identity update took is marked in sync:
  // a failed one keeps its state so that the engine sees it again.
  if (converted) MarkInSyncAndRestorePin(path, isFile, kind);
}

bool CPlaceholder::UpdatePlaceholder(const char16_t* path, const void* identity, const FileTime* lastWriteTime,
                                     const FileTime* creationTime, int64_t size, int32_t* hr) {
  if (!UpdateMetadata(path, identity, lastWriteTime, creationTime, size,
                      cf::update_flag::kPassthroughFsMetadata | cf::update_flag::kMarkInSync, hr))
    return false;
  // The engine updates a file this way when its data is not on disk: a
  // pinned one (its hydration failed, or had not come yet) is queued for
  // the new version, as a new placeholder below a pinned folder is. This
  // is the engine's own update, so a failure mark of an earlier attempt
  // does not turn the pin back.
  const uint32_t a = plat::GetFileAttributes(ToShortPathName(hybrid::MakeLongPath(path)));
  if (a != plat::kInvalidFileAttributes && !(a & plat::fattr::kDirectory) && (a & plat::fattr::kPinned))
    hybrid::QueueForHydration(path);
  return true;
}

bool CPlaceholder::UpdateMetadata(const char16_t* path, const void* identity, const FileTime* lastWriteTime,
                                  const FileTime* creationTime, int64_t size, uint32_t updateFlags, int32_t* hr) {
  if (!path || !identity) return false;
  std::u16string working = hybrid::MakeLongPath(path);
  // Files and folders alike are opened in the shared file mode: a folder
  // does not open that way.
  plat::File f = OpenItem(working, true, Mode::kShared);
  if (!f) return false;
  plat::FileInformation info;
  uint32_t attributes = f.GetInformation(&info) ? info.attributes : 0;
  cf::FsMetadata meta;
  FileTime written = lastWriteTime ? *lastWriteTime : 0;
  meta.basic_info.creation_time = creationTime ? *creationTime : 0;
  meta.basic_info.last_access_time = written;
  meta.basic_info.last_write_time = written;
  meta.basic_info.change_time = written;
  meta.basic_info.file_attributes = attributes;
  meta.file_size = size;
  int64_t usn = 0;
  cf::HResult result = cf::UpdatePlaceholder(f, &meta, identity, kExtraInfoSize, nullptr, 0, updateFlags, &usn);
  if (cf::Failed(result)) {
    if (hr) *hr = result;
    Log().ErrorF(u"CfUpdatePlaceholder <%s> failed: HRESULT<0x%x>", working.c_str(), result);
    return false;
  }
  return true;
}

bool CPlaceholder::WriteFileExtraInfoFromPlaceholder(const char16_t* path, const void* identity, bool isFile) {
  if (!path || !identity) return false;
  std::u16string working = hybrid::MakeLongPath(path);
  plat::File f = isFile ? OpenItem(working, true, Mode::kWriter) : OpenOplock(working);
  if (!f) return true;
  int64_t usn = 0;
  return !cf::Failed(
      cf::UpdatePlaceholder(f, nullptr, identity, kExtraInfoSize, nullptr, 0, cf::update_flag::kNone, &usn));
}

bool CPlaceholder::GetFileExtraInfoFromPlaceholder(const char16_t* path, void* record, bool isFile) {
  if (!path || !record) return false;
  std::u16string p(path);
  if (p.size() >= 4 && p.compare(p.size() - 4, 4, u"\\*.*") == 0) p.resize(p.size() - 4);
  plat::File f = OpenItem(hybrid::MakeLongPath(p), isFile, Mode::kReader);
  if (!f) return false;
  std::vector<uint8_t> buf;
  if (!ReadBasicWithIdentity(f, &buf)) return false;
  cf::PlaceholderBasicInfo head;
  std::memcpy(&head, buf.data(), sizeof head);
  const uint32_t length = head.file_identity_length;
  if (buf.size() < kBasicIdentityAt + static_cast<size_t>(length)) return false;
  const uint8_t* identity = buf.data() + kBasicIdentityAt;
  auto* out = static_cast<uint8_t*>(record);
  if (length == 0) return false;
  if (length == kPreviousExtraInfoSize) {
    hybrid::ConvertPreviousExtraInfo(identity, out);
    return true;
  }
  if (length == kExtraInfoSize) {
    hybrid::CopyPlaceholderExtraInfo(identity, out);
    return true;
  }
  Log().WarningF(u"Failed to get placeholder extra info for %s with length %d\n", p.c_str(),
                 static_cast<int>(length));
  return false;
}

bool CPlaceholder::GetFileDiskAndValidatedSize(plat::File* file, int64_t* onDiskSize, int64_t* validatedSize) {
  if (!file || !onDiskSize || !validatedSize) return false;
  uint8_t buf[kStandardHead] = {};
  uint32_t got = 0;
  cf::HResult hr = cf::GetPlaceholderInfo(*file, cf::kPlaceholderInfoStandard, buf, sizeof buf, &got);
  if (hr == cf::kHrMoreData && got == kStandardHead) {
    cf::PlaceholderStandardInfo info;
    std::memcpy(&info, buf, sizeof info);
    *onDiskSize = info.on_disk_data_size;
    *validatedSize = info.validated_data_size;
    return true;
  }
  if (hr == cf::kHrMoreData)
    Log().WarningF(u"Get file validated size fails,result size:%d", static_cast<int>(got));
  else
    Log().WarningF(u"Get file validated size fails,result:%08x", hr);
  return false;
}

// ---- queries ---------------------------------------------------------------------

bool CPlaceholder::IsPlaceHolder(const char16_t* path, bool isFile) {
  if (!path) return false;
  plat::File f = OpenItem(hybrid::MakeLongPath(path), isFile, Mode::kReader);
  return f && HasPlaceholderState(f);
}

bool CPlaceholder::IsPlaceholderInNotSync(const char16_t* path, bool isFile) {
  if (!path) return false;
  plat::File f = OpenItem(hybrid::MakeLongPath(path), isFile, Mode::kReader);
  if (!f) return false;
  uint8_t buf[kBasicHead] = {};
  uint32_t got = 0;
  if (cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoBasic, buf, sizeof buf, &got) != cf::kHrMoreData) return false;
  cf::PlaceholderBasicInfo info;
  std::memcpy(&info, buf, sizeof info);
  return info.in_sync_state == cf::kNotInSync;
}

bool CPlaceholder::IsExcludeItem(const char16_t* path, bool isFile) {
  if (!path) return false;
  plat::File f = OpenItem(hybrid::MakeLongPath(path), isFile, Mode::kReader);
  if (!f) return false;
  std::vector<uint8_t> buf;
  if (!ReadBasicWithIdentity(f, &buf)) return false;
  cf::PlaceholderBasicInfo info;
  std::memcpy(&info, buf.data(), sizeof info);
  return info.pin_state == cf::pin::kExcluded;
}

bool CPlaceholder::IsOfflineAvailability(const char16_t* path) { return IsOfflineAvailability(path, nullptr); }

bool CPlaceholder::IsOfflineAvailability(const char16_t* path, const plat::File* open) {
  if (!path) return false;
  std::u16string p(path);
  plat::shellprop::Value v;
  const bool read = open && *open ? GetShellPropertyOf(*open, p, kPropOfflineAvailability, &v)
                                  : GetShellProperty(p, kPropOfflineAvailability, kStoreDefault, &v);
  if (read && (IsUi4(v, 0) || IsUi4(v, 5))) return false;
  if (p.size() < 4 || p.compare(p.size() - 4, 4, u".zip") != 0) return true;
  plat::File reader;
  if (!open || !*open) reader = OpenItem(hybrid::MakeLongPath(p), true, Mode::kReader);
  const plat::File& f = open && *open ? *open : reader;
  if (!f) return true;
  uint8_t buf[kStandardHead] = {};
  uint32_t got = 0;
  if (cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoStandard, buf, sizeof buf, &got) != cf::kHrMoreData ||
      got != kStandardHead)
    return true;
  cf::PlaceholderStandardInfo info;
  std::memcpy(&info, buf, sizeof info);
  return info.on_disk_data_size != 0;
}

bool CPlaceholder::IsFolderEmpty(const char16_t* path) {
  plat::shellprop::Value v;
  return path && GetShellProperty(path, kPropOfflineAvailability, kStoreDefault, &v) && IsUi4(v, 5);
}

bool CPlaceholder::IsFailedItem(const char16_t* path) {
  if (!path) return false;
  if (t_walkMarks && !t_walkMarks->MayHaveValue(hybrid::CleanShellPath(path))) return false;
  plat::shellprop::Value v;
  return GetShellProperty(path, kPropLastSyncError, kStoreExtrinsicWrite, &v) && IsUi4(v, kSyncErrorMarker);
}

// ---- setters ---------------------------------------------------------------------

void CPlaceholder::SetItemInSync(const char16_t* path, bool isFile, uint32_t state) {
  if (!path) return;
  plat::File f = OpenItem(hybrid::MakeLongPath(path), isFile, Mode::kWriter);
  if (!f) return;
  int64_t usn = 0;
  cf::SetInSyncState(f, state, 0, &usn);
  if (state == cf::kInSync) cf::SetPinState(f, cf::pin::kUnspecified, cf::kSetPinFlagRecurse);
}

void CPlaceholder::SetItemPined(const char16_t* path, bool isFile) {
  if (!path) return;
  plat::File f = OpenItem(hybrid::MakeLongPath(path), isFile, Mode::kWriter);
  if (!f) return;
  int64_t usn = 0;
  cf::SetInSyncState(f, cf::kInSync, 0, &usn);
  cf::SetPinState(f, cf::pin::kPinned, cf::kSetPinFlagRecurse);
}

void CPlaceholder::ExceptItemToProvider(const char16_t* path, bool isFile) {
  if (!path) return;
  plat::File f = OpenItem(hybrid::MakeLongPath(path), isFile, isFile ? Mode::kReader : Mode::kWriter);
  if (f) cf::SetPinState(f, cf::pin::kExcluded, cf::kSetPinFlagRecurse);
}

void CPlaceholder::MarkInSyncAndRestorePin(std::u16string_view path, bool isFile, int32_t kind) {
  std::u16string working = hybrid::MakeLongPath(path);
  plat::File f = OpenItem(working, isFile, Mode::kWriter);
  if (!f) return;
  // The in-sync mark and the pin read the item's record once (the mark's
  // write, when it makes one, has the pin read the record anew); the walk
  // below a pinned folder is not part of it.
  std::optional<cf::RecordReuse> reuse;
  reuse.emplace();
  int64_t usn = 0;
  cf::SetInSyncState(f, cf::kInSync, 0, &usn);
  uint32_t attributes = plat::GetFileAttributes(ToShortPathName(working));
  int parentClass = hybrid::GetParentPinClass(GetParentPathBackslash(path));
  const bool pinned = attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kPinned);
  uint32_t pin = cf::pin::kInherit;
  if (kind == 3) pin = pinned ? cf::pin::kInherit : cf::pin::kUnspecified;
  // A folder pinned in a folder that is not holds the pin of its own (the
  // user's "keep on this device", which the connect's unpin of the root
  // does not reach): inheriting would turn it online-only, and what comes
  // down into it later would stay without its bytes.
  if (!isFile && pinned && parentClass != 1) pin = cf::pin::kPinned;
  cf::SetPinState(f, pin, 0);
  f.Close();
  reuse.reset();
  if ((kind == 0 || kind == 2) && parentClass == 1 && attributes != plat::kInvalidFileAttributes)
    PinTree(path, attributes);
  else if (kind == 2 && attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kUnpinned))
    plat::SetFileAttributes(ToShortPathName(working), attributes);
}

// ---- shell-property markers ------------------------------------------------------

void CPlaceholder::SetItemFull(const char16_t* path) {
  if (path) SetShellProperty(path, kPropOfflineAvailability, kStoreVolatileWrite, {plat::shellprop::kVtUi4, 2});
}

void CPlaceholder::SetItemSyncFailed(const char16_t* path) {
  if (path)
    SetShellProperty(path, kPropLastSyncError, kStoreExtrinsicWrite, {plat::shellprop::kVtUi4, kSyncErrorMarker});
}

void CPlaceholder::ReClearItemSyncFailed(const char16_t* path) {
  if (!path || plat::com::Failed(plat::com::CoInitialize())) return;
  // Only the long-path prefix is taken off here.
  std::u16string p(path);
  for (size_t at; (at = p.find(u"\\\\?\\")) != std::u16string::npos;) p.erase(at, 4);
  plat::shellprop::Value v;
  if (!plat::com::Failed(plat::shellprop::GetItemProperty(p, kPropLastSyncError, kStoreExtrinsicWrite, &v)) &&
      IsUi4(v, kSyncErrorMarker))
    plat::shellprop::SetItemProperty(p, kPropLastSyncError, kStoreExtrinsicWrite, {});
}

void CPlaceholder::SetItemSyncSuccess(const char16_t* path, bool isFile) {
  if (!path) return;
  ClearSyncFailedMarkers(path);
  MarkInSyncAndRestorePin(path, isFile, 0);
}
