// The REST calls against a running stand-in.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "fixture.h"

namespace drivetest {
namespace {

// An empty cursor asks for the first page. Later pages pass back the nextCursor of the page
// before, unchanged.
std::string ListPath(const std::string& key, const std::string& cursor, int limit) {
  return "/service/rl/11/sync/resource/list?resourceKey=" + key + "&cursor=" + cursor + "&limit=" +
         std::to_string(limit) + "&service=drive";
}

class RestTest : public DriveServerTest {};

TEST_F(RestTest, ListingPagesThroughAFolderWithCursors) {
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  // Five entries at two a page come as 2, 2 and 1, so the third answer has the empty cursor that
  // ends the loop. The ASSERT_LT bounds the loop, so a server that never stops giving cursors
  // fails the test instead of hanging it.
  for (;;) {
    auto a = Get(ListPath(Key("kim:/Five"), cursor, 2), kimCookie);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = J(a.body);
    ASSERT_EQ(v["code"].asString(), "0");
    for (const auto& e : v["result"]["resources"]) names.push_back(e["resourcePath"].asString());
    ++pages;
    cursor = v["result"]["nextCursor"].asString();
    if (cursor.empty()) break;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  // The order is part of the check: folders come before files, each group is sorted by name, and a
  // folder's path ends with a slash. Pages joined in the order they were read must give this list
  // with no gap and no repeat.
  std::vector<std::string> want{"/Five/F1/", "/Five/F2/", "/Five/c.txt", "/Five/d.txt", "/Five/e.txt"};
  EXPECT_EQ(names, want);

  // A page that holds everything has no next cursor; a made-up cursor is refused.
  auto all = J(Get(ListPath(Key("kim:/Five"), "", 2000), kimCookie).body);
  EXPECT_EQ(all["result"]["resources"].size(), 5u);
  EXPECT_EQ(all["result"]["nextCursor"].asString(), "");
  auto bad = Get(ListPath(Key("kim:/Five"), "zzz", 2), kimCookie);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(J(bad.body)["code"].asString(), "INVALID_PARAMETER");
  EXPECT_TRUE(J(bad.body)["description"].isString());
}

TEST_F(RestTest, ListingEntriesCarryTheFieldsTheClientReads) {
  auto v = J(Get(ListPath("root", "", 2000), kimCookie).body);
  const auto& r = v["result"];
  EXPECT_EQ(r["ownerType"].asString(), "M");
  EXPECT_EQ(r["ownerId"].asString(), "kim");
  EXPECT_EQ(r["resourceLocation"].asString(), "11");
  // The root holds Docs, Five and Photos. The folders come by name, so index 0 below is Docs,
  // whose single child folder is Sub.
  ASSERT_EQ(r["resources"].size(), 3u);
  const auto& docs = r["resources"][0];
  EXPECT_EQ(docs["resourcePath"].asString(), "/Docs/");
  EXPECT_EQ(docs["resourceType"].asString(), "folder");
  EXPECT_EQ(docs["childFolderCount"].asInt(), 1);
  EXPECT_EQ(docs["shareNo"].asInt64(), 501);
  EXPECT_TRUE(docs["isShareRoot"].asBool());
  EXPECT_TRUE(docs["resourceNo"].isIntegral());
  EXPECT_TRUE(docs["createDate"].isIntegral());

  auto inDocs = J(Get(ListPath(Key("kim:/Docs"), "", 2000), kimCookie).body)["result"]["resources"];
  // Entries are looked up by path here, so these checks do not depend on the listing's order. A
  // path missing from the listing would read as a null value, and the size and type checks would
  // then fail.
  std::map<std::string, Json::Value> byName;
  for (const auto& e : inDocs) byName[e["resourcePath"].asString()] = e;
  EXPECT_EQ(byName["/Docs/b.bin"]["resourceSize"].asInt64(), 10000);
  EXPECT_EQ(byName["/Docs/b.bin"]["resourceType"].asString(), "file");
  EXPECT_TRUE(byName["/Docs/locked.txt"]["isLocked"].asBool());
  EXPECT_FALSE(byName["/Docs/a.txt"]["isLocked"].asBool());
  // A file without a link has no linkShare member at all, so the test asks for its presence and
  // not for a value. FileLinksCreateReadDelete checks the opposite case, after a link was made.
  EXPECT_FALSE(byName["/Docs/a.txt"].isMember("linkShare"));

  // lee sees the shared folder read-only, as a shared root; kim's other folders are closed to him.
  auto shared = J(Get(ListPath(Key("kim:/Docs"), "", 2000), leeCookie).body)["result"];
  EXPECT_EQ(shared["ownerType"].asString(), "S");
  // The four entries are Sub, a.txt, b.bin and locked.txt. The key is the one kim used above; only
  // the cookie differs, so ownerType and ownership must follow from who asks.
  EXPECT_EQ(shared["resources"].size(), 4u);
  EXPECT_EQ(shared["resources"][0]["ownership"].asString(), "R");
  auto denied = Get(ListPath(Key("kim:/Photos"), "", 2000), leeCookie);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(J(denied.body)["code"].asString(), "ACCESS_DENIED");
  auto missing = Get(ListPath("NoSuchKey", "", 2000), kimCookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(J(missing.body)["code"].asString(), "NOT_FOUND");

  // Group and public roots tell their kind.
  auto team = J(Get(ListPath(seed["drives"]["@1001"]["rootKey"].asString(), "", 2000), kimCookie).body)["result"];
  // The request goes through location 11 while the answer names 21. resourceLocation therefore
  // tells where the listed drive lives, not which location was in the request path.
  EXPECT_EQ(team["ownerType"].asString(), "G");
  EXPECT_EQ(team["resourceLocation"].asString(), "21");
  auto company = J(Get(ListPath(seed["drives"]["Company"]["rootKey"].asString(), "", 2000), kimCookie).body)["result"];
  EXPECT_EQ(company["ownerType"].asString(), "P");
  EXPECT_EQ(company["groupFolderType"].asString(), "O");
  EXPECT_EQ(company["resources"][0]["ownership"].asString(), "R");
}

TEST_F(RestTest, PropertyGivesTheDownloadUrlOnTheAskedHost) {
  auto a = Get("/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&optFields=updateUserDetail&service=drive",
               kimCookie);
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = J(a.body);
  const auto& r = v["result"];
  EXPECT_EQ(r["resourcePath"].asString(), "/Docs/a.txt");
  EXPECT_EQ(r["resourceSize"].asUInt64(), 11u);
  EXPECT_EQ(r["folderType"].asString(), "my");
  EXPECT_EQ(r["updateUserDetail"]["name"].asString(), "Kim Min");
  std::string url = v["downloadUrl"].asString();
  EXPECT_EQ(url, r["downloadUrl"].asString());
  // rfind with position 0 can match only at the start, so this is a prefix test. The client must
  // get the URL on the host it asked for.
  EXPECT_EQ(url.rfind("https://api.quenbox.example/", 0), 0u) << url;
  // The query must already be there, because callers add further parameters with "&", as the
  // thumbnail and upload tests do.
  EXPECT_NE(url.find('?'), std::string::npos);
  // PathOf turns the absolute URL into the target of a request to the test server. Both ends of a
  // byte range are included, so 0-4 is five bytes, "hello", out of the file's eleven.
  auto body = Get(PathOf(url), kimCookie, {"Range: bytes=0-4"});
  EXPECT_EQ(body.status, 206);
  EXPECT_EQ(body.body, "hello");

  auto folder = J(Get("/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs") + "&service=drive", kimCookie).body);
  EXPECT_EQ(folder["result"]["totalFileCount"].asInt64(), 3);
  EXPECT_EQ(folder["result"]["totalFolderCount"].asInt64(), 1);
  // Only files can be downloaded, so a folder's answer must leave the member out rather than carry
  // an empty string.
  EXPECT_FALSE(folder.isMember("downloadUrl"));

  // The same key is asked with lee's cookie. The item is then described through the share that
  // opens it to him, with the share's number, right and owner, where kim's answer said "my".
  auto viaShare = J(Get("/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive", leeCookie).body);
  EXPECT_EQ(viaShare["result"]["folderType"].asString(), "shared");
  EXPECT_EQ(viaShare["result"]["memberShare"]["shareNo"].asInt64(), 501);
  EXPECT_EQ(viaShare["result"]["memberShare"]["ownership"].asString(), "R");
  EXPECT_EQ(viaShare["result"]["memberShare"]["ownerId"].asString(), "kim");
}

// Items of group and company drives: the path begins with the drive's name,
// the member share names the drive's id; personal and shared items keep the
// path from their drive's root.
TEST_F(RestTest, PropertyPathsOfGroupAndCompanyItemsBeginWithTheDriveName) {
  // The status check is an EXPECT because a gtest ASSERT returns from its function without a
  // value, which a lambda returning JSON cannot do. After a failure the lambda still returns, and
  // the path comparison reports the row as well.
  auto prop = [&](const std::string& label, const std::string& cookie) {
    auto a = Get("/service/rl/11/file/get?resourceKey=" + Key(label) + "&service=drive", cookie);
    EXPECT_EQ(a.status, 200) << label << " " << a.body;
    return J(a.body)["result"];
  };
  // An empty ownerId also stands for an answer without memberShare: a missing JSON member reads as
  // null, and null converts to an empty string. The last row is a folder, so its expected path
  // ends with a slash.
  struct Case {
    std::string label, cookie, path, folderType, ownerId;
  } cases[] = {
      {"@1001:/t.txt", kimCookie, "/Team/t.txt", "group", "@1001"},
      {"Company:/rules.txt", kimCookie, "/Company/rules.txt", "group", ""},  // seeded without a group id
      {"kim:/Docs/a.txt", kimCookie, "/Docs/a.txt", "my", ""},
      {"kim:/Docs/Sub", leeCookie, "/Docs/Sub/", "shared", "kim"},
  };
  for (const Case& c : cases) {
    auto r = prop(c.label, c.cookie);
    EXPECT_EQ(r["resourcePath"].asString(), c.path) << c.label;
    EXPECT_EQ(r["folderType"].asString(), c.folderType) << c.label;
    EXPECT_EQ(r["memberShare"]["ownerId"].asString(), c.ownerId) << c.label;
  }
}

// The folders shared with an account name their owner: the client builds a
// share's topic from the owner id and the share number.
TEST_F(RestTest, SharedWithMeListNamesEachShareOwner) {
  // This seed adds to the data already there. The list must then hold the /Docs share that was
  // there before as well as the new /Pics share, hence a total of 2. The capital letter in "Park"
  // checks that the owner id comes back as it was written.
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "Park", "location": 11, "locationCode": "kr1",
                                            "tree": [{"name": "Pics", "children": []}]}],
                              "shares": [{"owner": "Park", "path": "/Pics", "shareNo": 42,
                                          "members": [{"userId": "lee", "ownership": "W"}]}]})"));
  auto a = Get("/service/v2/shared/list?sort=name&order=asc&startNum=0&pagingRow=200&service=drive", leeCookie);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json::Value v = J(a.body);
  const Json::Value& r = v["result"];
  ASSERT_EQ(r["totalCount"].asInt(), 2);
  // Keyed by path, so the check does not depend on the order of the list. Each value joins owner
  // id and share number with an underscore, for example "kim" and 501 to "kim_501".
  std::map<std::string, std::string> owners;
  for (const auto& e : r["list"])
    owners[e["resourcePath"].asString()] =
        e["memberShare"]["ownerId"].asString() + "_" + std::to_string(e["memberShare"]["shareNo"].asInt64());
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{"/Docs/", "kim_501"}, {"/Pics/", "Park_42"}}));
}

