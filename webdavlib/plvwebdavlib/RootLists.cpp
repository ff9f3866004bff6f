// Root and group lists over the controller.
#include "RootLists.h"

#include "CWebDAVController.h"
#include "FileOperations.h"
#include "HandlerImps.h"
#include "LegacyParams.h"
#include "LegacyRecords.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "RequestConvert.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/wcase.h"

namespace {

// Fetches the shared, company and group root lists through a controller and converts the server's
// records into the root records callers keep. Each fetch sends its request, takes the outcome from
// HvoErrorToWin32 directly afterwards and fills the caller's vector only on success. The group
// fetch does more: it reads group ids from the sync configuration, finds those the first answer
// lacks, requests them by id and appends them before one common conversion.
uint32_t DriveKind(const std::u16string& type) {
  static const struct {
    const char16_t* text;
    uint32_t kind;
  } rows[] = {{u"M", 0}, {u"O", 1}, {u"G", 2}, {u"D", 3}, {u"E", 4}, {u"MESSAGE", 5}};
  // Case is ignored. A text outside the table falls through to 0, the same value "M" gives.
  for (const auto& r : rows)
    if (plat::EqualsNoCase(type, r.text)) return r.kind;
  return 0;
}

uint32_t GroupNumber(const std::u16string& id) {
  // The id must be "@" and at most seven more characters, so the number fits 32 bits: "@1234567"
  // gives 1234567, while "1234567" without the "@" gives 0.
  if (id.empty() || id.size() > 8 || id[0] != u'@') return 0;
  return static_cast<uint32_t>(WStrToInt32Or0(id.substr(1)));
}

}  // namespace

void GroupDriveToRootInfo(stGROUP_ROOT_INFO& out, const stGROUP_DRIVE_INFO& d) {
  // Starts from defaults so that a reused record keeps nothing old; spareText, for one, is not set
  // below.
  out = stGROUP_ROOT_INFO{};
  out.groupNo = GroupNumber(d.id);
  out.entryKind = static_cast<uint32_t>(d.marker3);
  out.listKind = static_cast<uint32_t>(d.marker1);
  out.role = static_cast<uint32_t>(ParseRoleCode(d.role));
  out.createTime = LocalToUtcFileTime(d.createdTime);
  out.shareNo = static_cast<uint64_t>(d.shareNo);
  out.spareNo = static_cast<uint64_t>(d.marker2);
  out.resourceNo = static_cast<uint64_t>(d.resourceNo);
  out.iconType = static_cast<uint32_t>(ParseIconTypeCode(d.iconType));
  out.domainId = static_cast<uint32_t>(d.domainId);
  out.resourceLocation = static_cast<uint32_t>(d.resourceLocation);
  out.domainType = static_cast<uint32_t>(ParseDomainTypeCode(d.domainType));
  out.name = d.name;
  out.driveId = d.id;
  out.rootFileId = d.resourceKey;
  out.deptCode = d.departmentCode;
  out.writable = static_cast<uint32_t>(IsWritableOwnership(d.ownership));
  out.resourceType = d.resourceType;
  // Case is ignored here, unlike for shared roots: "Cloud" gives 1 in this record but 0 in
  // SharedItemToRootInfo.
  out.isCloudStorage = plat::ToLower(d.storage) == u"cloud" ? 1 : 0;
  out.driveKind = DriveKind(d.folderKind);
}

void GroupDrivesToRootInfos(const std::vector<stGROUP_DRIVE_INFO>& drives, std::vector<stGROUP_ROOT_INFO>& out) {
  // Appends to whatever the vector holds; callers that want a fresh list clear it first.
  out.reserve(out.size() + drives.size());
  for (const auto& d : drives) {
    stGROUP_ROOT_INFO info;
    GroupDriveToRootInfo(info, d);
    out.push_back(std::move(info));
  }
}

