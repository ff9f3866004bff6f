#pragma once
// Files on demand, the provider side: sync roots that a provider registers
// and connects to, placeholders (files and folders whose data lives on the
// server until a program reads it), their identity, pin and in-sync states,
// and hydration through the provider's callbacks.
//
// How it is kept here:
// - One SQLite store per registered root under <machine root>/cloudfiles/,
//   keyed by the item's path relative to the root and by its file id
//   (inode), so a record follows its file when another program renames it.
// - The data stays in the real file, sparse while not on disk. A file with
//   data missing has no read bits, so other programs and other users get
//   "access denied", never zeros that an editor could save back.
// - Reads of missing data are caught by a backend: the in-process one
//   (plat/cfsim.h) serves plat's own reads and the programs a test plays.
// - The layer's own writes (transfers, dehydration) keep the size and the
//   last-write time, and the directory watch does not report them
//   (IsPlaceholderLayerChange below).
//
// Results are HRESULTs (negative on failure) with the codes below.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "plat/file.h"

namespace plat::cf {

using HResult = int32_t;
using ConnectionKey = int64_t;
using TransferKey = int64_t;

// ---- Result codes -------------------------------------------------------------
inline constexpr HResult kOk = 0;
inline constexpr HResult kHrInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kHrFileNotFound = static_cast<HResult>(0x80070002);
inline constexpr HResult kHrPathNotFound = static_cast<HResult>(0x80070003);
inline constexpr HResult kHrAccessDenied = static_cast<HResult>(0x80070005);
inline constexpr HResult kHrFileExists = static_cast<HResult>(0x80070050);
inline constexpr HResult kHrInvalidName = static_cast<HResult>(0x8007007B);
inline constexpr HResult kHrNotSupported = static_cast<HResult>(0x80070032);
inline constexpr HResult kHrMoreData = static_cast<HResult>(0x800700EA);
inline constexpr HResult kHrNotRegistered = static_cast<HResult>(0x80070166);
inline constexpr HResult kHrProviderNotRunning = static_cast<HResult>(0x8007016A);
inline constexpr HResult kHrNotACloudFile = static_cast<HResult>(0x80070178);
inline constexpr HResult kHrNotInSync = static_cast<HResult>(0x80070179);
inline constexpr HResult kHrAlreadyConnected = static_cast<HResult>(0x8007017B);
inline constexpr HResult kHrInUse = static_cast<HResult>(0x8007017C);  // the file's data is being fetched
inline constexpr HResult kHrUnsuccessful = static_cast<HResult>(0x80070185);
inline constexpr HResult kHrCancelled = static_cast<HResult>(0x8007018E);
inline constexpr HResult kHrTimedOut = static_cast<HResult>(0x800701AA);
inline constexpr bool Failed(HResult hr) { return hr < 0; }

// Completion statuses a provider hands back with a transfer.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
inline constexpr int32_t kStatusCloudFileRequestAborted = static_cast<int32_t>(0xC0000363);

// Win32 codes a reader of missing data gets (plat::LastError).
inline constexpr uint32_t kErrorProviderNotRunning = 362;
inline constexpr uint32_t kErrorCloudFileUnsuccessful = 389;
inline constexpr uint32_t kErrorRequestCancelled = 398;
inline constexpr uint32_t kErrorRequestTimeout = 426;

// Largest file identity.
inline constexpr uint32_t kMaxIdentityLength = 4096;
// Transfers are aligned to this, except a range that ends at the end of file.
inline constexpr uint64_t kTransferAlignment = 4096;

// ---- Values -------------------------------------------------------------------
namespace pin {
inline constexpr uint32_t kUnspecified = 0;
inline constexpr uint32_t kPinned = 1;
inline constexpr uint32_t kUnpinned = 2;
inline constexpr uint32_t kExcluded = 3;
inline constexpr uint32_t kInherit = 4;
}  // namespace pin
inline constexpr uint32_t kSetPinFlagRecurse = 1;

inline constexpr uint32_t kNotInSync = 0;
inline constexpr uint32_t kInSync = 1;

namespace pstate {  // placeholder state bits
inline constexpr uint32_t kNoStates = 0;
inline constexpr uint32_t kPlaceholder = 0x1;
inline constexpr uint32_t kSyncRoot = 0x2;
inline constexpr uint32_t kInSync = 0x8;
inline constexpr uint32_t kPartiallyOnDisk = 0x20;  // some of the data is not on disk
inline constexpr uint32_t kInvalid = 0xFFFFFFFFu;
}  // namespace pstate

inline constexpr uint32_t kRegisterFlagUpdate = 1;

namespace connect_flag {
inline constexpr uint32_t kRequireProcessInfo = 2;
inline constexpr uint32_t kRequireFullFilePath = 4;
inline constexpr uint32_t kBlockSelfImplicitHydration = 8;
}  // namespace connect_flag

inline constexpr uint32_t kCreateFlagDisableOnDemandPopulation = 1;
inline constexpr uint32_t kCreateFlagMarkInSync = 2;

inline constexpr uint32_t kConvertFlagMarkInSync = 1;
inline constexpr uint32_t kConvertFlagDehydrate = 2;

namespace update_flag {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kMarkInSync = 2;
inline constexpr uint32_t kDehydrate = 4;
inline constexpr uint32_t kPassthroughFsMetadata = 0x100;
}  // namespace update_flag

inline constexpr uint32_t kPlaceholderInfoBasic = 0;
inline constexpr uint32_t kPlaceholderInfoStandard = 1;
inline constexpr uint32_t kSyncRootInfoStandard = 1;
inline constexpr uint32_t kOpenFileFlagWriteAccess = 2;

namespace callback_type {
inline constexpr uint32_t kFetchData = 0;
inline constexpr uint32_t kValidateData = 1;
inline constexpr uint32_t kCancelFetchData = 2;
inline constexpr uint32_t kFetchPlaceholders = 3;
inline constexpr uint32_t kCancelFetchPlaceholders = 4;
inline constexpr uint32_t kNotifyFileOpenCompletion = 5;
inline constexpr uint32_t kNotifyFileCloseCompletion = 6;
inline constexpr uint32_t kNotifyDehydrate = 7;
inline constexpr uint32_t kNotifyDehydrateCompletion = 8;
inline constexpr uint32_t kNotifyDelete = 9;
inline constexpr uint32_t kNotifyDeleteCompletion = 10;
inline constexpr uint32_t kNotifyRename = 11;
inline constexpr uint32_t kNotifyRenameCompletion = 12;
inline constexpr uint32_t kNone = 0xFFFFFFFFu;
}  // namespace callback_type

namespace operation_type {
inline constexpr uint32_t kTransferData = 0;
inline constexpr uint32_t kRetrieveData = 1;
inline constexpr uint32_t kAckData = 2;
inline constexpr uint32_t kRestartHydration = 3;
inline constexpr uint32_t kAckRename = 7;
}  // namespace operation_type
inline constexpr uint32_t kRestartHydrationFlagMarkInSync = 1;

// The reparse tag a placeholder reports; kReparseTagNotInSync is or-ed in
// while it is not in sync.
inline constexpr uint32_t kReparseTagCloud = 0x9000001A;
inline constexpr uint32_t kReparseTagNotInSync = 0x1000;

// ---- Records ------------------------------------------------------------------

// Times are FILETIMEs; a zero field is left alone unless the update passes
// the metadata through.
struct BasicInfo {
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  FileTime change_time = 0;
  uint32_t file_attributes = 0;
};
struct FsMetadata {
  BasicInfo basic_info;
  int64_t file_size = 0;
};

struct PlaceholderCreateInfo {
  const char16_t* relative_file_name = nullptr;
  FsMetadata fs_metadata;
  const void* file_identity = nullptr;
  uint32_t file_identity_length = 0;
  uint32_t flags = 0;
  HResult result = 0;   // out
  int64_t create_usn = 0;  // out
};

struct SyncRegistration {
  const char16_t* provider_name = nullptr;
  const char16_t* provider_version = nullptr;
  const void* sync_root_identity = nullptr;
  uint32_t sync_root_identity_length = 0;
  const void* file_identity = nullptr;
  uint32_t file_identity_length = 0;
  uint8_t provider_id[16] = {};
};

struct SyncPolicies {
  uint16_t hydration_primary = 0;
  uint16_t hydration_modifier = 0;
  uint16_t population_primary = 0;
  uint16_t population_modifier = 0;
  uint32_t in_sync = 0;
  uint32_t hard_link = 0;
};
inline constexpr uint16_t kHydrationPolicyPartial = 0;
inline constexpr uint16_t kHydrationPolicyProgressive = 1;
inline constexpr uint16_t kHydrationPolicyFull = 2;
inline constexpr uint16_t kHydrationPolicyAlwaysFull = 3;

// Root info, standard class: the provider's status and name. The identity
// follows the head.
struct SyncRootStandardInfo {
  int64_t sync_root_file_id;
  SyncPolicies policies;       // 16 bytes at 8
  uint32_t provider_status;    // 0 disconnected, 1 connected
  char16_t provider_name[256];
  uint8_t provider_id[16];
  uint32_t sync_root_identity_length;
  uint8_t sync_root_identity[4];
};
inline constexpr uint32_t kSyncRootStandardInfoHead = offsetof(SyncRootStandardInfo, sync_root_identity);

// Placeholder info. The identity follows the head; a buffer too small for it
// gets the head and kHrMoreData.
struct PlaceholderBasicInfo {
  uint32_t pin_state;
  uint32_t in_sync_state;
  int64_t file_id;
  int64_t sync_root_file_id;
  uint32_t file_identity_length;
  uint8_t file_identity[4];
};
static_assert(sizeof(PlaceholderBasicInfo) == 32);
struct PlaceholderStandardInfo {
  int64_t on_disk_data_size;
  int64_t validated_data_size;
  int64_t modified_data_size;
  int64_t properties_size;
  uint32_t pin_state;
  uint32_t in_sync_state;
  int64_t file_id;
  int64_t sync_root_file_id;
  uint32_t file_identity_length;
  uint8_t file_identity[4];
};
static_assert(sizeof(PlaceholderStandardInfo) == 64);

// GetFileInformationByHandleEx(FileAttributeTagInfo).
struct AttributeTagInfo {
  uint32_t file_attributes = 0;
  uint32_t reparse_tag = 0;
};

// ---- Callbacks ----------------------------------------------------------------

struct ProcessInfo {
  uint32_t struct_size = sizeof(ProcessInfo);
  uint32_t process_id = 0;
  const char16_t* image_path = nullptr;  // the requester's executable, Windows form
  const char16_t* application_id = nullptr;
  const char16_t* command_line = nullptr;
  uint32_t session_id = 0;
};

struct CallbackInfo {
  uint32_t struct_size = sizeof(CallbackInfo);
  ConnectionKey connection_key = 0;
  void* callback_context = nullptr;
  const char16_t* volume_guid_name = nullptr;
  const char16_t* volume_dos_name = nullptr;  // "C:"
  uint32_t volume_serial_number = 0;
  int64_t sync_root_file_id = 0;
  const void* sync_root_identity = nullptr;
  uint32_t sync_root_identity_length = 0;
  int64_t file_id = 0;
  int64_t file_size = 0;
  const void* file_identity = nullptr;
  uint32_t file_identity_length = 0;
  const char16_t* normalized_path = nullptr;  // "\Users\me\Drive\a.txt": after the volume name
  TransferKey transfer_key = 0;
  uint8_t priority_hint = 0;
  const void* correlation_vector = nullptr;
  const ProcessInfo* process_info = nullptr;
  int64_t request_key = 0;
};

struct CallbackParameters {
  uint32_t param_size = sizeof(CallbackParameters);
  union {
    struct {
      uint32_t flags;
      int64_t required_file_offset;
      int64_t required_length;
      int64_t optional_file_offset;
      int64_t optional_length;
      int64_t last_dehydration_time;
      uint32_t last_dehydration_reason;
    } fetch_data;
    struct {
      uint32_t flags;
      int64_t file_offset;
      int64_t length;
    } cancel;  // of a fetch: the range it asked for
    struct {
      uint32_t flags;
      uint32_t reason;
    } dehydrate;
    struct {
      uint32_t flags;
      const char16_t* target_path;  // after the volume name, as normalized_path
    } rename;
  };
  CallbackParameters() : fetch_data{} {}
};
inline constexpr uint32_t kCancelFlagTimeout = 1;  // cancel.flags: the fetch ran out of time

using CallbackFn = void (*)(const CallbackInfo* info, const CallbackParameters* params);
// A table of these ends with type callback_type::kNone.
struct CallbackRegistration {
  uint32_t type = callback_type::kNone;
  CallbackFn callback = nullptr;
};

struct OperationInfo {
  uint32_t struct_size = sizeof(OperationInfo);
  uint32_t type = 0;
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  const void* correlation_vector = nullptr;
  const void* sync_status = nullptr;
  int64_t request_key = 0;
};
static_assert(sizeof(OperationInfo) == 48);

struct OperationParameters {
  uint32_t param_size = 0;
  union {
    struct {
      uint32_t flags;
      int32_t completion_status;
      const void* buffer;
      int64_t offset;
      int64_t length;
    } transfer_data;
    struct {
      uint32_t flags;
      int32_t completion_status;  // 0 lets the rename go on; a failure status refuses it
    } ack_rename;
    struct {
      uint32_t flags;  // kRestartHydrationFlagMarkInSync
      const FsMetadata* fs_metadata;  // may be null; zero fields are left alone
      const void* file_identity;      // null: kept
      uint32_t file_identity_length;
    } restart_hydration;
  };
  OperationParameters() : transfer_data{} {}
};
static_assert(offsetof(OperationParameters, transfer_data) + sizeof(OperationParameters::transfer_data) == 40);

// ---- Sync roots ---------------------------------------------------------------

// Registers the folder as a sync root (it must exist: 2/3 otherwise). A root
// registered already gives kHrFileExists unless `flags` has
// kRegisterFlagUpdate, which replaces its registration.
HResult RegisterSyncRoot(std::u16string_view path, const SyncRegistration& registration,
                         const SyncPolicies& policies, uint32_t flags);
// Forgets the root and its items' records (the files stay as they are).
HResult UnregisterSyncRoot(std::u16string_view path);
// Root info of the root that holds `path` (kSyncRootInfoStandard):
// kHrNotACloudFile outside every root, kHrMoreData with the head when the
// identity does not fit. `returned` gets the bytes written.
HResult GetSyncRootInfoByPath(std::u16string_view path, uint32_t info_class, void* buffer, uint32_t length,
                              uint32_t* returned);

// Connects this process as the root's provider. `callbacks` ends with
// callback_type::kNone. kHrNotRegistered for a folder that is not a root;
// kHrAlreadyConnected when connected already (the first key stays valid).
HResult ConnectSyncRoot(std::u16string_view path, const CallbackRegistration* callbacks, void* context,
                        uint32_t flags, ConnectionKey* key);
// Fails every fetch still open on the connection; kHrInvalidArg for an
// unknown key.
HResult DisconnectSyncRoot(ConnectionKey key);

// ---- Placeholders -------------------------------------------------------------

// Creates the items in the folder `base` (which lies under a root). Each
// entry gets its own result; the call answers the first failure. Names may
// not hold \:*?"<>| (kHrInvalidName); an existing name gives kHrFileExists.
// A file is created dehydrated: a sparse file of the given size, times and
// attributes, with its identity (0 to 4,096 bytes). It is made whole before
// it gets its name, its record committed first, so a process killed at any
// point leaves either nothing under the name or the whole placeholder (a
// folder may be left plain and empty, without its record).
HResult CreatePlaceholders(std::u16string_view base, PlaceholderCreateInfo* entries, uint32_t count,
                           uint32_t flags, uint32_t* processed);

// The handle calls take any plat handle of the item, attribute-only opens
// included (opening never hydrates).
HResult ConvertToPlaceholder(const File& item, const void* identity, uint32_t identity_length, uint32_t flags,
                             int64_t* usn);
// `metadata` may be null. Dehydrate ranges are not supported (count 0);
// update_flag::kDehydrate dehydrates the whole file.
HResult UpdatePlaceholder(const File& item, const FsMetadata* metadata, const void* identity,
                          uint32_t identity_length, const void* dehydrate_ranges, uint32_t range_count,
                          uint32_t flags, int64_t* usn);
HResult GetPlaceholderInfo(const File& item, uint32_t info_class, void* buffer, uint32_t length,
                           uint32_t* returned);
// While one lives on a thread, that thread's calls above and below about
// one placeholder read its record from the store once: a later call uses
// the record the first read, as long as the store is unchanged for this
// process since (none of its writes, no change of another process seen).
// For a short run of calls that act on one state of the item (the head of
// its information, then all of it; a look, then the hydration it decides),
// never across a wait of the caller's (a dehydration's wait for its turn
// ends what the scope kept: its look in the turn reads the store anew).
// A scope opened inside another is part of it.
class RecordReuse {
 public:
  RecordReuse();
  ~RecordReuse();
  RecordReuse(const RecordReuse&) = delete;
  RecordReuse& operator=(const RecordReuse&) = delete;

