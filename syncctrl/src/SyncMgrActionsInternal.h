#pragma once
// What the sync actions' source files share: the result values without a
// name, the transfer errors of the placeholder steps, and small helpers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

struct FIND_FILE_OPTION;
struct stSELF_CHANGE_ITEM;

namespace syncactions {

// Results the name table does not cover (callers and the host use the values).
inline constexpr int32_t kResultSpecialFolder = 24;        // a server folder to create has a special folder's name
inline constexpr int32_t kResultNothingToDo = 26;          // shared root, personal root folder, upload made a move
inline constexpr int32_t kResultForbiddenName = 0x80011;   // a name Windows does not allow
inline constexpr int32_t kResultReadOnlyParentDelete = 0x80015;  // booked for a refused delete in a read-only folder
inline constexpr int32_t kResultReadOnlyFolder = 0x8001f;  // a folder read-only on the server is not deleted
// A limit of the service: never worth another attempt.
inline constexpr int32_t kResultLimitBit = 0x80000;

// Transfer errors of the steps without a transfer.
inline constexpr int32_t kTransAbnormalFile = 12;
inline constexpr int32_t kTransNameTooLong = 27;
inline constexpr int32_t kTransPathTooLong = 28;
inline constexpr int32_t kTransCreatePlaceholderFailed = 30;
inline constexpr int32_t kTransRehydrateFailed = 31;
inline constexpr int32_t kTransUpdatePlaceholderFailed = 32;

inline constexpr int32_t kSubErrorNotFound = 404;
// The origin code of a folder whose shared folder was removed on the server.
inline constexpr int32_t kOriginSharedRootRemoved = 10;

// The nine characters Windows does not allow in a name; also an empty
// name, "." and "..".
bool HasForbiddenName(std::u16string_view name);
// The time converts to local time and then to calendar fields.
bool ConvertsToCalendar(int64_t fileTime);
bool IsLimitResult(int32_t result);
// The server never answered the request (the connection failed or was cut)
// or answered with a failure of its own: the same request may go through
// later, unlike a refusal or a limit.
bool IsUnansweredResult(int32_t result);
// The result of a server delete or a folder creation on the server: the
// table's, except that an answer the table leaves "unknown" under an HTTP
// server error status (5xx: a bare one, or one whose body the reader took
// for a failure without a code of the service's) is the server not carrying
// the request out, as its codes 1058 and 1059 are: SYNC_RES_SERVER_IO_ERROR.
// Taken for done or refused, such a delete was dropped and the item came
// back from the server.
int32_t ServerRequestResult(int32_t transErr, int32_t subError, int32_t httpStatus);

enum class LocalKind { kMissing, kFile, kFolder };
LocalKind FindLocal(const std::u16string& localPath, const FIND_FILE_OPTION& option);

std::u16string ParentPathOf(std::u16string_view path);
std::u16string NameOf(std::u16string_view path);
// A folder record for the self-change registry.
std::unique_ptr<stSELF_CHANGE_ITEM> FolderChange(const std::u16string& path);
// A file record for it: the file's size and last-write time (a local file time).
std::unique_ptr<stSELF_CHANGE_ITEM> FileChange(const std::u16string& path, int64_t size, int64_t time);

// A change of an item's marks, under its tree's lock (exclusive).
template <class Item, class Change>
void SetMark(Item* item, Change&& change) {
  std::unique_lock<std::shared_mutex> tree;
  if (auto* root = item->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
  change();
}

}  // namespace syncactions