void SharedItemToRootInfo(SharingOwnerFolderInfo& out, const stSERVER_FOLDER_ITEM& e) {
  out = SharingOwnerFolderInfo{};
  out.resourceNo = e.resourceNo;
  out.subFolderCount = e.subFolderCount;
  out.shareNo = e.shareNo;
  out.ownerIdx = e.ownerIdx;
  out.ownerIdc = e.ownerIdc;
  out.totalSpace = e.totalSpace;
  out.freeSpace = e.totalSpace - e.usedSpace;
  // An ownership of 0 is stored as 1; other values pass unchanged.
  out.rights = e.ownership == 0 ? 1 : e.ownership;
  out.modifyTime = LocalToUtcFileTime(e.modifyTime);
  out.inviteTime = LocalToUtcFileTime(e.inviteTime);
  out.ownerId = e.ownerId;
  out.name = e.name;
  out.ownerNickname = e.ownerNickname;
  out.resourceLocation = e.resourceLocation;
  out.isCloudStorage = e.storage == u"cloud" ? 1 : 0;  // case matters here
  out.resourceKey = e.resourceKey;
  out.resourceType = e.resourceType;
  out.word19 = e.word1;
  out.word20 = e.word3;
  out.word21 = e.word2;
}

void FindUnlistedSyncGroupIds(const std::vector<std::u16string>& syncIds, const std::vector<stGROUP_DRIVE_INFO>& drives,
                              std::vector<std::string>& unlisted) {
  // Ids are compared exactly, case included. An id that occurs twice in syncIds and is not listed
  // is appended twice.
  for (const auto& id : syncIds) {
    bool listed = false;
    for (const auto& d : drives)
      if (d.id == id) {
        listed = true;
        break;
      }
    if (!listed) unlisted.push_back(WideToUtf8(id));
  }
}

int32_t CmGetSharedRootList(CWebDAVController* controller, void*, std::vector<SharingOwnerFolderInfo>& roots) {
  PerformanceScope scope(u"CmGetSharedRootList");
  // Cleared before the request, so the early return on an error leaves the caller an empty list
  // and not the previous one.
  roots.clear();
  stSHARED_FOLDER_LIST_PARAM p;
  p.startNum = 0;
  p.pagingRow = kSharedRootPage;
  p.sort = u"name";
  p.order = u"asc";
  stSERVER_FOLDER_LIST_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestShareTakerGetFolderList(&p, &answer, &error, kRootListTimeoutMs);
  // The outcome is read from the controller, not from the error record, so no other request may
  // run on this controller in between.
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  roots.clear();
  roots.reserve(answer.list.size());
  for (const auto& e : answer.list) {
    SharingOwnerFolderInfo info;
    SharedItemToRootInfo(info, e);
    roots.push_back(std::move(info));
  }
  WriteOperationLog(LogLevelInfo, u"Succeed");
  return 0;
}

