// Every REST request class against the stand-in: what it sends and what it
// reads back.
#include "main_window_stub.h"
#include "AppServices.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "rest_fixture.h"

namespace resttest {
namespace {

using RequestsTest = RestTest;

// Each test fills a parameter struct, hands it to Run for one request class, and then looks in up
// to three places: the result struct, the request the server recorded (Last() or Seen()) and the
// error record behind Err(). Where a service error is expected, Run's return value is ignored and
// Err() decides. Requests build on each other: host and path from a property or check answer feed
// the download or upload, and the parallel key and part list feed the later parallel steps. Last()
// shows the newest request, so it has to be read or copied before the next Run.
TEST_F(RequestsTest, ListingPagesWithCursorsAndEncodesQueryValues) {
  std::vector<std::u16string> paths;
  // The limit of 2 splits the five entries into pages of 2, 2 and 1, which is where the expected
  // three pages come from.
  stRESOURCE_LIST_PARAM p{WKey("kim:/Five"), u"/Five", u"", 2};
  int pages = 0;
  for (;;) {
    // A fresh result for each page, so that paths gains only that page's entries and an old cursor
    // cannot keep the loop going.
    stRESOURCE_LIST_RESULT res;
    ASSERT_EQ(Run<ResourceListRequest>(&p, &res), 0);
    ASSERT_EQ(Err().GetErrorKind(), 0);
    for (auto& e : res.entries) paths.push_back(e.resourcePath);
    ++pages;
    if (res.nextCursor.empty()) break;
    p.cursor = res.nextCursor;
    // Stops the loop if the cursor never runs empty, for example when the same page is answered
    // again and again.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  // The whole vector is compared, so an entry lost, repeated or reordered at a page border fails
  // here.
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"/Five/F1/", u"/Five/F2/", u"/Five/c.txt", u"/Five/d.txt",
                                                u"/Five/e.txt"}));
  // A cursor is sent percent-encoded.
  p.cursor = u"a b&c=d";
  stRESOURCE_LIST_RESULT res;
  Run<ResourceListRequest>(&p, &res);
  // QueryValue gives the text as sent, not decoded. Blank, & and = must become %20, %26 and %3D; a
  // bare & would end the value after "a b".
  EXPECT_EQ(Last().QueryValue("cursor").value_or("?"), "a%20b%26c%3Dd");
  EXPECT_EQ(Last().QueryValue("limit").value_or("?"), "2");
}

TEST_F(RequestsTest, PropertyThenRangedAndThumbnailDownload) {
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u"/Docs/a.txt"};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(Run<GetPropertyRequest>(&rp, &prop), 0);
  RecordedRequest r = Last();
  EXPECT_EQ(r.path, "/service/rl/11/file/get");
  // Comparing the full query text also fixes the order of the parameters, which QueryValue alone
  // would not.
  EXPECT_EQ(r.query, "resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive");
  EXPECT_EQ(prop.info.size, 11);
  EXPECT_EQ(prop.info.path, u"/Docs/a.txt");
  EXPECT_EQ(prop.info.resourceType, u"file");
  EXPECT_EQ(prop.info.resourceKey, WKey("kim:/Docs/a.txt"));
  EXPECT_EQ(prop.downloadHost, kApiHost);
  // rfind with start position 0 can match only at index 0, so this is a prefix test.
  ASSERT_EQ(prop.downloadPath.rfind("/rl/11/file/download.api?", 0), 0u) << prop.downloadPath;

  stMOVE_PARAM m;
  m.host = prop.downloadHost;
  m.urlPath = prop.downloadPath;
  // Both ends of the range are included: bytes 6 to 10 are 10 - 6 + 1 = 5 bytes, the last five of
  // the 11-byte file.
  m.offset = 6;
  m.rangeEnd = 10;
  stDOWNLOAD_RESULT d;
  ASSERT_EQ(Run<DownloadRequest>(&m, &d), 0);
  // The text is built with bodyLength, so nothing here relies on a terminating zero after the
  // body.
  EXPECT_EQ(std::string(d.body, d.bodyLength), "world");
  EXPECT_EQ(Last().Header("Range"), "bytes=6-10");
  EXPECT_EQ(Err().GetHttpStatus(), 206);

  // offset and rangeEnd keep their values from the ranged download, so the empty Range header
  // below shows that the thumbnail flag itself suppresses it.
  m.thumbnail = 1;
  stDOWNLOAD_RESULT t;
  Run<DownloadRequest>(&m, &t);
  EXPECT_EQ(Last().Header("Range"), "");
  EXPECT_EQ(Last().QueryValue("resourceType").value_or("?"), "thumbnail");
  EXPECT_EQ(Last().QueryValue("resourceFormat").value_or("?"), "w400");

  // An error answer of a download is read by the error reader.
  m.thumbnail = 0;
  m.urlPath = "/rl/11/file/download.api?resourceKey=Missing1&service=drive";
  stDOWNLOAD_RESULT e;
  Run<DownloadRequest>(&m, &e);
  EXPECT_GE(Err().GetHttpStatus(), 400);
  EXPECT_EQ(Err().GetErrorKind(), 7);
  // The body stays null on an error answer, so a caller cannot take the error text for file
  // content.
  EXPECT_EQ(e.body, nullptr);
}