TEST_F(RestTest, DownloadServesExactlyTheAskedRange) {
  auto prop = J(Get("/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/b.bin") + "&service=drive", kimCookie).body);
  std::string path = PathOf(prop["downloadUrl"].asString());
  // The unranged answer is the reference for the rows below, which compare their bytes with a
  // slice of it. Its size is asserted first because the offsets in the table assume 10,000 bytes.
  auto whole = Get(path, kimCookie);
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), 10000u);
  // from and len describe the expected slice. Offsets run from 0 to 9999, so 9990-20000 yields 10
  // bytes, while 10000-10005 starts just past the end and is refused. A range whose end lies
  // before its start is refused too.
  struct Case {
    std::string range;
    int status;
    size_t from, len;
  } cases[] = {
      {"Range: bytes=0-99", 206, 0, 100},
      {"Range: bytes=9990-20000", 206, 9990, 10},  // end past the file: cut at its end
      {"Range: bytes=5000-", 206, 5000, 5000},
      {"Range: 100-199", 206, 100, 100},           // the legacy form without "bytes="
      {"Range: bytes=10000-10005", 416, 0, 0},
      {"Range: bytes=50-10", 416, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = Get(path, kimCookie, {c.range});
    EXPECT_EQ(a.status, c.status) << c.range;
    // A refused range answers with a JSON error and not with file bytes, so the two kinds of row
    // need different comparisons.
    if (c.status == 206)
      EXPECT_EQ(a.body, whole.body.substr(c.from, c.len)) << c.range;
    else
      EXPECT_EQ(J(a.body)["code"].asString(), "INVALID_PARAMETER") << c.range;
  }

  auto png = J(Get("/service/rl/11/file/get?resourceKey=" + Key("kim:/Photos/p.png") + "&service=drive", kimCookie).body);
  EXPECT_TRUE(png["result"]["isThumbnail"].asBool());
  auto thumb = Get(PathOf(png["downloadUrl"].asString()) + "&resourceType=thumbnail&resourceFormat=w400", kimCookie);
  EXPECT_EQ(thumb.status, 200);
  // A PNG file begins with one non-ASCII byte followed by the letters "PNG", so the three bytes
  // from index 1 show that an image came back and not a JSON error.
  EXPECT_EQ(thumb.body.substr(1, 3), "PNG");
  // path still leads to b.bin, which is not an image. The same parameters that gave a thumbnail
  // above must give 404 here and not fall back to the file's own bytes.
  auto noThumb = Get(path + "&resourceType=thumbnail&resourceFormat=w400", kimCookie);
  EXPECT_EQ(noThumb.status, 404);
  EXPECT_EQ(J(noThumb.body)["code"].asString(), "NOT_FOUND");
  // The direct road of the thumbnail program uses the same call.
  auto direct = Get("/rl/11/file/download.api?auth=0&resourceKey=" + Key("kim:/Photos/p.png") +
                        "&resourceType=thumbnail&thumbType=thumbnail.png",
                    kimCookie);
  EXPECT_EQ(direct.status, 200);
}

