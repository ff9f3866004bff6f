// The server item records, their operations and the two conversions from
// REST answers.
#include "ServerItems.h"

#include <limits>
#include <utility>

#include "RequestConvert.h"

namespace {

// White space as the C library's wide test sees it: the ASCII controls 9-13,
// the blank and the Unicode space separators.
bool IsWideSpace(char16_t c) {
  if (c == u' ' || (c >= 0x09 && c <= 0x0D)) return true;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u16string TrimLeadingSpace(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && IsWideSpace(text[i])) ++i;
  // A text of nothing but white space gives an empty string, since substr accepts a start equal to
  // the size.
  return text.substr(i);
}

// Reads a decimal number by the C library's rules; false when there is none
// or it lies outside [lo, hi].
bool ReadDecimal(const std::u16string& text, int64_t lo, int64_t hi, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && IsWideSpace(text[i])) ++i;
  bool negative = false;
  // Either sign is stepped over, but only "-" sets the flag. A sign with no digit after it fails
  // the next test.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
  // Accumulate as a negative number: its range holds the largest magnitude.
  int64_t value = 0;
  const int64_t floor = std::numeric_limits<int64_t>::min();
  // Stops at the first character that is not a digit and ignores the rest: "12ab" reads as 12.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i] - u'0';
    // Tests before multiplying, as signed overflow is undefined. After the digits
    // 922337203685477580 an 8 is accepted and reaches the minimum exactly, while a 9 is refused.
    if (value < (floor + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (value == floor) return false;
    value = -value;
  }
  // A value out of range is refused, not clamped, and out stays untouched.
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

}  // namespace

FILETIME_VALUE LocalToUtcFileTime(FILETIME_VALUE local) {
  FILETIME_VALUE utc = 0;
  // Zero stays zero instead of being shifted by the time-zone offset, and a failed conversion
  // gives zero as well.
  if (local == 0 || !plat::LocalFileTimeToFileTime(local, &utc)) return 0;
  return utc;
}

int64_t WStrToInt64Or0(const std::u16string& text) {
  int64_t v = 0;
  // A result of 0 can mean the number 0, no number at all or one out of range; callers cannot tell
  // these apart.
  return ReadDecimal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v) ? v : 0;
}

int32_t WStrToInt32Or0(const std::u16string& text) {
  int64_t v = 0;
  // Parsed in 64 bits and then held to the 32-bit range, so the cast loses nothing: "2147483647"
  // is kept, "2147483648" gives 0.
  return ReadDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)
             ? static_cast<int32_t>(v)
             : 0;
}

// ---- record operations -----------------------------------------------------------------------

void InitServerFileItem(stSERVER_FILE_ITEM& item) { item = stSERVER_FILE_ITEM{}; }

void CopyServerFileItem(stSERVER_FILE_ITEM& dst, const stSERVER_FILE_ITEM& src) { dst = src; }

void MoveAssignServerFileItem(stSERVER_FILE_ITEM& dst, stSERVER_FILE_ITEM& src) {
  // Without this test a self-move would go on to clear the strings of the very item it should
  // keep.
  if (&dst == &src) return;
  dst = std::move(src);
  // A moved string is left valid but unspecified: make the source's empty.
  for (std::u16string* s : {&src.resourceType, &src.path, &src.resourceKey, &src.parentKey, &src.updateUser,
                            &src.ownerId, &src.spareText, &src.errorText, &src.linkType, &src.shareOwnerId,
                            &src.text35, &src.lockUser})
    s->clear();
}

void FreeServerFileItem(stSERVER_FILE_ITEM& item) {
  // Swapping with a temporary releases the buffer, which clear() need not do. The numbers stay,
  // and the item can be filled again. A string field added to the record belongs in this list and
  // in the one above.
  for (std::u16string* s : {&item.resourceType, &item.path, &item.resourceKey, &item.parentKey, &item.updateUser,
                            &item.ownerId, &item.spareText, &item.errorText, &item.linkType, &item.shareOwnerId,
                            &item.text35, &item.lockUser})
    std::u16string().swap(*s);
}

void CopyServerFolderItem(stSERVER_FOLDER_ITEM& dst, const stSERVER_FOLDER_ITEM& src) { dst = src; }

