/*
 * Turns the state words of an item's record into file attributes and into the icon-and-text
 * properties the storage provider shows. SetItemState tidies the path and sends it down the file
 * or the folder road. A file gets its attributes first and its properties after; if it ends up
 * read-only, the property set goes to the item-state thread, which works on it while it is briefly
 * writable. The status texts are shared by all threads under one lock and copied when a list is
 * built, so a text changed later reaches only later lists.
 */
#include "ItemState.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "HybridProviders.h"
#include "PathUtil.h"
#include "SyncRootRegistration.h"
#include "VeskLogger.h"
#include "plat/file.h"
#include "plat/kobj.h"

namespace storage = plat::storage;

namespace hybrid {

namespace {

constexpr int kIconLink = -101;
constexpr int kIconLock = -102;
constexpr int kIconProhibited = -103;
constexpr size_t kMaxRequestPath = 1023;

std::mutex g_textLock;
std::array<std::u16string, 4> g_texts;

// `at` is a byte offset, and the caller must have four bytes there. The copy avoids any demand on
// the record's alignment.
uint32_t Word(const uint8_t* record, uint32_t at) {
  uint32_t v = 0;
  std::memcpy(&v, record + at, sizeof v);
  return v;
}

// Module path, comma, number: -102 gives "<module>,-102".
std::u16string Icon(const std::u16string& module, int number) {
  char n[16];
  std::snprintf(n, sizeof n, ",%d", number);
  std::u16string s = module;
  for (const char* c = n; *c; ++c) s += static_cast<char16_t>(*c);
  return s;
}

storage::ItemProperty Property(int32_t id, int32_t textKind, const std::u16string& module, int icon) {
  return {id, ItemStatusText(textKind), Icon(module, icon)};
}

// Property ids and text kinds are separate numberings: malware is id 3 with text 4, blocked is id
// 4 with text 3.
std::vector<storage::ItemProperty> PropertiesFor(uint32_t word, bool queued, const std::u16string& module) {
  std::vector<storage::ItemProperty> list;
  if (word & state_bit::kLocked) list.push_back(Property(1, 1, module, kIconLock));
  if (word & state_bit::kSharedLink) list.push_back(Property(2, 2, module, kIconLink));
  if (word & state_bit::kMalware) list.push_back(Property(3, 4, module, kIconProhibited));
  // With both malware and blocked set, an unqueued list holds only property 3, a queued one holds
  // 3 and 4.
  if ((word & state_bit::kBlocked) && (queued || !(word & state_bit::kMalware)))
    list.push_back(Property(4, 3, module, kIconProhibited));
  return list;
}

// Parent (the part before the last "\", "\" when that is empty) and name.
void Split(const std::u16string& path, std::u16string* parent, std::u16string* name) {
  size_t at = path.rfind(u'\\');
  if (at == std::u16string::npos) {
    *parent = u"\\";
    *name = path;
    return;
  }
  *parent = at == 0 ? std::u16string(u"\\") : path.substr(0, at);
  *name = path.substr(at + 1);
}

// The item as the storage provider sees it; none when the parent is
// missing, hidden or system, or the item is gone.
std::optional<std::u16string> FindItem(const std::u16string& path) {
  std::u16string parent, name;
  Split(path, &parent, &name);
  uint32_t pa = plat::GetFileAttributes(ToShortPathName(parent));
  if (pa == plat::kInvalidFileAttributes || (pa & (plat::fattr::kHidden | plat::fattr::kSystem))) return std::nullopt;
  auto folder = storage::GetFolderFromPath(parent);
  if (!folder) return std::nullopt;
  return storage::TryGetItem(*folder, name);
}

bool SetAttributes(const std::u16string& path, uint32_t a) { return plat::SetFileAttributes(ToShortPathName(path), a); }
uint32_t Attributes(const std::u16string& path) { return plat::GetFileAttributes(ToShortPathName(path)); }

// On the item-state thread: the set of a read-only file made writable for
// it. The file is read-only again once the set completed (or after 5 s),
// in every outcome.
void ModifyStatusIcon(const std::u16string& path, uint32_t word) {
  // Nothing thrown here may skip the lines after the catch, or the file would stay writable.
  try {
    std::u16string module = GetProviderModulePath();
    auto list = PropertiesFor(word, true, module);
    if (auto item = FindItem(path)) {
      storage::SetOperation op = storage::SetItemPropertiesAsync(*item, std::move(list));
      op.Wait(kReadOnlySetWaitMs);
    }
  } catch (...) {
    CVeskLogger::GetInstance().SendError(u"Unexpected error occured in CSetItemState::_ModifyStatusIcon", false);
  }
  // Read anew, so that attribute changes made during the set are kept and only the read-only bit
  // is added.
  uint32_t a = Attributes(path);
  if (a != plat::kInvalidFileAttributes) SetAttributes(path, a | plat::fattr::kReadOnly);
}

void QueueReadOnlyItemState(const std::u16string& path, const uint8_t* record, uint32_t attributes) {
  ItemStateApcThread& thread = GetItemStateApcThread();
  // Checked before the bit is cleared: without the thread nobody would put it back.
  if (!thread.started) return;
  // A path that does not fit the request is not processed: it stays read-only.
  if (path.size() > kMaxRequestPath) return;
  SetAttributes(path, attributes & ~plat::fattr::kReadOnly);
  // Taken out now because the call runs later, when the caller's record may be gone; the path is
  // captured by copy for the same reason.
  const uint32_t word = Word(record, kStateWordAt);
  bool queued = false;
  try {
    queued = plat::QueueThreadCall(thread.threadId, [path, word] { ModifyStatusIcon(path, word); });
  } catch (...) {
    CVeskLogger::GetInstance().SendError(u"", false);
  }
  // Reached with `queued` false after a refusal or an exception alike; the earlier attributes go
  // back with read-only set.
  if (!queued) SetAttributes(path, attributes | plat::fattr::kReadOnly);
}

}  // namespace

// A null text or a kind outside 1 to 4 leaves the stored texts as they were.
void SetItemStateValue(const char16_t* text, int32_t kind) {
  if (!text || kind < 1 || kind > 4) return;
  std::lock_guard<std::mutex> lock(g_textLock);
  g_texts[static_cast<size_t>(kind - 1)] = text;
}

std::u16string ItemStatusText(int32_t kind) {
  if (kind < 1 || kind > 4) return {};
  std::lock_guard<std::mutex> lock(g_textLock);
  return g_texts[static_cast<size_t>(kind - 1)];
}

// An empty module path is not refused here, unlike in the Apply functions; the icons are then just
// ",-102" and the like.
std::vector<storage::ItemProperty> FileProperties(uint32_t stateWord, bool queued) {
  return PropertiesFor(stateWord, queued, GetProviderModulePath());
}

bool SetItemState(const char16_t* path, const char16_t* serverPath, const void* record, bool isFile,
                  int32_t blocked) {
  (void)serverPath;  // the server path and the blocked flag take no part
  (void)blocked;
  if (!path || !record) return false;
  std::u16string p(path);
  // Each pass drops one backslash and searches from the start again, so a run of three takes two
  // passes to become one.
  for (size_t at; (at = p.find(u"\\\\")) != std::u16string::npos;) p.erase(at, 1);
  p = ToShortPathName(p);
  auto* rec = static_cast<const uint8_t*>(record);
  try {
    if (isFile)
      ApplyFileItemState(p, rec);
    else
      ApplyFolderItemState(p, rec);
  } catch (...) {
  }
  return false;
}

void ApplyFileItemState(const std::u16string& path, const uint8_t* record) {
  const std::u16string module = GetProviderModulePath();
  // Without a module path there are no icons, and the attributes are left alone too.
  if (module.empty()) return;
  const uint32_t word = Word(record, kStateWordAt);
  const bool readOnlyWanted = Word(record, kReadOnlyWordAt) == 1;
  // Used only if the file is not read-only at the end; the queued road builds its own list from
  // the word.
  auto list = PropertiesFor(word, false, module);

  uint32_t a = Attributes(path);
  if (a != plat::kInvalidFileAttributes) {
    // A locked file follows the record's read-only wish both ways, while an unlocked one can only
    // lose the bit. `a` carries each change into the next write, which would otherwise undo it.
    if (word & state_bit::kLocked) {
      if (readOnlyWanted && !(a & plat::fattr::kReadOnly)) SetAttributes(path, a |= plat::fattr::kReadOnly);
      if (!readOnlyWanted && (a & plat::fattr::kReadOnly)) SetAttributes(path, a &= ~plat::fattr::kReadOnly);
      if (!(a & kLockedMarker)) SetAttributes(path, a |= kLockedMarker);
    } else {
      if (!readOnlyWanted && (a & plat::fattr::kReadOnly)) SetAttributes(path, a &= ~plat::fattr::kReadOnly);
      if (a & kLockedMarker) SetAttributes(path, a &= ~kLockedMarker);
    }
    // The writes above may have failed, so the blocked marker is decided on what the file really
    // has.
    a = Attributes(path);
    const bool blockedShown = (word & state_bit::kBlocked) && !(word & state_bit::kMalware);
    if (a != plat::kInvalidFileAttributes) {
      if (blockedShown && !(a & kBlockedMarker)) SetAttributes(path, a | kBlockedMarker);
      if (!blockedShown && (a & kBlockedMarker)) SetAttributes(path, a & ~kBlockedMarker);
    }
  }

  auto item = FindItem(path);
  if (!item) return;
  // The marker writes did not update `a`, and the queued road restores the file from this value.
  a = Attributes(path);
  if (a != plat::kInvalidFileAttributes && (a & plat::fattr::kReadOnly)) {
    QueueReadOnlyItemState(path, record, a);
    return;
  }
  storage::SetItemPropertiesAsync(*item, std::move(list));  // not waited for
}

// Folders get no attribute changes. With the link bit clear, the empty list is still handed over.
void ApplyFolderItemState(const std::u16string& path, const uint8_t* record) {
  const std::u16string module = GetProviderModulePath();
  if (module.empty()) return;
  std::vector<storage::ItemProperty> list;
  if (Word(record, kFolderWordAt) & state_bit::kFolderSharedLink) list.push_back(Property(5, 2, module, kIconLink));
  auto item = FindItem(path);
  if (!item) return;
  storage::SetItemPropertiesAsync(*item, std::move(list));
}

}  // namespace hybrid