// Builds the body of the check call that comes before every upload. The size given here binds the
// upload that follows: a shorter body is refused as incomplete, and a parallel upload must declare
// the same length.
Json::Value CheckBody(const std::string& name, int64_t size, bool overwrite) {
  Json::Value b;
  b["addonKey"] = "0123456789A";
  b["fileName"] = name;
  b["fileSize"] = Json::Int64(size);
  b["modifiedTime"] = "2024-05-06T07:08:09+09:00";
  b["overwrite"] = overwrite;
  return b;
}

TEST_F(RestTest, SequentialUploadStoresTheStreamedFile) {
  std::string name = "새 문서.txt";  // non-ASCII name travels in the JSON body
  // An upload takes two calls. This POST checks name, size and rights and answers with an upload
  // URL and the file's key; the PUT to that URL then carries the bytes. The line end after the
  // JSON must be accepted as part of the body.
  auto chk = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                  Compact(CheckBody(name, 9, false)) + "\n", {"Content-Type: application/json;charset=UTF-8"});
  ASSERT_EQ(chk.status, 200) << chk.body;
  auto v = J(chk.body);
  std::string url = v["uploadUrl"].asString();
  ASSERT_NE(url.find("//"), std::string::npos);
  ASSERT_NE(url.find('?'), std::string::npos);
  EXPECT_EQ(v["offset"].asInt64(), 0);
  std::string fileId = v["fileId"].asString();

  // Head and body pieces arrive in separate writes; the answer comes after the last byte.
  std::string head = "PUT " + PathOf(url) + "&writeMode=none HTTP/1.1\r\nHost: api.quenbox.example\r\n" + kimCookie +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\n\r\n";
  // The three pieces make up the 9 bytes that Content-Length announces. The server has to go on
  // reading across writes and must not take the first piece for the whole body.
  std::string raw = server->RawExchange({head, "abc", "def", "ghi"});
  ASSERT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  // The key given by the check, before any data arrived, must be the key of the stored item. Path
  // and content are both read back through it.
  auto item = J(*server->Item(fileId));
  EXPECT_EQ(item["path"].asString(), "/Docs/" + name);
  EXPECT_EQ(item["size"].asInt64(), 9);
  EXPECT_EQ(server->Control("GET", "content?key=" + fileId).body, "abcdefghi");

  // Uploading the same name again without overwrite is refused at the check.
  auto again = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                    Compact(CheckBody(name, 3, false)));
  // The refusal comes at the check, so the client learns of the name clash before it sends any
  // data.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(J(again.body)["code"].asString(), "RESOURCE_ALREADY_EXIST");
  // With overwrite the existing file keeps its key and gets the new content.
  auto over = J(Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                     Compact(CheckBody(name, 3, true))).body);
  EXPECT_EQ(over["fileId"].asString(), fileId);
  auto put = Send("PUT", PathOf(over["uploadUrl"].asString()) + "&writeMode=overwrite", kimCookie, "xyz",
                  {"Content-Type: application/octet-stream"});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(server->Control("GET", "content?key=" + fileId).body, "xyz");
  // A finished upload URL takes no more data.
  EXPECT_GE(Send("PUT", PathOf(over["uploadUrl"].asString()) + "&writeMode=overwrite", kimCookie, "xyz").status, 400);
}

TEST_F(RestTest, LargeUploadAndDownloadThroughLibcurl) {
  // 6 MiB: libcurl sends "Expect: 100-continue" for a body this size.
  std::string data(6 << 20, '\0');
  // Neighbouring bytes differ, which a buffer of zeros would not give: index 0 is 0, index 1 is
  // 7919 >> 5 = 247, and index 2 is 15838 >> 5 = 494, which is 238 in one byte.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  std::string root = seed["accounts"]["lee"]["rootKey"].asString();
  // The upload goes to lee's own drive at location 12. In kim's folder a file of 600,000 bytes is
  // already over the limit, as UploadCheckRefusals shows, so 6 MiB would not pass there.
  auto chk = Send("POST", "/rl/12/v1/files/" + root + "?service=drive", leeCookie,
                  Compact(CheckBody("big.bin", static_cast<int64_t>(data.size()), false)));
  ASSERT_EQ(chk.status, 200) << chk.body;
  auto v = J(chk.body);
  auto put = Send("PUT", PathOf(v["uploadUrl"].asString()) + "&writeMode=none", leeCookie, data,
                  {"Content-Type: application/octet-stream"});
  ASSERT_EQ(put.status, 200) << put.body;
  auto prop = J(Get("/service/rl/12/file/get?resourceKey=" + v["fileId"].asString() + "&service=drive", leeCookie).body);
  EXPECT_EQ(prop["result"]["resourceSize"].asUInt64(), data.size());
  // The range covers the last 2 MiB: it starts at 4 MiB, and 6291455 is the index of the final
  // byte. The expected value is therefore simply the rest of data from that offset.
  auto back = Get(PathOf(prop["downloadUrl"].asString()), leeCookie, {"Range: bytes=4194304-6291455"});
  EXPECT_EQ(back.status, 206);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of binary data, as
  // EXPECT_EQ would try to do.
  EXPECT_TRUE(back.body == data.substr(4194304));
}