stSERVER_FOLDER_ITEM* CopyServerFolderItemRange(stSERVER_FOLDER_ITEM* first, stSERVER_FOLDER_ITEM* last,
                                                stSERVER_FOLDER_ITEM* dst) {
  for (; first != last; ++first, ++dst) {
    // Moves the items, despite the name, into raw storage: placement new destroys nothing already
    // at dst. The source items stay alive and still have to be destroyed by their owner.
    new (dst) stSERVER_FOLDER_ITEM(std::move(*first));
    first->resourceKey.clear();
    first->resourceType.clear();
    first->storage.clear();
  }
  return dst;
}

void FreeSharedRootInfo(SharingOwnerFolderInfo& info) {
  for (std::u16string* s : {&info.ownerId, &info.name, &info.ownerNickname, &info.resourceKey, &info.resourceType})
    std::u16string().swap(*s);
}

void DestroyGroupRootInfos(stGROUP_ROOT_INFO* first, stGROUP_ROOT_INFO* last) {
  // Only the strings' memory is released; no destructor runs, so the records remain live objects.
  // An empty range does nothing.
  for (; first != last; ++first)
    for (std::u16string* s : {&first->name, &first->spareText, &first->driveId, &first->rootFileId,
                              &first->deptCode, &first->resourceType})
      std::u16string().swap(*s);
}

// ---- conversions -------------------------------------------------------------------------------

void ResourceItemToFileItems(const stRESOURCE_LIST_RESULT& answer, std::list<stSERVER_FILE_ITEM>& list) {
  // Location and root kind belong to the whole answer, so they are worked out once and given to
  // each item.
  const uint32_t location = static_cast<uint32_t>(WStrToInt32Or0(answer.resourceLocation));
  const uint32_t rootKind = static_cast<uint32_t>(ParseShareKind(answer.ownerType));
  // Items are appended; what the caller's list already holds stays in front.
  for (const stRESOURCE_ENTRY& e : answer.entries) {
    stSERVER_FILE_ITEM item;
    item.uploadState = e.isUploaded ? 1 : 0;
    item.isUploaded = e.isUploaded ? 1 : 0;
    // The permission id decides where rights and share number come from: without one, rights are 7
    // and the entry's own shareNo is used; with one, both come from the permission. An id that is
    // not a number leaves permissionNo at 0.
    const bool permission = !e.permissionId.empty();
    if (!permission) {
      item.rights = 7;
      item.shareNo = static_cast<uint64_t>(e.shareNo);
    } else {
      item.shareNo = static_cast<uint64_t>(e.permissionFolderNo);
      item.rights = static_cast<uint32_t>(ParsePermissionLetter(e.ownership));
      item.permissionNo = WStrToInt64Or0(e.permissionId);
    }
    const bool linked = !e.linkShares.empty();
    if (linked) {
      // Only the first link share is reported, however many the entry has.
      item.linkShareNo = static_cast<uint64_t>(e.linkShares.front().shareNo);
      item.linkType = e.linkShares.front().linkType;
    }
    item.isFolder = e.resourceType == u"folder" ? 1 : 0;
    if (item.isFolder) {
      // A linked folder that is its own permission folder gets 8 | 4 = 12. Being a share root as
      // well changes nothing, because the same bit is set again.
      int32_t bits = linked ? 8 : 0;
      if (permission && e.permissionFolderNo == e.resourceNo) bits |= 4;
      if (e.isShareRoot) bits |= 4;
      item.folderShareBits = bits;
    }
    // A type that is neither "file" nor "folder" gets neither set of bits. A linked and locked
    // file gets 0x100000 | 0x200000 = 0x300000 plus its virus bits.
    if (e.resourceType == u"file") {
      // The list answer carries no copyright letter: "N" adds nothing.
      item.fileStateBits = (linked ? 0x100000 : 0) | (e.isLocked ? 0x200000 : 0) | ParseVirusState(e.virus);
    }
    item.createTime = LocalToUtcFileTime(e.createTime);
    item.accessTime = LocalToUtcFileTime(e.accessTime);
    item.modifyTime = LocalToUtcFileTime(e.updateTime);
    item.size = static_cast<uint64_t>(e.size);
    item.resourceNo = static_cast<uint64_t>(e.resourceNo);
    item.childFolderCount = static_cast<uint32_t>(e.childFolderCount);
    item.resourceType = e.resourceType;
    item.path = TrimLeadingSpace(e.resourcePath);
    item.resourceKey = e.resourceKey;
    item.updateUser = e.updateUser;
    item.resourceLocation = location;
    item.parentKey = answer.folderResourceKey;
    item.rootKind = rootKind;
    list.push_back(std::move(item));  // std::list raises its length error past max_size
  }
}

