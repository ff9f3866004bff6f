// The server API controller against the drive service stand-in: which
// implementation serves each operation, where the error questions go, the
// error contract of the REST chains and the life of a parallel upload's
// stored upload address.
#include "controller_fixture.h"

#include <cstring>
#include <functional>

#include "LegacyRecords.h"

namespace ctltest {
namespace {

using RouteList = std::vector<std::string>;

class ControllerRouting : public ControllerTest {};

// Every record the table's operations read or fill, kept across the rows
// (the parallel and upload rows use what earlier rows received).
struct Records {
  stWEBDAV_ERROR_INFO err;
  stUSER_INFO_RESULT user;
  stKICKOUT_SESSION_PARAM kickoutSession{u"kim", 1, 2};
  stRESULT_HEADER header;
  int32_t spaceKind = 2;
  stDISK_SPACE_RESULT space;
  stFILE_SIZE_PARAM fileSize;
  stFILE_SIZE_RESULT fileSizeResult;
  stCREATE_FOLDER_PARAM createFolder;
  stCREATE_FOLDER_RESULT createFolderResult;
  stMOVE_PARAM del;
  // Shared by four rows: lock, lock info, legacy file info and shared link configuration all ask
  // about the same a.txt key. Changing it for one row changes the other three.
  stLEGACY_KEY_PARAM lockKey;
  stLOCK_INFO_RESULT lockInfo;
  stLOGIN_LIST_RESULT logins;
  stDO_KICKOUT_PARAM kickout{u"", 1};
  stSYNC_UPDATE_LIST_PARAM updates;
  stSYNC_UPDATE_LIST_RESULT updatesResult;
  stSERVER_TIME_RESULT time;
  stPARALLEL_CHECK_PARAM parallelCheck;
  stPARALLEL_CHECK_RESULT parallelCheckResult;
  // Stays empty until the RequestCheckParallelUpload row fills it from the server's answer, as
  // does release below. The rows that use them therefore depend on that row having succeeded.
  stPARALLEL_PART_PARAM part;
  stDO_PARALLEL_RESULT partResult;
  stPARALLEL_RELEASE_PARAM release;
  stSHARED_FOLDER_LIST_PARAM shared{1, 50, u"name", u"asc"};
  stSERVER_FOLDER_LIST_RESULT sharedResult;
  stCOPY_FILE_SHARED_PARAM copy;
  stCOPY_FILE_RESULT copyResult;
  stFILE_LEGACY_INFO_RESULT legacyInfo;
  stGROUP_DRIVE_LIST_RESULT companies;
  stGET_ALL_FOLDER_PARAM allFolders;
  stSERVER_RESOURCE_LIST_RESULT allFoldersResult;
  stGET_ALL_FILE_LIST_PARAM allFiles;
  stSERVER_RESOURCE_LIST_RESULT allFilesResult;
  int32_t domainMarker = 1;
  stLINK_CONFIG_RESULT domainLink;
  stSHARED_LINK_CONFIG_RESULT sharedLink;
  std::u16string groupId = u"@1001";
  stLINK_CONFIG_RESULT groupLink;
  std::string mac = "AA-BB";
  stACL_CHECK_RESULT acl;
  // REST
  stRESOURCE_PARAM property;
  stPROPERTY_RESULT propertyResult;
  stMOVE_PARAM rename;
  stMOVE_PARAM upload;
  // Owns the bytes that upload.partData points to. The parameter record holds a raw pointer, so
  // this string must not be changed or destroyed before the upload row has run.
  std::string uploadData = "abcde";
  stFILE_ACTION_RESULT uploadResult;
  stMOVE_PARAM download;
  stDOWNLOAD_RESULT downloadResult;
  std::string downloaded;
  stRESOURCE_LIST_PARAM list;
  stRESOURCE_LIST_RESULT listResult;
  stCOLLABO_DRIVE_LIST_PARAM drives;
  stGROUP_DRIVE_LIST_RESULT drivesResult;
  stCOLLABO_DRIVE_PARAM driveLink{u"@1001", u""};
  stLINK_CONFIG_RESULT driveLinkResult;
  stACTIVITY_RESOURCE_PARAM activityResource;
  std::string activityResourceResult;
  stACTIVITY_LIST_PARAM activityList;
  std::string activityListResult;
  stFILE_LINK_RESULT link;
  // Carries one parallel upload through four rows: init, part, completion and reset. Each row
  // relies on what the row before it left here.
  ParallelFileInfo info;
  stPARALLEL_INIT_RESULT init;
  std::string partData;
  std::shared_ptr<stPARALLEL_PART_BUFFER> partBuffer = std::make_shared<stPARALLEL_PART_BUFFER>();
};

TEST_F(ControllerRouting, EachOperationReachesTheImplementationThatServesIt) {
  CWebDAVController c;
  Records r;
  // A fresh controller answers for the legacy side.
  EXPECT_EQ(c.GetRouteFlag(), 1);
  int32_t s = 0, h = 0, code = 0;
  c.GetLastErrorCodes(s, h, code);
  EXPECT_EQ(std::vector<int32_t>({s, h, code}), std::vector<int32_t>({-1, 0, 0}));

  r.fileSize = {WKey("kim:/Docs/a.txt"), u""};
  r.createFolder = {3, u"", WKey("kim:/Docs"), u"New Folder"};
  r.del.parentKey = WKey("kim:/Docs");
  r.del.name = u"New Folder";
  r.lockKey = {WKey("kim:/Docs/a.txt"), u""};
  r.updates.resourceKey = WKey("kim:/Docs");
  // Read as Windows file time, in units of 100 ns, the first number is 1 January 1970 and
  // 10,000,000 units make a second. Adding 864,000,000,000 units, one day, asks for changes since
  // 2 January 1970.
  r.updates.baseTime = 116444736000000000ull + 10000000ull * 86400;
  r.updates.pagingRow = 100;
  r.parallelCheck.fileSize = 10;
  r.parallelCheck.concurrency = 1;
  r.parallelCheck.modifiedTime = plat::NowFileTime();
  r.parallelCheck.parentKey = WKey("kim:/Docs");
  r.parallelCheck.writeMode = u"none";
  r.parallelCheck.name = u"lp.bin";
  r.copy = {0, WKey("kim:/Docs/a.txt"), WKey("kim:/Other"), u"copy of a.txt", u""};
  r.allFolders = {WKey("kim:/Docs"), u"", 1, 100};
  r.allFiles = {{WKey("kim:/Docs")}, u"", 1, 100};
  r.property = {WKey("kim:/Docs/a.txt"), u""};
  r.rename.fileId = WKey("kim:/Other/o.txt");
  r.rename.currentPath = u"/Other/o.txt";
  r.rename.fileName = u"renamed.txt";
  r.upload.parentFileId = WKey("kim:/Docs");
  r.upload.folderPath = u"/Docs";
  r.upload.fileName = u"up.txt";
  r.upload.fileSize = 5;
  r.upload.modifiedTime = plat::NowFileTime();
  r.upload.partData = reinterpret_cast<const uint8_t*>(r.uploadData.data());
  r.upload.partLength = 5;
  r.download.fileId = WKey("kim:/Docs/a.txt");
  // The end of the range is inclusive: with the offset left at its default the row receives bytes
  // 0 to 4, the five letters of "hello" checked after the loop.
  r.download.rangeEnd = 4;
  r.list = {WKey("kim:/Docs"), u"", u"", 100};
  r.activityList = {WKey("kim:/Docs"), u"", 10};
  r.activityResource = {"kim", "file", "11", 1};
  r.info.parentKey = Key("kim:/Docs");
  r.info.localPath = u"C:\\Users\\kim\\Docs\\par.bin";
  r.info.fileName = u"par.bin";
  r.info.fileSize = 10;
  // The part size of 4 MiB is far above the 10 bytes of the file, so the upload consists of a
  // single part and the later rows need to send only part number 1.
  r.info.partSize = 4 * 1024 * 1024;
  r.partData = "0123456789";

  // One row of the table. The call is stored as a function and runs only when the loop reaches it,
  // so it sees the records as the earlier rows left them, not as they were when the table was
  // built.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    RouteList served;  // what the stand-in recorded, in order
    uint8_t flag;   // the route flag afterwards
  };
  // The order of the rows matters. The folder must be created before it is deleted, the property
  // read before the activity resource uses its number, the parallel check must come before its
  // part and release, and the REST init before part, completion and reset. A new row belongs after
  // the rows whose results it reads.
  const std::vector<Case> cases = {
      {"RequestUserInfo", [&] { return c.RequestUserInfo(nullptr, &r.user, &r.err, 20000); }, {"cmdUserInfo"}, 1},
      {"RequestProperty", [&] { return c.RequestProperty(&r.property, &r.propertyResult, &r.err, 20000); },
       {"getPropertyRequest"}, 0},
      {"RequestKickoutSession", [&] { return c.RequestKickoutSession(&r.kickoutSession, &r.header, &r.err, 20000); },
       {"cmdKickoutSession"}, 1},
      {"RequestDiskSpace", [&] { return c.RequestDiskSpace(&r.spaceKind, &r.space, &r.err, 20000); },
       {"cmdGetDiskSpace"}, 1},
      {"RequestGetFileSize", [&] { return c.RequestGetFileSize(&r.fileSize, &r.fileSizeResult, &r.err, 20000); },
       {"cmdGetFileSize"}, 1},
      {"RequestCreateFolder",
       [&] { return c.RequestCreateFolder(&r.createFolder, &r.createFolderResult, &r.err, 20000); },
       {"cmdCreateFolder"}, 1},
      {"RequestDelete", [&] { return c.RequestDelete(&r.del, &r.header, &r.err, 20000); }, {"cmdDelete"}, 1},
      {"RequestMove", [&] { return c.RequestMove(&r.rename, nullptr, nullptr, 20000); }, {"renameRequest"}, 0},
      {"RequestUpload", [&] { return c.RequestUpload(&r.upload, &r.uploadResult, &r.err, nullptr, 20000); },
       {"checkUploadRequest", "UploadRequest"}, 0},
      {"RequestDownload",
       [&] {
         // The parameter has no urlPath, so the controller first sends a property request to learn
         // the download address and then the download itself. That is why this row expects two
         // requests.
         int32_t rc = c.RequestDownload(&r.download, &r.downloadResult, &r.err, 20000);
         // The body lies in the processor's buffer until its next exchange.
         r.downloaded.assign(r.downloadResult.body ? r.downloadResult.body : "",
                             static_cast<size_t>(r.downloadResult.bodyLength));
         return rc;
       },
       {"getPropertyRequest", "downloadRequest"}, 0},
      {"RequestLockFile", [&] { return c.RequestLockFile(&r.lockKey, &r.header, &r.err, 20000); }, {"cmdLockFile"}, 1},
      {"RequestLockFileInfo", [&] { return c.RequestLockFileInfo(&r.lockKey, &r.lockInfo, &r.err, 20000); },
       {"cmdLockFileInfo"}, 1},
      {"RequestGetLoginList", [&] { return c.RequestGetLoginList(nullptr, &r.logins, &r.err, 20000); },
       {"cmdMqttGetLoginList"}, 1},
      {"RequestDoKickout", [&] { return c.RequestDoKickout(&r.kickout, &r.header, &r.err, 20000); },
       {"cmdMqttDoKickout"}, 1},
      {"RequestGetSyncUpdateList",
       [&] { return c.RequestGetSyncUpdateList(&r.updates, &r.updatesResult, &r.err, 20000); },
       {"cmdGetSyncUpdateList"}, 1},
      {"RequestGetServerTime", [&] { return c.RequestGetServerTime(nullptr, &r.time, &r.err, 20000); },
       {"cmdGetServerTime"}, 1},
      {"RequestCheckParallelUpload",
       [&] {
         int32_t rc = c.RequestCheckParallelUpload(&r.parallelCheck, &r.parallelCheckResult, &r.err, 20000);
         // Without a part in the answer there is nothing to build from, and part and release keep
         // their defaults; the following two rows would then fail in their own right.
         if (rc == 0 && !r.parallelCheckResult.parts.empty()) {
           const auto& p = r.parallelCheckResult.parts[0];
           r.part.requestHead = 1;
           r.part.waitForReply = 1;
           // The server chooses the range and the row follows it: the data pointer moves forward
           // by startOffset within the ten bytes of partData. A part covering the whole file gives
           // offset 0 and size 10.
           r.part.partData = reinterpret_cast<const uint8_t*>(r.partData.data() + p.startOffset);
           r.part.partLength = static_cast<int32_t>(p.sizeToWrite);
           r.part.partIndex = p.instanceId;
           r.part.fileSize = 10;
           r.part.partSize = p.sizeToWrite;
           r.part.partOffset = p.startOffset;
           r.part.modifiedTime = r.parallelCheck.modifiedTime;
           r.part.parentKey = r.parallelCheck.parentKey;
           r.part.name = r.parallelCheck.name;
           r.part.parallelKey = r.parallelCheckResult.parallelKey;
           r.part.serverAddress = r.parallelCheckResult.serverAddress;
           // The release must name the same upload on the same server, so both the key and the
           // address come from the check's answer.
           r.release = {r.parallelCheckResult.parallelKey, u"", r.parallelCheckResult.serverAddress};
         }
         return rc;
       },
       {"cmdCheckParallelUpload"}, 1},
      {"RequestDoParallelUpload", [&] { return c.RequestDoParallelUpload(&r.part, &r.partResult, &r.err, 20000); },
       {"cmdDoParallelUpload"}, 1},
      {"RequestParallelUploadRelease",
       [&] { return c.RequestParallelUploadRelease(&r.release, &r.header, &r.err, 20000); },
       {"cmdParallelUploadRelease"}, 1},
      {"RequestShareTakerGetFolderList",
       [&] { return c.RequestShareTakerGetFolderList(&r.shared, &r.sharedResult, &r.err, 20000); },
       {"cmdShareTakerGetFolderList"}, 1},
      {"RequestResourceList", [&] { return c.RequestResourceList(&r.list, &r.listResult, &r.err, 20000); },
       {"resourceListRequest"}, 0},
      {"RequestCopyFileShared", [&] { return c.RequestCopyFileShared(&r.copy, &r.copyResult, &r.err, 20000); },
       {"cmdCopyFileShared"}, 1},
      {"RequestGetFileLegacyInfo",
       [&] { return c.RequestGetFileLegacyInfo(&r.lockKey, &r.legacyInfo, &r.err, 20000); },
       {"cmdGetFileLegacyInfo"}, 1},
      {"RequestOlbrixGetList", [&] { return c.RequestOlbrixGetList(&r.drives, &r.drivesResult, &r.err, 20000); },
       {"messageFolderGetListRequest"}, 0},
      {"RequestCompanyGetList", [&] { return c.RequestCompanyGetList(nullptr, &r.companies, &r.err, 20000); },
       {"cmdCompanyGetList"}, 1},
      {"RequestGetAllFolder", [&] { return c.RequestGetAllFolder(&r.allFolders, &r.allFoldersResult, &r.err, 20000); },
       {"cmdGetAllFolder"}, 1},
      {"RequestGetAllFileList",
       [&] { return c.RequestGetAllFileList(&r.allFiles, &r.allFilesResult, &r.err, 20000); },
       {"cmdGetAllFileList"}, 1},
      {"RequestDomainLinkConfig",
       [&] { return c.RequestDomainLinkConfig(&r.domainMarker, &r.domainLink, &r.err, 20000); },
       {"cmdDomainLinkConfig"}, 1},
      {"RequestSharedDomainLinkConfig",
       [&] { return c.RequestSharedDomainLinkConfig(&r.lockKey, &r.sharedLink, &r.err, 20000); },
       {"cmdSharedDomainLinkConfig"}, 1},
      {"RequestGroupDomainLinkConfig",
       [&] { return c.RequestGroupDomainLinkConfig(&r.groupId, &r.groupLink, &r.err, 20000); },
       {"cmdGroupDomainLinkConfig"}, 1},
      {"RequestMessageFolderDomainLinkConfig",
       [&] { return c.RequestMessageFolderDomainLinkConfig(&r.driveLink, &r.driveLinkResult, &r.err, 20000); },
       {"MessageFolderDomainLinkConfigRequest"}, 0},
      {"RequestAclCheck", [&] { return c.RequestAclCheck(&r.mac, &r.acl, &r.err, 20000); }, {"cmdAclCheck"}, 1},
      {"RequestGetActivityResource",
       [&] {
         // Set inside the call because the number is known only once the RequestProperty row has
         // run; assigning it before the table would copy an unfilled result.
         r.activityResource.resourceNo = r.propertyResult.info.resourceNo;
         return c.RequestGetActivityResource(&r.activityResource, &r.activityResourceResult, &r.err, 20000);
       },
       {"getActivityResourceRequest"}, 0},
      {"RequestGetActivityList",
       [&] { return c.RequestGetActivityList(&r.activityList, &r.activityListResult, &r.err, 20000); },
       {"getActivityListRequest"}, 0},
      {"RequestCreateFileLink",
       [&] { return c.RequestCreateFileLink(WKey("kim:/Docs/a.txt"), u"/Docs/a.txt", 2, 30, &r.link, 20000); },
       {"CreateFileLinkRequest"}, 0},
      {"RequestGetFileLink", [&] { return c.RequestGetFileLink(WKey("kim:/Docs/a.txt"), u"/Docs/a.txt", &r.link, 20000); },
       {"GetFileLinkRequest"}, 0},
      {"RequestDeleteFileLink", [&] { return c.RequestDeleteFileLink(WKey("kim:/Docs/a.txt"), u"/Docs/a.txt", 20000); },
       {"DeleteFileLinkRequest"}, 0},
      {"RequestParallelInit",
       [&] {
         // Init returns the upload key and the part list in its result record, and the caller has
         // to copy both into the info that the part and completion calls take. The check request
         // comes first because the init is a chain of two requests.
         int32_t rc = c.RequestParallelInit(&r.info, &r.init, &r.err, 20000);
         r.info.parallelKey = r.init.parallelKey;
         r.info.parts = r.init.parts;
         r.partBuffer->partNo = 1;
         r.partBuffer->dataLength = 10;
         // All ten bytes go into the buffer as part 1, so dataLength equals the file size and the
         // upload can be completed after one part.
         std::memcpy(r.partBuffer->data, r.partData.data(), 10);
         r.info.partBuffer = r.partBuffer;
         return rc;
       },
       {"checkUploadRequest", "parallelInitRequest"}, 0},
      {"RequestParallelUpload", [&] { return c.RequestParallelUpload(&r.info, nullptr, &r.err, 20000); },
       {"parallelUploadRequest"}, 0},
      {"RequestParallelComplete", [&] { return c.RequestParallelComplete(&r.info, nullptr, &r.err, 20000); },
       {"parallelCompleteRequest"}, 0},
      // The address went with the completion: nothing is sent.
      {"RequestParallelReset", [&] { return c.RequestParallelReset(&r.info, nullptr, &r.err, 20000); }, {}, 0},
  };
  for (const Case& k : cases) {
    // All rows share the same assertion lines, so the operation's name is added to each failure
    // message to tell which row it came from.
    SCOPED_TRACE(k.name);
    // Start each row from the other side, so that the flag is really written.
    if (k.flag == 1)
      c.GetLastLinkErrorKind();
    else
      c.RequestResourceList(nullptr, nullptr, nullptr, 0);
    // Comes after the switch of sides and right before the call, so that the comparison below sees
    // this row's requests and nothing from the preparation or the rows before.
    ASSERT_TRUE(server->ClearRequests());
    int32_t rc = k.call();
    // The whole list is compared, in order. A request too many fails the row just as a missing one
    // or one sent to the wrong implementation does.
    EXPECT_EQ(Served(), k.served);
    EXPECT_EQ(c.GetRouteFlag(), k.flag);
    // The last row expects no request and is refused with a negative result, so the return value
    // is checked only for rows that reach the server.
    if (!k.served.empty()) {
      EXPECT_EQ(rc, 0);
    }
    // A result of 0 does not prove success on the REST side, where a refused request can return 0
    // too. The error kind has to be 0 as well, and the response body is printed when it is not.
    if (k.flag == 0 && !k.served.empty()) {
      EXPECT_EQ(c.GetLastErrorKind(), 0) << c.Rest()->GetProcessor().GetResponseBody();
    }
  }
  // What the rows did, as the server sees it.
  EXPECT_EQ(r.downloaded, "hello");
  // The sizes tie each file to its source: 5 is the length of "abcde", 10 that of the single
  // parallel part, 1 the size of o.txt before its renaming and 11 that of the a.txt that was
  // copied.
  EXPECT_EQ(ItemAt("/Docs/up.txt")["size"].asInt64(), 5);
  EXPECT_EQ(ItemAt("/Docs/par.bin")["size"].asInt64(), 10);
  EXPECT_EQ(ItemAt("/Other/renamed.txt")["size"].asInt64(), 1);
  EXPECT_EQ(ItemAt("/Other/copy of a.txt")["size"].asInt64(), 11);
  // The folder was created by one row and deleted by a later one, so the server must no longer
  // have a key for it.
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/New Folder"));
  EXPECT_EQ(c.RequestParallelReset(&r.info, nullptr, &r.err, 20000), -980);
  EXPECT_EQ(c.GetLastErrorKind(), -980);
}

TEST_F(ControllerRouting, ErrorQuestionsFollowTheLastRoutedCall) {
  CWebDAVController c;
  stWEBDAV_ERROR_INFO err;
  // A REST download answered 404: result 0, kind 24, codes socket 0 and status 404.
  Fault notFound;
  notFound.route = "downloadRequest";
  notFound.status = 404;
  notFound.body = "{}";  // no error body: only the status tells
  notFound.replaceBody = true;
  // A fault stays in force until it is cleared. This one is left in place because no later step in
  // the test sends a download.
  ASSERT_TRUE(server->SetFault(notFound));
  stMOVE_PARAM m;
  m.fileId = WKey("kim:/Docs/a.txt");
  m.rangeEnd = 4;
  stDOWNLOAD_RESULT d;
  EXPECT_EQ(c.RequestDownload(&m, &d, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 24);
  EXPECT_EQ(err.status, 404);
  // The socket code starts at 9, so reading 0 afterwards shows that the call really wrote it and
  // did not merely leave the variable alone.
  int32_t s = 9, h = 0, code = 0;
  c.GetLastErrorCodes(s, h, code);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(h, 404);
  EXPECT_EQ(c.GetLastRequestType(), 0);  // the legacy side has run nothing

  // A legacy call: the codes are the legacy side's, the kind stays the REST side's,
  // the request type is the legacy command's.
  int32_t kind = 2;
  stDISK_SPACE_RESULT space;
  ASSERT_EQ(c.RequestDiskSpace(&kind, &space, &err, 20000), 0);
  c.GetLastErrorCodes(s, h, code);
  EXPECT_EQ(std::vector<int32_t>({s, h, code}), std::vector<int32_t>({0, 200, 0}));
  // GetLastErrorKind does not follow the route: the 24 of the failed download is still there after
  // a legacy call that succeeded. Callers must judge a legacy call by its result and its codes,
  // not by this kind.
  EXPECT_EQ(c.GetLastErrorKind(), 24);
  EXPECT_EQ(c.GetLastRequestType(), 8);

  // A REST call after it leaves the request type alone.
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u""};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(c.RequestProperty(&rp, &prop, &err, 20000), 0);
  EXPECT_EQ(c.GetLastRequestType(), 8);
  // The two implementations keep separate request types. The controller passes on the legacy one,
  // still 8, while 1003 for the property request can be read only from the REST side itself.
  EXPECT_EQ(c.Rest()->GetLastRequestType(), 1003);
  // ... and the link error kind switches to the REST side after a legacy call.
  ASSERT_EQ(c.RequestDiskSpace(&kind, &space, &err, 20000), 0);
  // The legacy call is needed to bring the flag to 1; without it the switch made by
  // GetLastLinkErrorKind could not be seen. Asking that question is not a pure read: it redirects
  // the error codes asked for afterwards.
  EXPECT_EQ(c.GetRouteFlag(), 1);
  EXPECT_EQ(c.GetLastLinkErrorKind(), 0);
  EXPECT_EQ(c.GetRouteFlag(), 0);
  c.GetLastErrorCodes(s, h, code);
  EXPECT_EQ(h, 200);  // the property request's

  // The REST move reports only through its result and the error questions.
  stMOVE_PARAM mv;
  mv.fileId = u"NoSuchKey1";
  mv.currentPath = u"/Docs/none.txt";
  mv.fileName = u"other.txt";
  EXPECT_EQ(c.RequestMove(&mv, nullptr, nullptr, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 7);  // the named error of the answer
  // The move does not leave the 1003 of the earlier property request standing; the REST side's
  // request type reads 0 after it.
  EXPECT_EQ(c.Rest()->GetLastRequestType(), 0);

  // The same slots on the other implementation answer their neutral values.
  EXPECT_EQ(c.Legacy()->RequestProperty(&rp, &prop, &err, 20000), -1);
  // The REST side answers 0 for a disk space question it does not serve, which looks like success.
  // A wrongly routed call could go unnoticed by its result alone, so the table above also compares
  // the requests the server received.
  EXPECT_EQ(c.Rest()->RequestDiskSpace(&kind, &space, &err, 20000), 0);
  EXPECT_EQ(c.Rest()->IsConnected(), 1);
  EXPECT_EQ(c.Rest()->InitWebDAV(nullptr, 0, 1), 1);
}

TEST_F(ControllerRouting, CancelReachesTheLastRoutedImplementation) {
  CWebDAVController c;
  stWEBDAV_ERROR_INFO err;
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u""};
  // Sends one property request and returns the peer the server recorded for it. Equal values mean
  // that the same connection was used again, a different value that a new one was opened.
  auto property = [&] {
    stPROPERTY_RESULT prop;
    EXPECT_EQ(c.RequestProperty(&rp, &prop, &err, 20000), 0);
    return Last().peer;
  };
  const std::string first = property();
  EXPECT_EQ(property(), first);  // one kept connection
  c.CancelRequest();             // after a REST call: the REST transport closes
  const std::string second = property();
  EXPECT_NE(second, first);

  int32_t kind = 2;
  stDISK_SPACE_RESULT space;
  ASSERT_EQ(c.RequestDiskSpace(&kind, &space, &err, 20000), 0);
  c.CancelRequest();  // after a legacy call: the legacy readers, the REST connection stays
  // The peer is still the second one, so the cancel went to the legacy side alone. The last routed
  // call decides where a cancel goes, whatever else may be running on the other side.
  EXPECT_EQ(property(), second);
  // A legacy command after a cancel goes through.
  ASSERT_EQ(c.RequestDiskSpace(&kind, &space, &err, 20000), 0);
  c.CancelRequest();
  EXPECT_EQ(c.RequestDiskSpace(&kind, &space, &err, 20000), 0);
  EXPECT_EQ(space.header.code, 0);
}

TEST_F(ControllerRouting, UninitClosesTheLegacySessionAndTheRestTransport) {
  CWebDAVController c;
  RecordingCallback cb;
  ASSERT_EQ(c.InitWebDAV(&cb, 7, 1), 1);
  ASSERT_EQ(c.ConnectServer(Utf8ToWide(std::string(kStorageHost)).c_str(), u"", 1, 0), 1);
  EXPECT_EQ(c.IsConnected(), 1);
  stWEBDAV_ERROR_INFO err;
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u""};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(c.RequestProperty(&rp, &prop, &err, 20000), 0);
  const std::string peer = Last().peer;
  c.UninitWebDAV();
  EXPECT_FALSE(c.HasSocketSession());
  EXPECT_EQ(c.IsConnected(), 0);
  // Closing the transport does not disable the REST side. The next request succeeds without
  // another InitWebDAV and only shows a different peer, because it had to open a new connection.
  ASSERT_EQ(c.RequestProperty(&rp, &prop, &err, 20000), 0);
  EXPECT_NE(Last().peer, peer);
  // The session can be made again.
  EXPECT_EQ(c.InitWebDAV(&cb, 7, 1), 1);
}