TEST_F(RestTest, UploadCheckRefusals) {
  // Each row breaks one rule. The rows for Sub and locked.txt ask for overwrite, since without it
  // the name clash alone could explain a refusal. They show that overwriting neither replaces a
  // folder with a file nor gets past a lock. The row with a.txt as parent shows that a file cannot
  // hold an upload.
  struct Case {
    std::string parentLabel;
    bool asLee;
    Json::Value body;
    int status;
    std::string code;
  } cases[] = {
      {"kim:/Docs", true, CheckBody("x.txt", 1, false), 403, "WRITE_PERMISSION_NEEDED"},
      {"kim:/Docs", false, CheckBody("big.bin", 600000, false), 413, "OVER_MAX_FILE_SIZE"},
      {"kim:/Docs", false, CheckBody("bad|name.txt", 1, false), 400, "INVALID_RESOURCE_NAME"},
      {"kim:/Docs", false, CheckBody(std::string(256, 'n'), 1, false), 400, "OVER_FILE_NAME_LENGTH"},
      {"kim:/Docs", false, CheckBody("Sub", 1, true), 409, "PATH_CONFLICT"},
      {"kim:/Docs", false, CheckBody("locked.txt", 1, true), 423, "LOCKED_FILE"},
      {"kim:/Docs/a.txt", false, CheckBody("x.txt", 1, false), 400, "INVALID_PARAMETER"},
  };
  for (const auto& c : cases) {
    auto a = Send("POST", "/rl/11/v1/files/" + Key(c.parentLabel) + "?service=drive", c.asLee ? leeCookie : kimCookie,
                  Compact(c.body));
    EXPECT_EQ(a.status, c.status) << c.code << " " << a.body;
    EXPECT_EQ(J(a.body)["code"].asString(), c.code);
  }
  // Quota: 1,000,000 bytes, 10,000+ already used.
  auto first = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                    Compact(CheckBody("q0", 495000, false)));
  // The seed uses 10,115 bytes, so this file brings the total to 505,115. A second one of the same
  // size would make 1,000,115, which is 115 over the quota. Each is below the limit for a single
  // file, so only the quota can refuse the second.
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(Send("PUT", PathOf(J(first.body)["uploadUrl"].asString()) + "&writeMode=none", kimCookie,
                 std::string(495000, 'q')).status,
            200);
  auto full = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                   Compact(CheckBody("q1", 495000, false)));
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(J(full.body)["code"].asString(), "EXCEED_CAPACITY");
  // A body shorter than the checked size is incomplete.
  auto chk = J(Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                    Compact(CheckBody("short.txt", 10, false))).body);
  auto put = Send("PUT", PathOf(chk["uploadUrl"].asString()) + "&writeMode=none", kimCookie, "12345");
  // Only 5 of the 10 checked bytes are sent. The request itself is complete, so the server can
  // notice the shortfall only by comparing the body with the size from the check.
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(J(put.body)["code"].asString(), "FILE_INCOMPLETE");
}

// What the account holds, as the quota call tells it.
int64_t UsedQuota(DriveServer& server, const std::string& cookie) {
  // Takes the server and cookie as arguments instead of using the test class, because
  // QuotaRestartTest runs its own servers without it. An answer without a result reads as 0, since
  // missing JSON members convert to zero, and so fails the comparisons with non-zero totals.
  auto a = server.Call("GET", "/service/rl/11/quota/get", {cookie});
  return J(a.body)["result"]["usedQuota"].asInt64();
}

TEST_F(RestTest, UsedQuotaFollowsEveryChangeOfSizeAndDrive) {
  // The seed: a.txt 11, b.bin 10000, locked.txt 1, p.png 100, c/d/e 1 each.
  const int64_t seeded = 10115;
  EXPECT_EQ(UsedQuota(*server, kimCookie), seeded);
  // Runs check and PUT for a file in /Docs/Sub and returns the key from the PUT's answer. The
  // caller can then tell whether an overwrite kept the item or made a new one.
  auto upload = [&](const std::string& name, size_t size, bool overwrite) {
    auto chk = J(Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs/Sub") + "?service=drive", kimCookie,
                      Compact(CheckBody(name, static_cast<int64_t>(size), overwrite))).body);
    auto put = Send("PUT", PathOf(chk["uploadUrl"].asString()) + (overwrite ? "&writeMode=overwrite" : "&writeMode=none"),
                    kimCookie, std::string(size, 'u'));
    EXPECT_EQ(put.status, 200) << put.body;
    return J(put.body)["resourceKey"].asString();
  };
  std::string key = upload("n.bin", 5000, false);
  EXPECT_EQ(UsedQuota(*server, kimCookie), seeded + 5000);
  EXPECT_EQ(upload("n.bin", 200, true), key);  // smaller content of the same item
  // The old 5,000 bytes must be given back when the content is replaced. The total is the seed
  // plus 200, not plus 5,200.
  EXPECT_EQ(UsedQuota(*server, kimCookie), seeded + 200);
  // Into the group drive: no longer kim's personal bytes; and back.
  std::vector<std::string> json{"Content-Type: application/json"};
  std::string team = seed["drives"]["@1001"]["rootKey"].asString();
  ASSERT_EQ(Send("POST", "/rl/11/v1/files/" + key + "/move", kimCookie, "{\"toParentFileId\":\"" + team + "\"}", json)
                .status,
            204);
  // The file still exists with the same key and size, but its bytes now belong to another drive.
  // Usage must follow a move between drives although no content changed.
  EXPECT_EQ(UsedQuota(*server, kimCookie), seeded);
  // The way back leads to /Docs and not to Sub, where the file was first stored. The total must
  // come out the same wherever in kim's drive it lands.
  ASSERT_EQ(Send("POST", "/rl/11/v1/files/" + key + "/move", kimCookie,
                 "{\"toParentFileId\":\"" + Key("kim:/Docs") + "\"}", json)
                .status,
            204);
  EXPECT_EQ(UsedQuota(*server, kimCookie), seeded + 200);
  // A folder deleted with what it holds.
  auto del = Get("/rl/11/file/delete.api?resourceKey=" + Key("kim:/Photos"), kimCookie);
  // This older call reports its outcome in the body, where code "0" means success, so the body is
  // checked and not only the status.
  EXPECT_EQ(J(del.body)["code"].asString(), "0") << del.body;
  EXPECT_EQ(UsedQuota(*server, kimCookie), seeded + 200 - 100);
  // What it held is in the recycle bin, with its last path and its bytes.
  const auto binAnswer = server->Control("GET", "bin");
  const Json::Value bin = J(binAnswer.body)["items"];
  // Only the file is listed, not the deleted Photos folder itself. The single entry also shows
  // that neither overwriting nor moving n.bin left anything in the bin.
  ASSERT_EQ(bin.size(), 1u) << binAnswer.status << " " << binAnswer.body;
  EXPECT_EQ(bin[0]["path"].asString(), "/Photos/p.png");
  EXPECT_EQ(bin[0]["size"].asInt64(), 100);
  EXPECT_EQ(server->Control("GET", "bincontent?no=" + bin[0]["no"].asString()).body.size(), 100u);
  // The check takes what still fits and refuses a byte more (fileMaxSize,
  // 500,000, bounds a single file: fill up first).
  upload("fill.bin", 495000, false);
  // Works out to 494,785: the seed plus 100 (200 for n.bin, less the 100 of p.png) plus the
  // 495,000 just stored makes 505,215 in use. Even one byte more than what is left stays under the
  // 500,000 file limit, so the refusal below can only come from the quota.
  const int64_t left = 1000000 - (seeded + 100 + 495000);
  auto over = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                   Compact(CheckBody("q.bin", left + 1, false)));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(J(over.body)["code"].asString(), "EXCEED_CAPACITY");
  // Using the quota up exactly is allowed. The refused check just before must not have set aside
  // any space, or this one would fail too.
  auto fits = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                   Compact(CheckBody("q.bin", left, false)));
  EXPECT_EQ(fits.status, 200) << fits.body;
}