TEST_F(RequestsTest, UploadCheckBodyAndOverwriteModes) {
  stMOVE_PARAM m;
  m.parentFileId = WKey("kim:/Docs");
  m.folderPath = u"/Docs";
  // Two characters outside ASCII, each three bytes in UTF-8: U+D55C must arrive as ED 95 9C and
  // U+AE00 as EA B8 80, as raw bytes and not as JSON escapes.
  m.fileName = u"\uD55C\uAE00.txt";
  m.fileSize = 10;
  m.modifiedTime = Ft2024();
  // The value 2 separates the two ways this field is read. The check compares it with 1 and sends
  // false, while the upload takes it as non-zero and sends writeMode=overwrite; with 1 both
  // readings would agree.
  m.overwrite = 2;
  stFILE_ACTION_RESULT check;
  ASSERT_EQ(Run<CheckUploadRequest>(&m, &check), 0) << processor->GetResponseBody();
  RecordedRequest r = Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/rl/11/v1/files/" + Key("kim:/Docs"));
  EXPECT_EQ(r.query, "service=drive");
  EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=UTF-8");
  // Members in name order, no blanks, a line feed; the name in UTF-8; "overwrite" compares with 1.
  EXPECT_EQ(r.bodyHead, "{\"addonKey\":\"A1B2C3D4E5F\",\"fileName\":\"\xED\x95\x9C\xEA\xB8\x80.txt\",\"fileSize\":10,"
                        "\"modifiedTime\":\"" + FileTimeToIsoText(Ft2024()) + "\",\"overwrite\":false}\n");
  EXPECT_FALSE(check.fileId.empty());
  EXPECT_EQ(check.uploadHost, kApiHost);

  const std::string data = "0123456789";
  // Host and path are copied out of check before the upload, because check is passed to that
  // request again as its result.
  m.host = check.uploadHost;
  m.urlPath = check.uploadPath;
  // partData only points into data, which therefore has to live until Run returns.
  m.partData = reinterpret_cast<const uint8_t*>(data.data());
  m.partLength = 10;
  ASSERT_EQ(Run<UploadRequest>(&m, &check), 0);
  EXPECT_EQ(Last().QueryValue("writeMode").value_or("?"), "overwrite");  // any non-zero value
  auto key = server->KeyOf("kim", "/Docs/\xED\x95\x9C\xEA\xB8\x80.txt");
  ASSERT_TRUE(key);
  EXPECT_EQ(J(server->Item(*key).value_or("{}"))["size"].asInt64(), 10);

  // A service error of the check leaves the result empty.
  m.parentFileId = u"NoSuchFolder";
  // A new struct, since check may still hold values of the successful calls and could not show
  // that the failed one wrote nothing.
  stFILE_ACTION_RESULT none;
  Run<CheckUploadRequest>(&m, &none);
  EXPECT_EQ(Err().GetErrorKind(), 7);
  EXPECT_TRUE(none.uploadPath.empty());
}

