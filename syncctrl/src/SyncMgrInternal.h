#pragma once
// What the sync manager's source files share: the log line of a step that
// this build of the engine does not carry yet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CHVOSyncMgr;
class CMergeBase;
class CMergeDir;

// The provider's delete reports stop reaching this manager (it goes).
void ForgetDeleteReportTarget(CHVOSyncMgr* mgr);

class HybridModule;

namespace syncmgr {
// One Warning line "CHVOSyncMgr::<method>: not available in this build".
void LogNotAvailable(std::u16string_view method);
// Whether the components of `path` from `from` on ("\" or "/" between them)
// are all sound: none empty, "." or "..", and no NUL.
bool HasSoundComponents(std::u16string_view path, size_t from);
// The children of a folder, taken before a walk changes any of them.
std::vector<CMergeBase*> ChildrenOf(const CMergeDir* folder);
// The size and last-write time (a local file time, as the tree books a
// local version) of the file at `local`, and its attributes when asked;
// false when it cannot be read.
bool ReadLocalVersion(const std::u16string& local, int64_t& size, int64_t& stamp, uint32_t* attributes = nullptr);
// Whether a file of `size` bytes written at `stamp` (a local file time) is
// the version the item books for `source`: the same size and the same time
// to the second.
bool HoldsVersionOf(const CMergeBase* item, int32_t source, int64_t size, int64_t stamp);
// Whether the file at `local` holds neither version the file item books
// (its row's, its local one) and was written before the newer of them, to
// the second: bytes the item held before it took a newer version (another
// client's, brought down at its path after the user moved the file away),
// not an edit of that version. False when the file cannot be read.
bool PredatesVersionOf(const CMergeBase* item, const std::u16string& local);
// The folder placeholder at `local`: whether one stands there, and the server
// key its identity names (empty when it names none).
struct FolderPlaceholder {
  bool present = false;
  std::u16string key;
};
FolderPlaceholder ReadFolderPlaceholder(HybridModule& hybrid, const std::u16string& local);
// Whether the folder on the disk at `local` is another one than the synced
// folder known by `key` that the tree holds there: in a root of placeholders
// every synced folder is one holding its key, so a placeholder of another
// key, or a folder holding no key (a plain one, or one the layer marks
// without an identity) below a placeholder (the nearest folder above it
// that is one, up to the sync root), is a folder the user made there after
// moving the synced one away. Nothing there, or a root where placeholders
// tell nothing, is not taken for another folder.
bool AnotherFolderStandsAt(HybridModule& hybrid, const std::u16string& key, const std::u16string& local,
                           const std::u16string& rootLocal);
// Whether the file at `local` is a placeholder none of whose data is on disk:
// nothing in it is the user's (a write puts what it writes on disk).
bool IsPlaceholderWithoutData(HybridModule& hybrid, const std::u16string& local);
// The key a synced folder's placeholder holds: its server key, else its
// row's.
std::u16string SyncedKeyOf(const CMergeBase& item);
// Whether the folder standing at `local` is another one than the synced
// folder `item` of the tree: in a root of placeholders every synced folder
// is one, holding its server key. A placeholder of another key (a folder
// moved there), or no placeholder at all inside a placeholder folder (one
// made there again), is another folder: a removal told of the path was the
// synced one's, and what the server holds in the synced one does not go
// into it. Where placeholders tell nothing, the folder there is taken for
// the item.
bool IsAnotherFolderAt(HybridModule& hybrid, CMergeBase* item, const std::u16string& local);
// The same with the placeholder at `local` read already. When the answer
// looked at the folder above `local`, `*aboveIsPlaceholder` (if given) gets
// whether a placeholder stands there.
bool IsAnotherFolderAt(HybridModule& hybrid, CMergeBase* item, const std::u16string& local,
                       const FolderPlaceholder& there, std::optional<bool>* aboveIsPlaceholder = nullptr);
}  // namespace syncmgr