// A server started on the data of an earlier one counts what that one
// stored, also from a file an older server wrote (without the usage table).
TEST(QuotaRestartTest, AServerOnEarlierDataCountsWhatItHolds) {
  // The same options start both servers. Only the seed text is cleared in between, so the second
  // one finds its content in the data directory alone.
  qbx::drivetest::StartOptions o;
  o.seedJson = kSeed;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-quota-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer it is given, so tmpl must be writable and holds the
  // real directory name only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  o.dataDir = dir / "data";
  std::string cookie;
  {
    // This server lives only in the inner block, so it is gone before the database file is opened
    // directly below.
    DriveServer first;
    ASSERT_TRUE(first.Start(o)) << first.LastError();
    // The cookie outlives this server and is used again with the second one, so the login has to
    // survive the restart together with the files.
    cookie = "Cookie: " + *first.CookieOf("kim");
    EXPECT_EQ(UsedQuota(first, cookie), 10115);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data" / "drive.db").c_str(), &db), SQLITE_OK);
  // Brings the file into the older form by removing the usage table together with its triggers.
  // The statements have no IF EXISTS, so SQLITE_OK also proves that the first server had created
  // all four.
  EXPECT_EQ(sqlite3_exec(db,
                         "DROP TRIGGER drive_usage_insert; DROP TRIGGER drive_usage_delete;"
                         "DROP TRIGGER drive_usage_update; DROP TABLE drive_usage;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  o.seedJson.clear();
  DriveServer second;
  ASSERT_TRUE(second.Start(o)) << second.LastError();
  // With the table gone and no seed given, this total can come only from adding up the stored
  // items again.
  EXPECT_EQ(UsedQuota(second, cookie), 10115);
  // The server must be stopped before its directory is deleted. The removal takes an error code so
  // that a failed cleanup does not throw and fail the test.
  second.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(RestTest, ParallelUploadInPartsOutOfOrder) {
  std::string data;
  // The letters repeat every 26 bytes, which does not divide the part size of 1000. The parts
  // therefore begin differently, with 'a', 'm' (1000 % 26 = 12) and 'y' (2000 % 26 = 24), and
  // parts joined in the wrong order would show in the final comparison.
  for (int i = 0; i < 2500; ++i) data += static_cast<char>('a' + i % 26);
  auto chk = J(Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                    Compact(CheckBody("par.bin", 2500, false))).body);
  std::string url = PathOf(chk["uploadUrl"].asString());
  // The parallel calls put their own name after the upload path and keep the original query, so
  // the URL is cut at the question mark and joined again around that name.
  std::string upPath = url.substr(0, url.find('?')), upQuery = url.substr(url.find('?') + 1);
  auto init = Get(upPath + "/parallel-upload-init.api?" + upQuery + "&writeMode=none&parallel-part-size=1000", kimCookie,
                  {"X-Upload-Content-Length:2500"});
  ASSERT_EQ(init.status, 200) << init.body;
  auto iv = J(init.body);
  std::string pkey = iv["parallel-key"].asString();
  ASSERT_FALSE(pkey.empty());
  // 2500 bytes in parts of 1000 make two full parts and a last one of 500.
  ASSERT_EQ(iv["part-count"].asInt(), 3);
  const auto& parts = iv["part-info"];
  // Part numbers start at 1 while the array starts at 0, so index 2 is part 3. Its end offset is
  // included: 2499 - 2000 + 1 = 500 bytes.
  EXPECT_EQ(parts[2]["part-no"].asUInt64(), 3u);
  EXPECT_EQ(parts[2]["start-offset"].asUInt64(), 2000u);
  EXPECT_EQ(parts[2]["end-offset"].asUInt64(), 2499u);
  EXPECT_EQ(parts[2]["size-to-write"].asUInt64(), 500u);

  auto part = [&](int no, const std::string& body) {
    return Send("PUT",
                upPath + "/parallel-upload.api?" + upQuery + "&overwrite=false&parallel-key=" + pkey +
                    "&parallel-part-no=" + std::to_string(no),
                kimCookie, body, {"Content-Type: application/octet-stream"});
  };
  auto complete = [&] {
    return Get(upPath + "/parallel-upload-complete.api?" + upQuery + "&overwrite=false&parallel-key=" + pkey, kimCookie);
  };
  // The last part goes first, so the server has to place each part by its number and not by the
  // order of arrival.
  EXPECT_EQ(part(3, data.substr(2000)).status, 200);
  EXPECT_EQ(part(1, data.substr(0, 1000)).status, 200);
  // One byte short. The refused part must not count as received, which the early completion below
  // confirms, and the same part number must still be open for a second try.
  EXPECT_EQ(part(2, data.substr(1000, 999)).status, 400);  // wrong size
  // Completing too soon is refused but does not end the upload. The parts already stored stay
  // valid, and only part 2 is sent again before the next attempt.
  auto early = complete();
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(J(early.body)["code"].asString(), "FILE_INCOMPLETE");
  EXPECT_EQ(part(2, data.substr(1000, 1000)).status, 200);
  auto done = complete();
  ASSERT_EQ(done.status, 200) << done.body;
  std::string key = J(done.body)["resourceKey"].asString();
  EXPECT_EQ(server->Control("GET", "content?key=" + key).body, data);

  // A reset parallel upload takes no more parts; an empty key resets every open one.
  auto chk2 = J(Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                     Compact(CheckBody("par2.bin", 10, false))).body);
  std::string url2 = PathOf(chk2["uploadUrl"].asString());
  std::string p2 = url2.substr(0, url2.find('?')), q2 = url2.substr(url2.find('?') + 1);
  auto init2 = J(Get(p2 + "/parallel-upload-init.api?" + q2 + "&writeMode=none&parallel-part-size=4194304", kimCookie,
                     {"X-Upload-Content-Length:10"}).body);
  // A file smaller than the part size still gets one part.
  EXPECT_EQ(init2["part-count"].asInt(), 1);
  EXPECT_EQ(Get(p2 + "/parallel-reset.api?" + q2 + "&parallel-key=", kimCookie).status, 200);
  auto late = Send("PUT", p2 + "/parallel-upload.api?" + q2 + "&overwrite=false&parallel-key=" +
                              init2["parallel-key"].asString() + "&parallel-part-no=1",
                   kimCookie, std::string(10, 'z'));
  // 404 and not 400: after the reset the key itself is unknown, whatever the size of the part sent
  // with it.
  EXPECT_EQ(late.status, 404);
  // The declared length must match the checked size.
  EXPECT_EQ(Get(p2 + "/parallel-upload-init.api?" + q2 + "&writeMode=none&parallel-part-size=4194304", kimCookie,
                {"X-Upload-Content-Length:11"}).status,
            400);
}

TEST_F(RestTest, FileLinksCreateReadDelete) {
  // One address serves all three actions, and the method decides between reading, making and
  // deleting the link. Each file has at most one link, so the path needs only the file's key.
  std::string path = "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/link?service=drive";
  std::vector<std::string> json{"Content-Type: application/json"};
  auto none = Get(path, kimCookie, json);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(J(none.body)["code"].asString(), "URL_LINK_INACCESSIBLE_OR_DELETED");
  auto made = Send("POST", path, kimCookie, R"({"linkType":"OFFICE","linkValidityPeriod":7,"permissionType":"WRITE"})" "\n", json);
  ASSERT_EQ(made.status, 200) << made.body;
  auto m = J(made.body);
  EXPECT_EQ(m["fileName"].asString(), "a.txt");
  EXPECT_EQ(m["linkType"].asString(), "OFFICE");
  EXPECT_EQ(m["permissionType"].asString(), "WRITE");
  EXPECT_EQ(m["linkUrl"].asString().rfind("https://", 0), 0u);
  EXPECT_EQ(m["createdTime"].asString().size(), 25u);  // YYYY-MM-DDTHH:MM:SS+00:00
  EXPECT_FALSE(m["expireTime"].asString().empty());
  auto read = J(Get(path, kimCookie, json).body);
  // Reading must return the link that was made, not create another with a new address.
  EXPECT_EQ(read["linkUrl"], m["linkUrl"]);
  // The second request differs in link type and validity, yet it is still a conflict. An existing
  // link is neither changed nor joined by another of a different kind.
  auto twice = Send("POST", path, kimCookie, R"({"linkType":"PUBLIC","linkValidityPeriod":0,"permissionType":"WRITE"})", json);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(J(twice.body)["code"].asString(), "URL_LINK_ALREADY_EXIST");
  // The listing marks the linked file.
  auto list = J(Get(ListPath(Key("kim:/Docs"), "", 2000), kimCookie).body)["result"]["resources"];
  bool marked = false;
  for (const auto& e : list)
    if (e["resourcePath"].asString() == "/Docs/a.txt") marked = e.isMember("linkShare");
  EXPECT_TRUE(marked);
  // lee may read the shared file's link but not delete it.
  EXPECT_EQ(Get(path, leeCookie, json).status, 200);
  // This refusal must also leave the link in place, since kim's deletion right after still has to
  // find it and answer 204.
  EXPECT_EQ(Send("DELETE", path, leeCookie, "", json).status, 403);
  auto del = Send("DELETE", path, kimCookie, "", json);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // A second deletion reports that nothing is left, just as the first read did before the link
  // existed.
  EXPECT_EQ(Send("DELETE", path, kimCookie, "", json).status, 404);
}

TEST_F(RestTest, MoveAndRename) {
  std::vector<std::string> json{"Content-Type: application/json"};
  // The key is taken once and used throughout. Renames and moves change the item's path but not
  // its key, so every later lookup through it must find the same file.
  std::string a = Key("kim:/Docs/a.txt");
  // Taken before any change, as the value the update time must still have after the rename and
  // after the move.
  const int64_t updated = J(*server->Item(a))["updated_ms"].asInt64();
  auto ren = Send("POST", "/rl/11/v1/files/" + a + "/rename", kimCookie, R"({"fileName":"A2.txt"})" "\n", json);
  EXPECT_EQ(ren.status, 204) << ren.body;
  EXPECT_EQ(J(*server->Item(a))["path"].asString(), "/Docs/A2.txt");
  EXPECT_EQ(J(*server->Item(a))["updated_ms"].asInt64(), updated);  // a rename changes no content
  // Letter case alone is a rename of the same item.
  EXPECT_EQ(Send("POST", "/rl/11/v1/files/" + a + "/rename", kimCookie, R"({"fileName":"a2.txt"})", json).status, 204);
  auto mv = Send("POST", "/rl/11/v1/files/" + a + "/move", kimCookie, "{\"toParentFileId\":\"" + Key("kim:/Docs/Sub") + "\"}\n", json);
  EXPECT_EQ(mv.status, 204) << mv.body;
  // The name has the lower-case letter from the second rename, which shows that a change of case
  // alone was really stored and not only accepted.
  EXPECT_EQ(J(*server->Item(a))["path"].asString(), "/Docs/Sub/a2.txt");
  EXPECT_EQ(J(*server->Item(a))["updated_ms"].asInt64(), updated);
  EXPECT_EQ(J(*server->Item(a))["updated_ms"].asInt64(), updated);

  // Every row is a refusal and must leave its item alone, which is why b.bin can serve in several
  // of them. Moving Docs into its own child Sub would make a loop, hence the path conflict. A
  // missing target folder gives NOT_FOUND, while a missing item gives the numeric code.
  struct Case {
    std::string key, verb, body;
    int status;
    std::string code;
  } cases[] = {
      {Key("kim:/Docs/b.bin"), "rename", R"({"fileName":"locked.txt"})", 409, "DUPLICATE_NAME"},
      {Key("kim:/Docs/b.bin"), "rename", R"({"fileName":"x/y"})", 400, "INVALID_RESOURCE_NAME"},
      {Key("kim:/Docs"), "move", "{\"toParentFileId\":\"" + Key("kim:/Docs/Sub") + "\"}", 409, "PATH_CONFLICT"},
      {Key("kim:/Docs/locked.txt"), "move", "{\"toParentFileId\":\"" + Key("kim:/Photos") + "\"}", 423, "LOCKED_FILE"},
      {Key("kim:/Docs/b.bin"), "move", R"({"toParentFileId":"Nope"})", 404, "NOT_FOUND"},
      {Key("kim:/Docs/b.bin"), "move", "not json", 400, "INVALID_PARAMETER"},
      {"GoneKey", "move", "{\"toParentFileId\":\"" + Key("kim:/Photos") + "\"}", 404, "1046"},  // numeric form
      {"GoneKey", "rename", R"({"fileName":"z"})", 404, "1046"},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/rl/11/v1/files/" + c.key + "/" + c.verb, kimCookie, c.body, json);
    EXPECT_EQ(r.status, c.status) << c.code << " " << r.body;
    EXPECT_EQ(J(r.body)["code"].asString(), c.code);
  }
  // Read-only sharers cannot rename.
  auto ro = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs/b.bin") + "/rename", leeCookie, R"({"fileName":"z"})", json);
  EXPECT_EQ(J(ro.body)["code"].asString(), "WRITE_PERMISSION_NEEDED");
}

TEST_F(RestTest, CollaborationDrivesAndTheirLinkSettings) {
  auto list = J(Get("/v1/collabo-drives?service=drive", kimCookie).body)["collaboDrives"];
  ASSERT_EQ(list.size(), 1u);  // the hidden drive is left out
  EXPECT_EQ(list[0]["collaboDriveId"].asString(), "@1001");
  EXPECT_EQ(list[0]["collaboDriveName"].asString(), "Team");
  EXPECT_EQ(list[0]["type"].asString(), "GROUP");
  EXPECT_EQ(list[0]["rootFileId"].asString(), seed["drives"]["@1001"]["rootKey"].asString());
  EXPECT_EQ(list[0]["resourceLocation"].asInt(), 21);
  EXPECT_EQ(list[0]["myRole"].asString(), "MANAGER");
  // A date written as YYYY-MM-DD fills indexes 0 to 9, so the time separator of an ISO timestamp
  // stands at index 10.
  EXPECT_EQ(list[0]["createdTime"].asString()[10], 'T');
  // A drive asked for by its id is returned even when it is hidden. Hiding affects only the
  // general list.
  auto hidden = J(Get("/v1/collabo-drives?service=drive&collaboDriveIds=@1002", kimCookie).body)["collaboDrives"];
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0]["type"].asString(), "ORGUNIT");
  EXPECT_EQ(J(Get("/v1/collabo-drives?service=drive", leeCookie).body)["collaboDrives"].size(), 0u);

  // %40 is the encoded "@" of the drive id, so the server has to decode the path segment before it
  // looks the drive up.
  auto cfg = Get("/rl/21/v1/collabo-drives/%401001?expandFields=domain-setting&service=drive", kimCookie);
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  auto c = J(cfg.body);
  EXPECT_TRUE(c["useLink"].asBool());
  EXPECT_TRUE(c["domainSetting"]["collaboDriveLink"]["useOfficeLink"].asBool());
  EXPECT_FALSE(c["domainSetting"]["collaboDriveLink"]["usePublicLink"].asBool());
  EXPECT_EQ(c["domainSetting"]["maxLinkValidityPeriod"].asInt(), 30);
  // The two refusals differ: lee asks for a drive that exists but is closed to him and gets 403,
  // while an id that belongs to no drive gives 404.
  EXPECT_EQ(Get("/rl/21/v1/collabo-drives/%401001?expandFields=domain-setting&service=drive", leeCookie).status, 403);
  EXPECT_EQ(Get("/rl/21/v1/collabo-drives/%409999?expandFields=domain-setting&service=drive", kimCookie).status, 404);
}