TEST_F(RequestsTest, ParallelUploadInitPartsAndComplete) {
  const int64_t size = 10 * 1024 * 1024 + 5;
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) content[static_cast<size_t>(i)] = static_cast<char>(i * 7);
  stMOVE_PARAM m;
  m.parentFileId = WKey("kim:/Docs");
  m.folderPath = u"/Docs";
  m.fileName = u"big.bin";
  m.fileSize = size;
  m.modifiedTime = Ft2024();
  stFILE_ACTION_RESULT check;
  ASSERT_EQ(Run<CheckUploadRequest>(&m, &check), 0);

  ParallelFileInfo info;
  info.uploadHost = check.uploadHost;
  info.uploadUrl = check.uploadPath;
  info.fileSize = size;
  // With 4 MiB parts a file of 10 MiB + 5 bytes gives three parts: 4 MiB, 4 MiB and the remaining
  // 2 MiB + 5, the last starting at 8 MiB.
  info.partSize = 4 * 1024 * 1024;
  stPARALLEL_INIT_RESULT init;
  ASSERT_EQ(Run<ParallelInitRequest>(&info, &init), 0) << processor->GetResponseBody();
  // The same info goes through init, parts, completion and reset, so the key and the part list
  // have to be copied into it before the first part is sent.
  info.parallelKey = init.parallelKey;
  info.parts = init.parts;
  EXPECT_EQ(Last().Header("X-Upload-Content-Length"), std::to_string(size));
  EXPECT_EQ(Last().QueryValue("writeMode").value_or("?"), "none");
  ASSERT_FALSE(info.parallelKey.empty());
  ASSERT_EQ(info.parts.size(), 3u);
  EXPECT_EQ(info.parts[2].startOffset, 8u * 1024 * 1024);
  EXPECT_EQ(info.parts[2].sizeToWrite, 2u * 1024 * 1024 + 5);

  // One buffer serves all parts in turn. It is refilled only after Run has returned for the part
  // before, and each time number, length and bytes must be set together.
  auto buffer = std::make_shared<stPARALLEL_PART_BUFFER>();
  info.partBuffer = buffer;
  for (const auto& part : info.parts) {
    buffer->partNo = static_cast<int64_t>(part.partNo);
    buffer->dataLength = static_cast<int32_t>(part.sizeToWrite);
    std::memcpy(buffer->data, content.data() + part.startOffset, part.sizeToWrite);
    ASSERT_EQ(Run<ParallelUploadRequest>(&info, nullptr), 0) << processor->GetResponseBody();
    EXPECT_EQ(Err().GetErrorKind(), 0);
    EXPECT_EQ(Last().QueryValue("parallel-part-no").value_or("?"), std::to_string(part.partNo));
    EXPECT_EQ(Last().QueryValue("overwrite").value_or("?"), "false");
  }
  ASSERT_EQ(Run<ParallelCompleteRequest>(&info, nullptr), 0);
  EXPECT_EQ(Err().GetErrorKind(), 0) << processor->GetResponseBody();
  auto key = server->KeyOf("kim", "/Docs/big.bin");
  ASSERT_TRUE(key);
  auto item = J(server->Item(*key).value_or("{}"));
  EXPECT_EQ(item["size"].asInt64(), size);

  // A reset of a finished upload is answered with an error: only the error record tells.
  Run<ParallelRestRequest>(&info, nullptr);
  // The searched text has 19 characters, so finding it at size - 19 means that the path ends with
  // it.
  EXPECT_EQ(Last().path.find("/parallel-reset.api"), Last().path.size() - 19);
  EXPECT_EQ(Last().QueryValue("parallel-key").value_or("?"), info.parallelKey);
}