TEST_F(ControllerRouting, RestChainsStopAtAFailedFirstStep) {
  CWebDAVController c;
  stWEBDAV_ERROR_INFO err;
  // A property refused with 403: no download is sent.
  Fault denied;
  denied.route = "getPropertyRequest";
  denied.status = 403;
  denied.body = "{}";
  denied.replaceBody = true;
  ASSERT_TRUE(server->SetFault(denied));
  stMOVE_PARAM m;
  m.fileId = WKey("kim:/Docs/a.txt");
  stDOWNLOAD_RESULT d;
  EXPECT_EQ(c.RequestDownload(&m, &d, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 24);
  EXPECT_EQ(Served(), RouteList({"getPropertyRequest"}));
  // A failed property step leaves no address in the parameter. If it did, a repeated call would
  // skip the property request and go straight to an address that was never granted.
  EXPECT_TRUE(m.urlPath.empty());
  ASSERT_TRUE(server->ClearFaults());

  // A download that already carries its address sends only the download.
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u""};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(c.RequestProperty(&rp, &prop, &err, 20000), 0);
  // A parameter with urlPath and host filled in tells the controller that the first step is done.
  // Both come from the property result, since the download may be served by another host.
  m.urlPath = prop.downloadPath;
  m.host = prop.downloadHost;
  m.rangeEnd = 1;
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(c.RequestDownload(&m, &d, &err, 20000), 0);
  EXPECT_EQ(Served(), RouteList({"downloadRequest"}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.body), 2), "he");

  // Answers kept by their owners: each stays whole through the exchanges
  // after it, and the one after a kept answer is right as well.
  std::string kept[2];
  const char* bodies[2] = {};
  for (int i = 0; i < 2; ++i) {
    stDOWNLOAD_RESULT k;
    // Giving the result a string makes that string the owner of the answer. The record k ends with
    // each pass of the loop, yet the body pointer saved from it stays valid because it points into
    // kept[i].
    k.answer = &kept[i];
    // The passes ask for bytes 0 to 1 and 2 to 3, giving "he" and "ll"; the plain download after
    // the loop asks for 4 to 5 and gets "o ".
    m.offset = i * 2;
    m.rangeEnd = i * 2 + 1;
    ASSERT_EQ(c.RequestDownload(&m, &k, &err, 20000), 0);
    bodies[i] = k.body;
  }
  m.offset = 4;
  m.rangeEnd = 5;
  stDOWNLOAD_RESULT plain;
  ASSERT_EQ(c.RequestDownload(&m, &plain, &err, 20000), 0);
  EXPECT_EQ(kept[0], "he");
  EXPECT_EQ(kept[1], "ll");
  // The body is the string's own buffer, not a second copy. Changing or destroying the string
  // therefore invalidates the body pointer.
  EXPECT_EQ(bodies[0], kept[0].c_str());
  EXPECT_EQ(bodies[1], kept[1].c_str());
  ASSERT_EQ(plain.bodyLength, 2);
  EXPECT_EQ(std::string(plain.body, 2), "o ");
  m.offset = 0;

  // An upload check answered with a result error: no upload.
  Fault refused;
  refused.route = "checkUploadRequest";
  refused.errorForm = "message";
  refused.errorCode = "1236";
  refused.errorText = "refused";
  ASSERT_TRUE(server->SetFault(refused));
  ASSERT_TRUE(server->ClearRequests());
  const std::string data = "abc";
  stMOVE_PARAM up;
  up.parentFileId = WKey("kim:/Docs");
  up.folderPath = u"/Docs";
  up.fileName = u"never.txt";
  up.fileSize = 3;
  up.partData = reinterpret_cast<const uint8_t*>(data.data());
  up.partLength = 3;
  stFILE_ACTION_RESULT ar;
  EXPECT_EQ(c.RequestUpload(&up, &ar, &err, nullptr, 20000), 0);
  // The kind is 7 here and 24 for the refused property above: an error named in the answer's body
  // is told apart from one that shows only in the HTTP status.
  EXPECT_EQ(c.GetLastErrorKind(), 7);
  EXPECT_EQ(Served(), RouteList({"checkUploadRequest"}));
  ASSERT_TRUE(server->ClearFaults());

  // A resumed upload (marker set) skips the check and goes on with the address
  // in its result: the second piece continues the same request.
  ASSERT_TRUE(server->ClearRequests());
  stMOVE_PARAM first = up;
  first.fileName = u"two.txt";
  // The file is announced with 6 bytes while each call supplies only the 3 bytes of "abc". The
  // first call therefore leaves the request open, and the second sends the same 3 bytes again at
  // offset 3.
  first.fileSize = 6;
  stFILE_ACTION_RESULT two;
  ASSERT_EQ(c.RequestUpload(&first, &two, &err, nullptr, 20000), 0);
  first.uploadMarker = 1;
  first.offset = 3;
  // Must receive the same result record as the first call, because the upload address is kept
  // there. The server sees one upload request with a body of 3 + 3 = 6 bytes.
  ASSERT_EQ(c.RequestUpload(&first, &two, &err, nullptr, 20000), 0);
  EXPECT_EQ(Served(), RouteList({"checkUploadRequest", "UploadRequest"}));
  EXPECT_EQ(Last().bodySize, 6);
  EXPECT_EQ(c.GetLastErrorKind(), 0);
  EXPECT_EQ(ItemAt("/Docs/two.txt")["size"].asInt64(), 6);
  EXPECT_FALSE(first.fileId.empty());
  EXPECT_EQ(first.fileId, two.fileId);  // the check's file id went into the parameter

  // Null records: -1 and nothing sent.
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(c.RequestProperty(nullptr, &prop, &err, 20000), -1);
  // A missing result record is refused as early as a missing parameter. Although an upload begins
  // with a check request, not even that is sent.
  EXPECT_EQ(c.RequestUpload(&up, nullptr, &err, nullptr, 20000), -1);
  EXPECT_EQ(c.RequestDownload(nullptr, &d, &err, 20000), -1);
  EXPECT_EQ(c.RequestParallelInit(nullptr, nullptr, &err, 20000), -1);
  EXPECT_EQ(c.RequestCreateFileLink(u"k", u"", 1, 1, nullptr, 20000), -1);
  EXPECT_EQ(c.RequestDiskSpace(nullptr, &prop, &err, 20000), -1);
  EXPECT_EQ(c.RequestCreateFolder(nullptr, nullptr, &err, 20000), -1);
  EXPECT_TRUE(Served().empty());
}