TEST_F(RestTest, ActivitiesArePagedNewestFirst) {
  std::vector<std::string> json{"Content-Type: application/json"};
  std::string a = Key("kim:/Docs/a.txt");
  // Two renames give two entries to page through. The list is asked for the folder, so it must
  // include what happened to the files inside it.
  ASSERT_EQ(Send("POST", "/rl/11/v1/files/" + a + "/rename", kimCookie, R"({"fileName":"one.txt"})", json).status, 204);
  ASSERT_EQ(Send("POST", "/rl/11/v1/files/" + a + "/rename", kimCookie, R"({"fileName":"two.txt"})", json).status, 204);
  std::string base = "/service/rl/11/activity/list?resourceKey=" + Key("kim:/Docs");
  auto p1 = J(Get(base + "&pageKey=&limit=1&service=drive", kimCookie).body)["result"];
  ASSERT_EQ(p1["activities"].size(), 1u);
  EXPECT_EQ(p1["activities"][0]["resourcePath"].asString(), "/Docs/two.txt");
  EXPECT_EQ(p1["activities"][0]["action"].asString(), "rename");
  std::string next = p1["nextPageKey"].asString();
  ASSERT_FALSE(next.empty());
  // The key from the first page continues after its last entry. Up to five entries are asked for
  // and one comes back, so nothing but the two renames was recorded here.
  auto p2 = J(Get(base + "&pageKey=" + next + "&limit=5&service=drive", kimCookie).body)["result"];
  ASSERT_EQ(p2["activities"].size(), 1u);
  // An entry keeps the path the item had when it was recorded. The file is called two.txt by now,
  // yet the older entry still says one.txt.
  EXPECT_EQ(p2["activities"][0]["resourcePath"].asString(), "/Docs/one.txt");
  EXPECT_EQ(p2["nextPageKey"].asString(), "");

  // The activity names its item by number and not by key. That number, with owner and type, leads
  // back to the item at its present path.
  int64_t no = p1["activities"][0]["resourceNo"].asInt64();
  auto res = J(Get("/service/rl/11/activity/resource/get?ownerId=kim&resourceType=file&resourceNo=" +
                       std::to_string(no) + "&service=drive",
                   kimCookie).body);
  EXPECT_EQ(res["result"]["resourcePath"].asString(), "/Docs/two.txt");
  EXPECT_EQ(Get("/service/rl/11/activity/resource/get?ownerId=&resourceType=&resourceNo=1&service=drive", kimCookie).status,
            404);
}