TEST_F(RequestsTest, FileLinkCreateGetDelete) {
  // Action 1 creates the link. The 2 and 30 lead to an OFFICE link with a validity period of 30;
  // compare the 3 and 0 at the end of the test.
  stLINK_ACTION_PARAM p{1, WKey("kim:/Docs/a.txt"), u"/Docs/a.txt", 2, 30, {}};
  stFILE_LINK_RESULT link;
  ASSERT_EQ(Run<ActionFileLinkRequest>(&p, &link), 0);
  RecordedRequest r = Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/link");
  EXPECT_EQ(r.bodyHead, "{\"linkType\":\"OFFICE\",\"linkValidityPeriod\":30,\"permissionType\":\"WRITE\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(link.linkUrl.empty());
  EXPECT_EQ(link.linkType, "OFFICE");
  EXPECT_TRUE(link.useDownload);
  EXPECT_NE(link.expireTime, "None");

  // Creating it again: the link error kind tells why.
  stFILE_LINK_RESULT again;
  Run<ActionFileLinkRequest>(&p, &again);
  // This number comes from a getter of its own and is not the GetErrorKind 7 that other tests
  // expect for a service error.
  EXPECT_EQ(Err().GetLinkErrorKind(), 7);

  // DELETE, then GET on the same kept handle is a GET again.
  p.action = 5;  // any other value deletes
  stFILE_LINK_RESULT del;
  ASSERT_EQ(Run<ActionFileLinkRequest>(&p, &del), 0);
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Err().GetErrorKind(), 0);
  p.action = 0;
  stFILE_LINK_RESULT get;
  Run<ActionFileLinkRequest>(&p, &get);
  EXPECT_EQ(Last().method, "GET");
  // The POST before had a body and the DELETE a method of its own; either one left over on the
  // kept handle would show in this GET.
  EXPECT_EQ(Last().bodySize, 0);
  EXPECT_EQ(Err().GetLinkErrorKind(), 8);  // URL_LINK_INACCESSIBLE_OR_DELETED
  // Proves that DELETE and GET shared one connection. With a new connection for the GET, the
  // checks above would say nothing about leftover state.
  auto seen = Seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].peer, seen.back().peer);  // the same kept connection

  // Flags 3 and 0 give a public link without an expiry.
  p = {1, WKey("kim:/Docs/b.bin"), u"/Docs/b.bin", 3, 0, {}};
  stFILE_LINK_RESULT pub;
  ASSERT_EQ(Run<ActionFileLinkRequest>(&p, &pub), 0);
  EXPECT_EQ(pub.linkType, "PUBLIC");
  EXPECT_EQ(pub.expireTime, "None");
}

TEST_F(RequestsTest, MoveAndRename) {
  stMOVE_PARAM m;
  m.fileId = WKey("kim:/Docs/a.txt");
  m.currentPath = u"/Docs/a.txt";
  // The name equals the last part of currentPath, so there is nothing to rename and the other
  // parent folder makes this a move.
  m.fileName = u"a.txt";
  m.targetParentFileId = WKey("kim:/Docs/Sub");
  ASSERT_EQ(Run<MoveOrRenameRequest>(&m, nullptr), 0);
  RecordedRequest r = Last();
  EXPECT_EQ(r.path, "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/move");
  EXPECT_EQ(r.bodyHead, "{\"toParentFileId\":\"" + Key("kim:/Docs/Sub") + "\"}\n");
  EXPECT_EQ(Err().GetErrorKind(), 0);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/Sub/a.txt"));
  // A finished request leaves no trace as the current one: its id is back to 0 and the error
  // record names no request.
  EXPECT_EQ(processor->GetCurrentRequest()->m_nRequestId, 0);
  EXPECT_EQ(Err().GetRequestName(), "");

  // A name that differs only in case renames, and only renames.
  m.currentPath = u"/Docs/Sub/a.txt";
  m.fileName = u"A.txt";
  // A new name and another parent are both given, and the rename wins: the file stays in
  // /Docs/Sub. This also requires the old and new names to be compared with regard to case.
  m.targetParentFileId = WKey("kim:/Docs");
  ASSERT_EQ(Run<MoveOrRenameRequest>(&m, nullptr), 0);
  // The key is still the one set up for /Docs/a.txt, although the file now lies in /Docs/Sub: a
  // move changes the path, not the key.
  EXPECT_EQ(Last().path, "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/rename");
  EXPECT_EQ(Last().bodyHead, "{\"fileName\":\"A.txt\"}\n");
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/Sub/A.txt"));

  // An error body records the service error.
  m.fileId = u"NoSuchItem";
  stRESULT_HEADER header;
  Run<MoveOrRenameRequest>(&m, &header);
  EXPECT_EQ(Err().GetErrorKind(), 7);
  EXPECT_EQ(Err().GetResultError(), 1046);  // the numeric form with "message"
  EXPECT_FALSE(Err().GetResultMessage().empty());
}