int32_t CmGetCompanyList(CWebDAVController* controller, int32_t kind, std::vector<stGROUP_ROOT_INFO>& roots) {
  PerformanceScope scope(u"CmGetCompanyList");
  roots.clear();
  stCOLLABO_DRIVE_LIST_PARAM p;
  // The caller's kind goes to the server unchanged; the root caches pass 1.
  p.word = kind;
  stGROUP_DRIVE_LIST_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestCompanyGetList(&p, &answer, &error, kRootListTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  roots.clear();
  GroupDrivesToRootInfos(answer.drives, roots);
  WriteOperationLog(LogLevelInfo, u"Succeed");
  return 0;
}

int32_t GetOlbrixList(CWebDAVController* controller, int32_t kind, std::vector<stGROUP_ROOT_INFO>& roots) {
  PerformanceScope scope(u"CmGetOlbrixList");
  roots.clear();
  stCOLLABO_DRIVE_LIST_PARAM p;
  p.word = kind;
  stGROUP_DRIVE_LIST_RESULT listed;
  stWEBDAV_ERROR_INFO error;
  controller->RequestOlbrixGetList(&p, &listed, &error, kRootListTimeoutMs);
  int32_t result = controller->HvoErrorToWin32();
  if (result != 0) {
    WriteOperationLog(LogLevelWarning, u"GetOlbrixList: request show group ids fails");
    return result;
  }
  std::vector<std::u16string> syncIds;
  // Finding no configured group is a success and merely skips the second request. Only a
  // configuration that cannot be read ends here, since hidden drives could then not be told from
  // absent ones.
  if (!GetSyncGroupIds(syncIds)) {
    WriteOperationLog(LogLevelWarning, u"GetOlbrixList: get sync group ids fails");
    return kSyncGroupIdsUnreadable;
  }
  std::vector<std::string> unlisted;
  FindUnlistedSyncGroupIds(syncIds, listed.drives, unlisted);
  // With "@12" and "@34" configured and only "@12" in the first answer, unlisted holds "@34" and
  // the second request names just that id.
  if (!unlisted.empty()) {
    std::string line = "need continue sync message folders:";
    for (const auto& id : unlisted) line += id + ";";
    WriteOperationLog(LogLevelInfo, Utf8ToWide(line));
    stCOLLABO_DRIVE_LIST_PARAM hiddenParam;
    hiddenParam.word = kind;
    hiddenParam.driveIds = unlisted;
    stGROUP_DRIVE_LIST_RESULT hidden;
    stWEBDAV_ERROR_INFO hiddenError;
    controller->RequestOlbrixGetList(&hiddenParam, &hidden, &hiddenError, kRootListTimeoutMs);
    result = controller->HvoErrorToWin32();
    if (result != 0) {
      // Without the hidden drives the engine would drop their folders: the
      // caller gets the error and no list, as when the first request fails.
      WriteOperationLog(LogLevelWarning, u"GetOlbrixList:judge hidden group request fails");
      return result;
    }
    if (!hidden.drives.empty()) {
      std::u16string confirm = u"confirm need continue sync message folders:";
      for (auto& d : hidden.drives) {
        // The id is copied into the log line before the record is moved, because the move may
        // empty it.
        confirm += d.id + u";";
        listed.drives.push_back(std::move(d));
      }
      WriteOperationLog(LogLevelInfo, confirm);
    }
  }
  roots.clear();
  // Converts the merged list in one pass, so the drives of the first answer come first and the
  // added ones follow.
  GroupDrivesToRootInfos(listed.drives, roots);
  WriteOperationLog(LogLevelInfo, u"Succeed");
  return 0;
}

bool GetSyncGroupIds(std::vector<std::u16string>& ids) {
  // The process's open database (re-pointing it to another account's would
  // change it for every facade of the process).
  CSyncLogInfo database;
  OpenAccountDatabaseUnlessOpen(database);
  if (!database.IsOpen()) {
    WriteOperationLog(LogLevelWarning, u"GetSyncGroupIds open db fails");
    return false;
  }
  std::vector<stSYNC_SETTING_FILTER> config;
  if (database.GetSyncLocalConfigList(config) != 0) {
    WriteOperationLog(LogLevelWarning, u"GetSyncGroupIds get sync config list fails");
    return false;
  }
  static constexpr std::u16string_view kGroupRoot = u"/. Group_Root";
  for (const auto& entry : config) {
    const std::u16string serverPath = entry.server_path;
    WriteOperationLog(LogLevelInfo, u"GetSyncGroupId:" + serverPath);
    // The prefix has 13 characters and its case matters. A path equal to the prefix passes this
    // test and is dropped by the empty check below, as it names no group.
    if (serverPath.size() <= 12 || serverPath.compare(0, kGroupRoot.size(), kGroupRoot) != 0) continue;
    std::u16string rest = serverPath.substr(kGroupRoot.size());
    if (rest.empty()) continue;
    rest.erase(0, 1);  // the separator
    const size_t slash = rest.find(u'/');
    // Cut to the group's own folder before the "@" is sought, so that an "@" in a subfolder's name
    // cannot be taken for the id.
    if (slash != std::u16string::npos) rest.resize(slash);
    const size_t at = rest.rfind(u'@');
    if (rest.empty() || at == std::u16string::npos) continue;
    // "/. Group_Root/Team@A@12/docs" leaves "Team@A@12", whose last "@" is at 6, so "@12" is
    // added. The "@" stays because drive ids are compared with it. Two configured folders of one
    // group add the same id twice.
    ids.push_back(rest.substr(at));
  }
  return true;
}