TEST_F(RestTest, SessionAndAccessRestriction) {
  std::string prop = "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive";
  // Sends a cookie header with nothing in it, the case of a client that is not logged in. The next
  // check sends a session value the server never gave out, and both must end in 401.
  auto anon = server->Call("GET", prop, {"Cookie: "}, {}, "api.quenbox.example");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(J(anon.body)["code"].asString(), "UNAUTHORIZED");
  EXPECT_EQ(Get(prop, "Cookie: VKX_SES=forged; OLBRIX_RE_LOC=kr1").status, 401);

  ASSERT_TRUE(server->SetRestriction("kim", "203.0.113.7"));
  auto r1 = J(Get(prop, kimCookie).body);
  EXPECT_EQ(r1["code"].asString(), "IP_ADDRESS_RESTRICTED");
  std::string d = r1["description"].asString();
  // The client reads the blocked address from the text after the last colon, so the expected value
  // includes the space that follows the colon.
  EXPECT_EQ(d.substr(d.rfind(':') + 1), " 203.0.113.7");
  // The third argument selects another form of the same refusal, with a numeric code and the text
  // under "message" instead of "description". The new address replaces the one set before.
  ASSERT_TRUE(server->SetRestriction("kim", "203.0.113.8", "message"));
  auto r2 = J(Get(prop, kimCookie).body);
  EXPECT_EQ(r2["code"].asString(), "5202");
  EXPECT_TRUE(r2["message"].isString());
  // Downloads are outside the restricted set.
  EXPECT_EQ(Get("/rl/11/file/download.api?resourceKey=" + Key("kim:/Docs/a.txt"), kimCookie).status, 200);
  // An empty address lifts the restriction, and the same call with the same cookie works again.
  ASSERT_TRUE(server->SetRestriction("kim", ""));
  EXPECT_EQ(Get(prop, kimCookie).status, 200);
}