TEST_F(RequestsTest, CollaborationDrivesAndLinkSettings) {
  stGROUP_DRIVE_LIST_RESULT list;
  list.drives.resize(1);
  list.drives[0].name = u"earlier";
  // The cast gives the null pointer its parameter type. Null means no filter by id, so the query
  // carries nothing but the service.
  ASSERT_EQ(Run<MessageFolderGetListRequest>(static_cast<stCOLLABO_DRIVE_LIST_PARAM*>(nullptr), &list), 0);
  EXPECT_EQ(Last().path, "/v1/collabo-drives");
  EXPECT_EQ(Last().query, "service=drive");
  // One entry put in before the call plus two from the answer: the request appends and does not
  // clear the list.
  ASSERT_EQ(list.drives.size(), 3u);
  EXPECT_EQ(list.drives[0].name, u"earlier");  // kept in front
  std::map<std::u16string, stGROUP_DRIVE_INFO> byId;
  // Starts at 1 to skip the earlier entry. Looking drives up by id keeps the checks independent of
  // the order in the answer.
  for (size_t i = 1; i < list.drives.size(); ++i) byId[list.drives[i].id] = list.drives[i];
  // A missing id would give an empty record here and fail on the name. The reference stays valid
  // when byId is indexed again below, as std::map does not move its elements.
  const auto& team = byId[u"@1001"];
  EXPECT_EQ(team.name, u"Team");
  EXPECT_EQ(team.folderKind, u"D");
  EXPECT_EQ(team.resourceLocation, 21);
  EXPECT_EQ(team.marker1, 1);
  EXPECT_EQ(team.marker3, 1);
  EXPECT_EQ(team.ownership, u"W");
  EXPECT_EQ(team.resourceType, u"folder");
  EXPECT_EQ(team.storage, u"TPFS");
  EXPECT_NE(team.createdTime, 0u);
  EXPECT_FALSE(team.resourceKey.empty());
  EXPECT_EQ(byId[u"@1002"].folderKind, u"G");

  stCOLLABO_DRIVE_LIST_PARAM ids;
  ids.driveIds = {"@1001", "@1002"};
  stGROUP_DRIVE_LIST_RESULT two;
  Run<MessageFolderGetListRequest>(&ids, &two);
  // Each @ is encoded as %40, but the comma between the ids is sent as it is.
  EXPECT_EQ(Last().QueryValue("collaboDriveIds").value_or("?"), "%401001,%401002");

  stCOLLABO_DRIVE_PARAM cp{u"@1001", u""};
  stLINK_CONFIG_RESULT cfg;
  // A start value different from the expected 7, so the final check shows that the answer was
  // written over it.
  cfg.maxValidityPeriod = 99;
  ASSERT_EQ(Run<MessageFolderDomainLinkConfigRequest>(&cp, &cfg), 0);
  EXPECT_EQ(Last().path, "/rl/11/v1/collabo-drives/%401001");
  EXPECT_EQ(Last().query, "expandFields=domain-setting&service=drive");
  EXPECT_TRUE(cfg.officeLink);
  EXPECT_FALSE(cfg.publicLink);
  EXPECT_TRUE(cfg.passwordLink);
  EXPECT_FALSE(cfg.securityLink);
  EXPECT_EQ(cfg.maxValidityPeriod, 7);  // 30 days -> 7
}