 private:
  RecordReuse* outer_;
  struct Kept;
  Kept* kept_;
  friend struct RecordReuseAccess;
};
// Attributes and reparse tag of the open item, as a placeholder reports them.
bool GetFileAttributeTagInfo(const File& item, AttributeTagInfo* out);
// The state bits (pstate::*) of an attribute-tag record: 0 for an item that
// is not a placeholder, kInvalid for a null record or another class.
uint32_t GetPlaceholderStateFromFileInfo(const void* info, uint32_t info_class);
inline constexpr uint32_t kFileAttributeTagInfoClass = 9;

// Opens a folder (or file) of a root for the calls above.
HResult OpenFileWithOplock(std::u16string_view path, uint32_t flags, File* out);

HResult SetInSyncState(const File& item, uint32_t in_sync, uint32_t flags, int64_t* usn);
HResult SetPinState(const File& item, uint32_t pin_state, uint32_t flags);

// Synchronous: fetches the ranges not on disk from the provider; never held
// back by kBlockSelfImplicitHydration. kHrTimedOut when the provider did not
// answer in time. Length -1 (or 0x7FFF...) means to the end.
HResult HydratePlaceholder(const File& item, int64_t offset, int64_t length, uint32_t flags);
// Drops the data (holes, size kept), sets OFFLINE, raises the dehydrate-
// completed callback. kHrNotInSync when the item is not in sync, kHrInUse
// while a fetch of its data is open. Waits for reads and writes of the file
// that are under way; those that come meanwhile wait for it.
HResult DehydratePlaceholder(const File& item, int64_t offset, int64_t length, uint32_t flags);

// Operations of a provider:
// - kTransferData, on a fetch (its transfer key);
// - kAckRename, the verdict on a rename notice (its transfer key): a
//   completion status below 0 refuses the rename;
// - kRestartHydration, on a key from GetTransferKey: the fetches of the file
//   that are open end (their readers ask again), the metadata and identity
//   given are applied, the data is dropped, and the item is marked in sync
//   with kRestartHydrationFlagMarkInSync (else it must be in sync already:
//   kHrNotInSync).
// kHrInvalidArg for an unknown key or a key of another connection.
HResult Execute(const OperationInfo& info, const OperationParameters& params);

// A transfer key for the open placeholder, for operations outside a fetch;
// kHrNotACloudFile for an item that is not one. ReleaseTransferKey ends it
// (the key is zeroed).
HResult GetTransferKey(const File& item, TransferKey* key);
void ReleaseTransferKey(const File& item, TransferKey* key);

// ---- Seam for the directory watch ---------------------------------------------
// True when the last changes to the host file are the placeholder layer's
// own: a write of the layer (a transfer, a dehydration, a metadata update)
// in progress, or done and the file's size and last-write time still those
// it left (an in-sync mark since, which writes no data, does not count). A
// watcher asks this for a modified file and drops the change when it holds.
bool IsPlaceholderLayerChange(const std::filesystem::path& host);

}  // namespace plat::cf