void PropertyToFileItem(stSERVER_FILE_ITEM& item, const stSERVER_RESOURCE_INFO& r) {
  item = stSERVER_FILE_ITEM{};
  // The password lock wins: a locked item gives 2 even when it is uploaded. The plain upload flag
  // is kept apart in isUploaded.
  item.uploadState = r.isPasswordLocked ? 2 : r.isUploaded ? 1 : 0;
  // Both shares may be null, independently of each other, so each use below is guarded. The
  // pointers are borrowed from r.
  const _MEMBER_SHARE_INFO* member = r.memberShare.get();
  const _LINK_SHARE_INFO* link = r.linkShare.get();
  if (member) {
    item.shareNo = static_cast<uint64_t>(member->shareNo);
    item.rights = static_cast<uint32_t>(ParsePermissionLetter(member->ownership));
    item.ownerId = member->ownerId;
    item.shareOwnerId = member->ownerId;
    item.permissionNo = member->permissionId;
  } else {
    item.rights = 7;
    // The link's number stands in only when there is no member share. With both present, shareNo
    // is the member's and linkShareNo the link's.
    if (link) item.shareNo = static_cast<uint64_t>(link->shareNo);
  }
  if (link) {
    item.linkShareNo = static_cast<uint64_t>(link->shareNo);
    // A security link is reported as "S", whatever its own link type says.
    item.linkType = link->isSecurity ? u"S" : link->linkType;
  }
  item.isFolder = r.resourceType == u"folder" ? 1 : 0;
  if (item.isFolder) {
    item.folderShareBits = ParseLinkTypeLetter(r.shareMark);
  } else {
    // Every type other than "folder" is handled as a file here, while the list conversion tests
    // for "file" explicitly.
    item.fileStateBits = ParseSharedFlag(r.copyright) | ParseVirusState(r.virus) | (r.isLocked ? 0x200000 : 0) |
                         (r.isUrlLink ? 0x100000 : 0);
  }
  item.createTime = LocalToUtcFileTime(r.createTime);
  item.accessTime = LocalToUtcFileTime(r.accessTime);
  item.modifyTime = LocalToUtcFileTime(r.updateTime);
  item.size = static_cast<uint64_t>(r.size);
  item.resourceNo = static_cast<uint64_t>(r.resourceNo);
  item.path = TrimLeadingSpace(r.path);
  item.resourceType = r.resourceType;
  item.resourceKey = r.resourceKey;
  item.parentKey = r.parentKey;
  item.resourceLocation = static_cast<uint32_t>(r.number);
  // Keeps the low 32 bits only: 0x100000002 gives 2.
  item.childFolderCount = static_cast<uint32_t>(r.totalFolderCount & 0xFFFFFFFFu);
  item.updateUser = r.updateUser;
  item.isUploaded = r.isUploaded ? 1 : 0;
  // The group folder type exists only with a member share; otherwise an empty text is passed.
  item.rootKind = static_cast<uint32_t>(ParseRootKind(r.folderType, member ? member->groupFolderType : u""));
}

void PropertyToFileItem(stSERVER_FILE_ITEM& item, stSERVER_RESOURCE_INFO&& r) {
  // Takes the four strings out first, so the copying overload does not duplicate their text. They
  // can be put into the item only after that call, because it resets the whole item.
  std::u16string path = std::move(r.path), key = std::move(r.resourceKey), parent = std::move(r.parentKey),
                 user = std::move(r.updateUser);
  // The cast picks the copying overload by name; the remaining fields are still copied from r.
  PropertyToFileItem(item, static_cast<const stSERVER_RESOURCE_INFO&>(r));
  size_t lead = 0;
  while (lead < path.size() && IsWideSpace(path[lead])) ++lead;
  // Trims in place, with the same rule as TrimLeadingSpace but without building a second string.
  path.erase(0, lead);
  item.path = std::move(path);
  item.resourceKey = std::move(key);
  item.parentKey = std::move(parent);
  item.updateUser = std::move(user);
}