TEST_F(RequestsTest, ActivityListAndResource) {
  // Make some activity first.
  stMOVE_PARAM m;
  m.fileId = WKey("kim:/Docs/a.txt");
  m.currentPath = u"/Docs/a.txt";
  m.fileName = u"n.txt";
  ASSERT_EQ(Run<MoveOrRenameRequest>(&m, nullptr), 0);

  stACTIVITY_LIST_PARAM p{WKey("kim:/Docs"), u"", 20};
  std::string text = "unchanged";
  ASSERT_EQ(Run<GetActivityListRequest>(&p, &text), 0);
  // An empty page key is still sent, as "pageKey=" without a value, and the service comes last.
  EXPECT_EQ(Last().query, "resourceKey=" + Key("kim:/Docs") + "&pageKey=&limit=20&service=drive");
  Json::Value v = J(text);
  ASSERT_TRUE(v.isObject()) << text;
  EXPECT_TRUE(v["result"]["activities"].isArray());

  // The third value, "11", becomes part of the path; the other three go into the query.
  stACTIVITY_RESOURCE_PARAM rp{"kim", "file", "11", 1};
  std::string res;
  Run<GetActivityResourceRequest>(&rp, &res);
  EXPECT_EQ(Last().path, "/service/rl/11/activity/resource/get");
  EXPECT_EQ(Last().query, "ownerId=kim&resourceType=file&resourceNo=1&service=drive");

  // An error answer leaves the caller's text alone.
  stACTIVITY_LIST_PARAM bad{u"NoSuchKey", u"", 20};
  std::string kept = "unchanged";
  Run<GetActivityListRequest>(&bad, &kept);
  EXPECT_EQ(kept, "unchanged");
  EXPECT_EQ(Err().GetErrorKind(), 7);
}

TEST_F(RequestsTest, AccessRestrictionStoresTheAddressAndTellsTheMainWindow) {
  // Must be stored before the first request: the restricted address is later looked up under the
  // account key of this same id.
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, ProductRegistryPath(), u"recent_id0", u"kim",
                                  kRegistryPersistent, plat::reg::kAllAccess));
  wndtest::MainWindowStub window;
  ASSERT_NE(window.hwnd, 0);
  const std::u16string account = GetAccountKeyPath(u"kim");
  // The server words the same restriction in two error forms, and both must lead to the same code,
  // stored address and message.
  for (const char* form : {"description", "message"}) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(server->SetRestriction("kim", "10.1.2.3", form));
    stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
    stRESOURCE_LIST_RESULT res;
    Run<ResourceListRequest>(&p, &res);
    EXPECT_EQ(Err().GetResultError(), 5202);
    EXPECT_EQ(ReadRegistryString(plat::reg::kCurrentUser, account, u"RestrictIp", u""), u"10.1.2.3");
    // Drain also empties the queue, which the second round relies on when it again expects exactly
    // one message.
    auto posted = window.Drain();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].hwnd, window.hwnd);
    EXPECT_EQ(posted[0].message, 3125u);
    EXPECT_EQ(posted[0].wparam, 0u);
    EXPECT_EQ(posted[0].lparam, 1);
    // Clears the restriction on the server and the stored address, so the second form cannot pass
    // on the first one's value and the upload part below starts from an empty text.
    ASSERT_TRUE(server->SetRestriction("kim", ""));
    SaveRestrictIp(u"");
  }

  // The same answer to an upload records the error but posts nothing.
  Fault f;
  // The fault is bound to the upload route, so the check before it still succeeds and supplies a
  // host and path.
  f.route = "UploadRequest";
  f.status = 403;
  f.errorForm = "description";
  f.errorCode = "IP_ADDRESS_RESTRICTED";
  f.errorText = "restricted address: 10.9.9.9";
  ASSERT_TRUE(server->SetFault(f));
  stMOVE_PARAM m;
  m.parentFileId = WKey("kim:/Docs");
  m.folderPath = u"/Docs";
  m.fileName = u"r.txt";
  m.fileSize = 1;
  stFILE_ACTION_RESULT check;
  ASSERT_EQ(Run<CheckUploadRequest>(&m, &check), 0);
  m.host = check.uploadHost;
  m.urlPath = check.uploadPath;
  m.partData = reinterpret_cast<const uint8_t*>("x");
  m.partLength = 1;
  Run<UploadRequest>(&m, &check);
  EXPECT_EQ(Err().GetResultError(), 5202);
  EXPECT_TRUE(window.Drain().empty());
  EXPECT_EQ(ReadRegistryString(plat::reg::kCurrentUser, account, u"RestrictIp", u""), u"");
}

}  // namespace
}  // namespace resttest
