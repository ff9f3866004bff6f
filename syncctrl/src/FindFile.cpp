// The find-file iterators: the local kind over the platform's find, the
// server kind over the owner's listing cache, and the free functions.
#include "FindFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "HybridModule.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "plat/errors.h"
#include "plat/wcase.h"

namespace {

// Gives callers a find-first, find-next, close sequence over either local files or cached server
// listings. The free functions create an iterator, use its address as the handle, and copy its
// error into the platform's last error. A successful first find must be ended with HVOFindClose,
// which deletes the iterator; a failed one cleans up after itself. The server iterator walks a
// listing owned by the cache, so it keeps a hold on that cache from a successful GetList until it
// is closed or destroyed.
constexpr int32_t kMonitor = 15;
constexpr int32_t kWarning = 4;
constexpr int32_t kErrFileNotFound = 2;
constexpr int32_t kErrPathNotFound = 3;
constexpr int32_t kErrNoMoreFiles = 18;

// The folder of a search path: trailing separators removed, the text
// before the last backslash, "\" when nothing is left.
std::u16string ParentFolderText(std::u16string_view path) {
  std::u16string trimmed(path);
  while (trimmed.size() > 1 && (trimmed.back() == u'\\' || trimmed.back() == u'/')) trimmed.pop_back();
  size_t cut = trimmed.rfind(u'\\');
  // Only a backslash separates folders here. "\Docs\*.*" gives "\Docs", while "\Docs" and "Docs"
  // both give "\".
  if (cut == std::u16string::npos || cut == 0) return u"\\";
  return trimmed.substr(0, cut);
}

}  // namespace

SYNC_FIND_DATA::SYNC_FIND_DATA() { Reset(); }

void SYNC_FIND_DATA::Reset() {
  findData = plat::FindData{};
  resourceKey.clear();
  stateBits = 0;
  // The zeroing has to come first, because rights and state start at values other than zero.
  std::memset(&extraInfo, 0, sizeof extraInfo);
  extraInfo.rights = 7;
  extraInfo.state = -1;
  updateUser.clear();
  lockUser.clear();
  errorText.clear();
  listingFailed = 0;
  noAccess = 0;
}

// ---- Local kind -------------------------------------------------------------------------

HVOSyncLocalFindFile::~HVOSyncLocalFindFile() { m_find.Close(); }

HVOFindHandle HVOSyncLocalFindFile::FindFirst(const char16_t* searchPath, SYNC_FIND_DATA& record) {
  if (!searchPath) {
    plat::SetLastError(kErrPathNotFound);
    return kInvalidFindHandle;
  }
  m_strSearchPath = searchPath;
  const std::u16string host = ToShortPathName(m_strSearchPath);
  // If both options are set, the kinds, sizes and times variant wins and the bare-dots option has
  // no effect.
  m_find = m_bKindsSizesAndTimes ? plat::FindHandle::FirstKindsSizesAndTimes(host, &record.findData)
           : m_bBareDots          ? plat::FindHandle::FirstWithBareDots(host, &record.findData)
                                  : plat::FindHandle::First(host, &record.findData);
  return m_find ? static_cast<HVOFindHandle>(this) : kInvalidFindHandle;
}

// Refreshes findData only; the other fields of the record keep what they held before the call.
bool HVOSyncLocalFindFile::FindNext(SYNC_FIND_DATA& record) { return m_find && m_find.Next(&record.findData); }

// Also returns true when nothing is open, so closing after a failed first find or a second time
// does no harm.
bool HVOSyncLocalFindFile::FindClose() {
  if (m_find) m_find.Close();
  return true;
}

// Takes file or folder from record.findData, so the caller must have filled the attributes
// beforehand; without the directory bit the path is treated as a file.
void HVOSyncLocalFindFile::QueryAttributes(const std::u16string& path, SYNC_FIND_DATA& record) {
  bool isFile = (record.findData.attributes & plat::fattr::kDirectory) == 0;
  HybridModule::Instance().GetFileExtraInfoFromPlaceholder(ToShortPathName(path), &record.extraInfo, isFile);
}

// ---- Server kind ------------------------------------------------------------------------

HVOSyncHalvoFindFile::HVOSyncHalvoFindFile(const FIND_FILE_OPTION& option)
    : m_nOwnerKey(option.ownerKey),
      m_pSockMgr(option.socketManager),
      m_strResourceKey(option.resourceKey),
      m_bFullTree(option.fullTree) {}

// Covers an iterator destroyed without FindClose. FindClose resets the pointer, so the hold is
// released once, not twice.
HVOSyncHalvoFindFile::~HVOSyncHalvoFindFile() {
  if (m_pHeldCache) m_pHeldCache->ReleaseHold();
}