// The stored upload address of a parallel upload, read back through a facade
// of the process's database.
class UploadAddressRows : public ControllerTest {
 protected:
  // Looks the address up by the local path in UTF-8, the key under which the init stored it.
  // Returns whether a row was found; the host is handed out only when the caller asks for it.
  bool Stored(const std::u16string& localPath, std::string* host = nullptr) {
    CSyncLogInfo db;
    std::string h, p;
    bool found = db.GetUploadURLinfo(WideToUtf8(localPath), h, p) == 1;
    if (host) *host = h;
    return found;
  }
  // Builds the record for a new ten-byte upload into /Docs. The local path is made from the name,
  // for example row.bin becomes C:\Users\kim\Docs\row.bin, so uploads with different names have
  // separate rows in the database.
  ParallelFileInfo Info(const std::u16string& name) {
    ParallelFileInfo info;
    info.parentKey = Key("kim:/Docs");
    info.localPath = u"C:\\Users\\kim\\Docs\\" + name;
    info.fileName = name;
    info.fileSize = 10;
    info.partSize = 4 * 1024 * 1024;
    return info;
  }
  stWEBDAV_ERROR_INFO err;
};

TEST_F(UploadAddressRows, WrittenAtInitRemovedByCompletionOrReset) {
  CWebDAVController c;
  ParallelFileInfo info = Info(u"row.bin");
  stPARALLEL_INIT_RESULT init;
  ASSERT_EQ(c.RequestParallelInit(&info, &init, &err, 20000), 0);
  std::string host;
  ASSERT_TRUE(Stored(info.localPath, &host));
  // The init writes the upload host into the caller's info as well as into the database, and the
  // two must agree, since a later reset works from the stored one.
  EXPECT_EQ(host, info.uploadHost);
  EXPECT_FALSE(init.parallelKey.empty());
  EXPECT_EQ(init.fileId.empty(), false);
  info.parallelKey = init.parallelKey;
  auto buffer = std::make_shared<stPARALLEL_PART_BUFFER>();
  buffer->partNo = 1;
  buffer->dataLength = 10;
  std::memcpy(buffer->data, "0123456789", 10);
  info.partBuffer = buffer;
  ASSERT_EQ(c.RequestParallelUpload(&info, nullptr, &err, 20000), 0);
  ASSERT_EQ(c.RequestParallelComplete(&info, nullptr, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 0);
  EXPECT_FALSE(Stored(info.localPath));

  // A reset after the completion: -980 without a request.
  ASSERT_TRUE(server->ClearRequests());
  // The stored row decides, not the record passed in: info is the very record that went through
  // the init, yet with its row removed by the completion the reset is refused. The result, the
  // error kind and the socket code all give -980.
  EXPECT_EQ(c.RequestParallelReset(&info, nullptr, &err, 20000), -980);
  EXPECT_EQ(c.GetLastErrorKind(), -980);
  int32_t s = 0, h = 0, code = 0;
  c.GetLastErrorCodes(s, h, code);
  EXPECT_EQ(s, -980);
  EXPECT_TRUE(Served().empty());

  // A reset that succeeds removes the address.
  ParallelFileInfo second = Info(u"second.bin");
  ASSERT_EQ(c.RequestParallelInit(&second, &init, &err, 20000), 0);
  second.parallelKey = init.parallelKey;
  ASSERT_TRUE(Stored(second.localPath));
  // Only the local path and the upload key are filled in, as after a restart that lost the
  // original record. The reset finds the host and URL in the database and writes them back into
  // this record.
  ParallelFileInfo reset;
  reset.localPath = second.localPath;
  reset.parallelKey = second.parallelKey;
  ASSERT_EQ(c.RequestParallelReset(&reset, nullptr, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 0);
  EXPECT_EQ(reset.uploadHost, second.uploadHost);  // taken from the stored row
  EXPECT_EQ(reset.uploadUrl, second.uploadUrl);
  EXPECT_FALSE(Stored(second.localPath));
}

TEST_F(UploadAddressRows, AFailedResetKeepsTheAddressUnlessAskedToForget) {
  CWebDAVController c;
  ParallelFileInfo info = Info(u"kept.bin");
  stPARALLEL_INIT_RESULT init;
  ASSERT_EQ(c.RequestParallelInit(&info, &init, &err, 20000), 0);
  info.parallelKey = init.parallelKey;
  Fault broken;
  broken.route = "parallelRestRequest";
  broken.status = 500;
  ASSERT_TRUE(server->SetFault(broken));
  EXPECT_EQ(c.RequestParallelReset(&info, nullptr, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 24);
  // The row survives the failed reset, so a later attempt can still find where to send it. The
  // result is 0 in both cases; only the error kind tells that the server answered 500.
  EXPECT_TRUE(Stored(info.localPath));
  // With this set the row is removed even though the reset fails again, which gives up the means
  // of reaching that upload later through its local path.
  info.forgetAddress = true;
  EXPECT_EQ(c.RequestParallelReset(&info, nullptr, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 24);
  EXPECT_FALSE(Stored(info.localPath));

  // An init whose check fails stores nothing and sends no init.
  ASSERT_TRUE(server->ClearFaults());
  Fault refused;
  refused.route = "checkUploadRequest";
  refused.errorForm = "message";
  refused.errorCode = "1236";
  refused.errorText = "refused";
  ASSERT_TRUE(server->SetFault(refused));
  ASSERT_TRUE(server->ClearRequests());
  ParallelFileInfo none = Info(u"none.bin");
  EXPECT_EQ(c.RequestParallelInit(&none, &init, &err, 20000), 0);
  EXPECT_EQ(c.GetLastErrorKind(), 7);
  EXPECT_EQ(Served(), RouteList({"checkUploadRequest"}));
  EXPECT_FALSE(Stored(none.localPath));
}

TEST_F(UploadAddressRows, ADatabaseThatIsNotOpenStoresAndFindsNothing) {
  CWebDAVController c;
  // Every facade of the process reaches the one database: closing it through
  // one closes it for the controller too.
  CSyncLogInfo db;
  ASSERT_TRUE(db.IsOpen());
  // Closes the shared database, not just this object's access to it, so the controller created
  // above can no longer store or look up an address either.
  db.CloseSyncLogMgr();
  ASSERT_FALSE(db.IsOpen());
  ParallelFileInfo info = Info(u"closed.bin");
  stPARALLEL_INIT_RESULT init;
  ASSERT_EQ(c.RequestParallelInit(&info, &init, &err, 20000), 0);  // the upload itself goes on
  EXPECT_EQ(c.GetLastErrorKind(), 0);
  ASSERT_TRUE(server->ClearRequests());
  ParallelFileInfo reset;
  reset.localPath = info.localPath;
  // The init succeeded but could not store its row, so a reset that knows only the local path
  // finds no address. It returns -980 before sending anything and leaves uploadHost empty.
  EXPECT_EQ(c.RequestParallelReset(&reset, nullptr, &err, 20000), -980);
  EXPECT_TRUE(Served().empty());
  EXPECT_TRUE(reset.uploadHost.empty());
}

}  // namespace
}  // namespace ctltest