// The sync update list names the folders whose content changed since the
// base time (the engine reloads exactly those): a folder an item came into,
// left, was renamed or deleted in, the asked folder itself included; files
// are not named, nothing before the base time is.
TEST_F(RestTest, SyncUpdateListNamesTheFoldersWhoseContentChanged) {
  const std::string root = seed["accounts"]["kim"]["rootKey"].asString();
  // Asked by its key, or as the engine asks for the personal root: the
  // asked folder's own entry names it by the key it was asked by.
  const auto updatesOf = [&](const std::string& asked, int64_t base) {
    // Returns the names of the changed folders together with the server's own time, which the
    // cases use as their next starting point. The asked folder is recognised by its key and given
    // a fixed label, so answers for "root" and for the real key can be compared directly.
    auto a = J(Get("/service/rl/11/v2/sync/updateList?resourceKey=" + asked + "&baseTime=" + std::to_string(base) +
                       "&startNum=0&pagingRow=10000&service=drive",
                   kimCookie)
                   .body)["result"];
    std::set<std::string> names;
    for (const auto& e : a["updateList"])
      names.insert(e["resourceKey"].asString() == asked ? "(the asked folder)" : e["resourceName"].asString());
    return std::make_pair(names, a["serverBaseTime"].asInt64());
  };
  // Asks in both ways and requires the same folders. Every check in the cases below therefore
  // covers both forms of the request.
  const auto updates = [&](int64_t base) {
    auto byKey = updatesOf(root, base);
    EXPECT_EQ(updatesOf("root", base).first, byKey.first);
    return byKey;
  };
  const std::string json = "Content-Type: application/json";
  // act performs one change and tells whether it succeeded. folders holds exactly the names that
  // must be reported afterwards, so an extra folder fails the case just as a missing one does.
  struct Case {
    const char* name;
    std::function<bool()> act;
    std::set<std::string> folders;
  };
  const Case cases[] = {
      {"nothing", [] { return true; }, {}},
      {"a new file", [&] {
         auto chk = J(Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie,
                           Compact(CheckBody("new.txt", 1, false)), {json}).body);
         return Send("PUT", PathOf(chk["uploadUrl"].asString()) + "&writeMode=none", kimCookie, "n",
                     {"Content-Type: application/octet-stream"}).status == 200;
       }, {"Docs"}},
      {"a deletion", [&] { return Get("/rl/11/file/delete.api?resourceKey=" + Key("kim:/Docs/a.txt"), kimCookie).status == 200; },
       {"Docs"}},
      {"a move", [&] {
         return Send("POST", "/rl/11/v1/files/" + Key("kim:/Photos/p.png") + "/move", kimCookie,
                     "{\"toParentFileId\":\"" + Key("kim:/Five") + "\"}", {json}).status == 204;
       }, {"Photos", "Five"}},
      {"a new file in the asked folder", [&] {
         auto chk = J(Send("POST", "/rl/11/v1/files/" + root + "?service=drive", kimCookie,
                           Compact(CheckBody("top.txt", 1, false)), {json}).body);
         return Send("PUT", PathOf(chk["uploadUrl"].asString()) + "&writeMode=none", kimCookie, "t",
                     {"Content-Type: application/octet-stream"}).status == 200;
       }, {"(the asked folder)"}},
      {"a rename in a sub-folder", [&] {
         return Send("POST", "/rl/11/v1/files/" + Key("kim:/Five/c.txt") + "/rename", kimCookie,
                     R"({"fileName":"c2.txt"})", {json}).status == 204;
       }, {"Five"}},
  };
  // All cases run on one server, and their changes add up. A new base time for each case keeps the
  // earlier changes out of its result, and no case uses a file that an earlier one deleted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A base time after every change so far (the clock has moved past it).
    const int64_t base = updates(0).second + 1;
    // Waits until the server's time is past the base, so that the coming change gets a later time.
    // If the server reported 700, base is 701 and the loop runs until 702 or more. The bound of
    // 1000 rounds keeps a clock that stands still from hanging the test.
    for (int i = 0; i < 1000 && updates(base).second <= base; ++i) std::this_thread::yield();
    // Checks the starting point: nothing may be listed before the change, or the result could not
    // be put down to act.
    ASSERT_TRUE(updates(base).first.empty());
    ASSERT_TRUE(c.act());
    EXPECT_EQ(updates(base).first, c.folders);
  }
}

}  // namespace
}  // namespace drivetest

namespace drivetest {

// The legacy file list of several folders, paged: the pages put together are
// the whole list, in the folders' order, each folder's files by name, for
// every page size; a page past the end is empty.
TEST_F(RestTest, TheFileListOfSeveralFoldersPagesThroughThemInOrder) {
  std::string body;
  // Five appears twice and Sub holds no files. A folder asked twice must be listed twice, and an
  // empty one must add nothing and not disturb the paging.
  for (const char* f : {"kim:/Five", "kim:/Docs/Sub", "kim:/Docs", "kim:/Photos", "kim:/Five"})
    body += "resourceKey=" + Key(f) + "&";
  body += "service=drive";
  auto names = [&](const std::string& query) {
    // The folders travel in the form body and the paging values in the query, so every page
    // repeats the same body and only the query changes.
    auto a = Send("POST", "/service/rl/11/sync/file/list" + query, kimCookie, body,
                  {"Content-Type: application/x-www-form-urlencoded"});
    std::vector<std::string> out;
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = J(a.body);
    EXPECT_EQ(v["code"].asString(), "0") << a.body;
    for (const auto& f : v["result"]["fileList"]) out.push_back(f["resourceName"].asString());
    return out;
  };
  const std::vector<std::string> whole = names("");
  // Three names from Five, none from Sub, three from Docs, one from Photos and three from Five
  // again make ten. The subfolder inside Docs is not listed, since only files belong here.
  const std::vector<std::string> want = {"c.txt", "d.txt", "e.txt", "a.txt", "b.bin", "locked.txt",
                                         "p.png", "c.txt", "d.txt", "e.txt"};
  EXPECT_EQ(whole, want);
  // The sizes run from 1 to 11, one more than the whole list, so the pages break at every possible
  // place, also in the middle of a folder. The last size gets everything in a single short page.
  for (size_t rows = 1; rows <= whole.size() + 1; ++rows) {
    std::vector<std::string> paged;
    // A page with fewer rows than asked for is the last one. With 3 rows the pages hold 3, 3, 3
    // and 1. With 5 they hold 5, 5 and 0, so when the size divides the total the end shows only as
    // an empty page.
    for (size_t start = 0;; start += rows) {
      const auto page = names("?startNum=" + std::to_string(start) + "&pagingRow=" + std::to_string(rows));
      EXPECT_LE(page.size(), rows);
      paged.insert(paged.end(), page.begin(), page.end());
      if (page.size() < rows) break;
    }
    EXPECT_EQ(paged, whole) << "page size " << rows;
  }
  // startNum counts files from 0 across all the folders. Without pagingRow the rest of the list
  // comes in one answer, here the six names from b.bin on.
  EXPECT_EQ(names("?startNum=4"), std::vector<std::string>(whole.begin() + 4, whole.end()));
  EXPECT_TRUE(names("?startNum=10&pagingRow=3").empty());
}

}  // namespace drivetest