HVOFindHandle HVOSyncHalvoFindFile::FindFirst(const char16_t* searchPath, SYNC_FIND_DATA& record) {
  std::lock_guard<std::mutex> g(m_lock);
  std::shared_ptr<CHVOFindCache> cache = HVOGetFindCache(m_nOwnerKey, m_pSockMgr);
  if (!searchPath) {
    m_nLastError = kErrPathNotFound;
    return kInvalidFindHandle;
  }
  std::u16string search(searchPath);
  // Splits the search into folder and pattern. "\Docs\*.*" gives folder "\Docs", skip 6 and
  // pattern "*.*". "\Docs" gives an empty folder, which stands for the top, skip 1 and pattern
  // "Docs". "Docs" without the leading backslash needs skip 0.
  std::u16string folderText = ParentFolderText(search);
  std::u16string folder = folderText == u"\\" ? std::u16string() : folderText;
  size_t skip = folderText == u"\\" ? 1 : folderText.size() + 1;
  if (folderText == u"\\" && (search.empty() || search[0] != u'\\')) skip = 0;
  std::u16string pattern = skip < search.size() ? search.substr(skip) : std::u16string();
  // Drops a closing separator: "\Docs\" leaves the pattern "Docs\", whose only backslash is its
  // last character, and so becomes "Docs".
  if (pattern.size() > 1 && pattern.find(u'\\') == pattern.size() - 1) pattern.pop_back();
  if (pattern.empty()) {
    m_nLastError = kErrFileNotFound;
    return kInvalidFindHandle;
  }
  record.listingFailed = 0;
  int32_t ret = cache->GetList(folder, m_strResourceKey, m_bFullTree, &m_pListing);
  // Set only when GetList succeeds, so each later ReleaseHold answers one successful call. It is
  // set even if the listing turns out null, and the shared pointer keeps the cache alive
  // meanwhile.
  if (ret == 0) m_pHeldCache = cache;
  if (ret != 0) {
    WriteLog(kMonitor, kWarning, u"Failed to build file list. path:" + folder + u",resourceKey:" + m_strResourceKey);
    m_nLastError = ret;
    // Lets the caller tell a listing that could not be built from a folder or name that was not
    // found.
    record.listingFailed = 1;
    return kInvalidFindHandle;
  }
  if (!m_pListing) {
    WriteLog(kMonitor, kWarning, u"Failed to get file list. path:" + folder + u",resourceKey:" + m_strResourceKey);
    m_nLastError = kErrPathNotFound;
    return kInvalidFindHandle;
  }
  // A search for "." describes the folder itself, filling in nothing but its name. Clearing the
  // listing makes the next FindNext report the end.
  if (pattern == u".") {
    record.findData = plat::FindData{};
    size_t cut = folder.rfind(u'\\');
    std::u16string last = cut == std::u16string::npos ? folder : folder.substr(cut + 1);
    if (last.size() > 259) last.resize(259);
    std::copy(last.begin(), last.end(), record.findData.file_name);
    m_pListing = nullptr;
    return static_cast<HVOFindHandle>(this);
  }
  // "*.*" matches every name; any other pattern is the whole name, each
  // character standing for itself, without regard to case.
  m_bMatchAll = pattern == u"*.*";
  m_strPattern = pattern;
  m_nPosition = 0;
  if (NextMatch(record)) return static_cast<HVOFindHandle>(this);
  m_nLastError = kErrFileNotFound;
  return kInvalidFindHandle;
}

// The caller must hold m_lock. The position moves past every entry examined, matching or not, so
// the next call resumes just after the last match.
bool HVOSyncHalvoFindFile::NextMatch(SYNC_FIND_DATA& record) {
  while (m_pListing && m_nPosition < m_pListing->size()) {
    const SERVER_FIND_DATA& r = (*m_pListing)[m_nPosition++];
    if (!m_bMatchAll && !plat::EqualsNoCase(std::u16string_view(r.findData.file_name), m_strPattern)) continue;
    // Starts from a fresh structure because the name is copied without an explicit ending zero;
    // leftovers of a longer earlier name would otherwise show behind a shorter one.
    record.findData = plat::FindData{};
    record.findData.attributes = r.findData.attributes;
    record.findData.creation_time = r.findData.creation_time;
    record.findData.last_access_time = r.findData.last_access_time;
    record.findData.last_write_time = r.findData.last_write_time;
    record.findData.size_high = r.findData.size_high;
    record.findData.size_low = r.findData.size_low;
    std::copy(r.findData.file_name.begin(), r.findData.file_name.end(), record.findData.file_name);
    record.resourceKey = r.resourceKey;
    record.stateBits = r.stateBits;
    const SERVER_FIND_TEXTS& texts = r.Texts();
    FILE_EXTRA_INFO& x = record.extraInfo;
    PutFixedText(x.resourceKey, 259, r.resourceKey);
    PutFixedText(x.linkType, 259, texts.linkType);
    PutFixedText(x.shareOwnerId, 259, texts.shareOwnerId);
    PutFixedText(x.text4, 259, texts.text4);
    PutFixedText(x.text5, 511, texts.text5);
    CopyExtraInfoNumbers(x, r.extraInfo);
    record.updateUser = r.updateUser;
    record.lockUser = texts.lockUser;
    record.errorText = texts.errorText;
    record.listingFailed = r.listingFailed;
    record.noAccess = r.noAccess;
    return true;
  }
  return false;
}

bool HVOSyncHalvoFindFile::FindNext(SYNC_FIND_DATA& record) {
  std::lock_guard<std::mutex> g(m_lock);
  // Three cases end the search alike: no listing, as after "." or a close; all entries used up; or
  // none of the remaining ones matching.
  if (!m_pListing || m_nPosition >= m_pListing->size() || !NextMatch(record)) {
    m_nLastError = kErrNoMoreFiles;
    return false;
  }
  return true;
}

bool HVOSyncHalvoFindFile::FindClose() {
  std::lock_guard<std::mutex> g(m_lock);
  // Ends any selection set by HVOFindFirstFileSelective. The cache is looked up again by owner key
  // here, whereas the hold below is released on the very cache that granted it.
  HVOGetFindCache(m_nOwnerKey, m_pSockMgr)->ClearSelection();
  // Dropped before the hold is released, since it points at a listing that belongs to the cache.
  m_pListing = nullptr;
  if (m_pHeldCache) {
    m_pHeldCache->ReleaseHold();
    m_pHeldCache.reset();
  }
  return true;
}

// ---- Free functions ---------------------------------------------------------------------

namespace {

// Null for a kind other than local and server.
HVOSyncFindFile* MakeIterator(const FIND_FILE_OPTION& option) {
  if (option.kind == kFindServer) return new (std::nothrow) HVOSyncHalvoFindFile(option);
  if (option.kind == kFindLocal) return new (std::nothrow) HVOSyncLocalFindFile(option.bareDots, option.kindsSizesAndTimes);
  return nullptr;
}

bool IsValid(HVOFindHandle handle) { return handle && handle != kInvalidFindHandle; }

}  // namespace

HVOFindHandle HVOFindFirstFile(const char16_t* searchPath, SYNC_FIND_DATA& record, const FIND_FILE_OPTION& option) {
  HVOSyncFindFile* it = MakeIterator(option);
  if (!it) {
    // MakeIterator returns null both for an unknown kind and for a failed allocation; the kind
    // tells which error to report.
    plat::SetLastError(option.kind == kFindLocal || option.kind == kFindServer ? plat::err::kNotEnoughMemory
                                                                               : plat::err::kInvalidParameter);
    return kInvalidFindHandle;
  }
  HVOFindHandle h = it->FindFirst(searchPath, record);
  if (it->LastError()) plat::SetLastError(static_cast<plat::ErrorCode>(it->LastError()));
  if (h == kInvalidFindHandle) {
    // Closing and deleting the iterator may change the last error, so the reason for the failure
    // is saved and put back.
    uint32_t keep = plat::LastError();
    it->FindClose();
    delete it;
    plat::SetLastError(keep);
    return kInvalidFindHandle;
  }
  // The handle is made from the base pointer because HVOFindNextFile and HVOFindClose cast it back
  // to that type; h serves only to show success or failure.
  return static_cast<HVOFindHandle>(it);
}

HVOFindHandle HVOFindFirstFileSelective(const char16_t* searchPath, SYNC_FIND_DATA& record,
                                        const FIND_FILE_OPTION& option, uint64_t selection) {
  // Must come before the find, since FindFirst already fetches the listing. The selection sits in
  // the owner's cache, not in the iterator, and is cleared when the find is closed, also on the
  // failure path.
  if (option.kind == kFindServer) HVOGetFindCache(option.ownerKey, option.socketManager)->SetSelection(selection);
  return HVOFindFirstFile(searchPath, record, option);
}

bool HVOFindNextFile(HVOFindHandle handle, SYNC_FIND_DATA& record) {
  if (!IsValid(handle)) return false;
  auto* it = static_cast<HVOSyncFindFile*>(handle);
  bool ok = it->FindNext(record);
  if (it->LastError()) plat::SetLastError(static_cast<plat::ErrorCode>(it->LastError()));
  return ok;
}

// Deletes the iterator, so the handle must not be used again. The validity check catches null and
// the invalid value, not a handle already closed.
bool HVOFindClose(HVOFindHandle handle) {
  if (!IsValid(handle)) return false;
  auto* it = static_cast<HVOSyncFindFile*>(handle);
  bool ok = it->FindClose();
  delete it;
  return ok;
}

// Uses a temporary iterator without opening a find; the record's directory bit must already be
// right, as QueryAttributes depends on it.
void HVOGetLocalFileAttributes(const std::u16string& path, SYNC_FIND_DATA& record) {
  HVOSyncLocalFindFile it;
  it.QueryAttributes(path, record);
}

// Looks at the first match only. A folder of that name gives false, just as a missing entry or a
// failed listing does.
bool HVOIsFilePresent(const std::u16string& path, const FIND_FILE_OPTION& option) {
  SYNC_FIND_DATA record;
  HVOFindHandle h = HVOFindFirstFile(path.c_str(), record, option);
  if (h == kInvalidFindHandle) return false;
  bool present = (record.findData.attributes & plat::fattr::kDirectory) == 0;
  HVOFindClose(h);
  return present;
}
