// The JSON readers of the older command API, through the dispatcher as the
// runners call it: every envelope form, the simple replies, the lists with
// their bounded counts, and the account and settings replies.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "HttpRespParser.h"
#include "JsonGetters.h"
#include "LegacyParams.h"
#include "LegacyRecords.h"
#include "RequestConvert.h"
#include "ServerRecordLogger.h"
#include "TextConvert.h"
#include "WebDAVParser.h"

namespace {

// One call of the report sink, copied out of the callback's arguments. Tests index these in
// arrival order, so an extra report from a reader breaks the size checks as surely as a missing
// one does.
struct Reported {
  int severity;
  int field;
  std::u16string text;
};

// GoogleTest builds a new fixture object for each test, so the report list starts empty, while the
// sink and the address source are static settings of the parser that outlive the object. That is
// why both are undone after each test.
class LegacyReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this and is stored by the parser, so it is valid just as long as the
    // fixture lives. The text arrives by reference and is copied into the record, because the
    // tests read it after the call has returned.
    HttpRespParser::SetReportSink([this](int s, int f, const std::u16string& t) {
      std::lock_guard<std::mutex> lock(m_);
      reports.push_back({s, f, t});
    });
  }
  void TearDown() override {
    // This has to happen before the fixture is destroyed: a sink left in place would write into a
    // dead vector on the next report. The address source is reset here too, although just the
    // login list test sets one, so that its fixed address cannot reach later tests.
    HttpRespParser::SetReportSink(nullptr);
    HttpRespParser::SetLocalAddressSource(nullptr);
  }
  // The arguments are reordered on the way through: InterpretResponse takes the parameters before
  // the result, and the status before the length. The result is untyped, so the compiler cannot
  // catch a record that does not belong to the type number; the caller must pair them. The length
  // is taken from the string, so zero bytes inside a body are counted.
  int Run(int32_t type, void* result, const std::string& body, int32_t status = 0, const void* params = nullptr) {
    return HttpRespParser::Instance().InterpretResponse(type, params, result, body.c_str(), status,
                                                        static_cast<int32_t>(body.size()));
  }
  // Guards the append in the sink. The tests read the list without it, after the call that may
  // have reported has returned.
  std::mutex m_;
  std::vector<Reported> reports;
};

// Makes a string object, so that EXPECT_EQ compares characters instead of the address of the
// header's buffer. The text ends at the first zero unit.
std::u16string Msg(const stRESULT_HEADER& h) { return h.message; }

// The header is filled with recognisable values before each run, so a row can tell "stored" from
// "left alone". Several rows expect a refusal with nothing stored, which differs from a refusal
// where the server's code is kept.
TEST_F(LegacyReplies, EnvelopeForms) {
  // The code and message are what the header must hold after the call, including the prefilled -7
  // and "before" where the reader must not write.
  struct Case {
    const char* body;
    int answer;
    int32_t code;
    std::u16string message;
  };
  // The rows with one member missing keep both prefilled values, so neither may be stored before
  // both are known to be present. A numeric text is read from its leading digits: "12x" gives 12,
  // which is not zero and so refuses, while "abc" gives 0 and so succeeds.
  const std::vector<Case> cases = {
      {R"({"code":0,"message":"ok"})", 1, 0, u"ok"},
      {R"({"code":"0","message":"any"})", 1, 0, u"any"},
      {R"({"code":1,"message":"refused"})", 0, 1, u"refused"},
      {R"({"code":"12x","message":"m"})", 0, 12, u"m"},  // stoi rules
      {R"({"code":"abc","message":"m"})", 1, 0, u"m"},   // not a number reads 0
      {R"({"code":0})", 0, -7, u"before"},                 // no message
      {R"({"message":"m"})", 0, -7, u"before"},            // no code
      {R"({"code":0,"message":5})", 1, 0, u"before"},      // message of another type kept
      {"not json", 0, -7, u"before"},
      {"[1,2]", 0, -7, u"before"},
      {R"({"code":[1],"message":"m"})", 0, -7, u"before"},  // code that cannot be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    stRESULT_HEADER h;
    // No row sends -7, so finding it afterwards proves that the code was never written.
    h.code = -7;
    BoundedCopy(h.message, 512, u"before");
    EXPECT_EQ(Run(14, &h, c.body), c.answer);
    EXPECT_EQ(h.code, c.code);
    EXPECT_EQ(Msg(h), c.message);
  }
  // Messages are cut to 511 characters.
  stRESULT_HEADER h;
  // The message field holds 512 units, as the copy above uses it, and one is the closing zero. Of
  // the 2000 letters sent, 511 are therefore left, and the long message does not make the reply
  // fail.
  std::string longMsg(2000, 'w');
  EXPECT_EQ(Run(16, &h, R"({"code":0,"message":")" + longMsg + "\"}"), 1);
  EXPECT_EQ(Msg(h).size(), 511u);
  // Missing body or record.
  EXPECT_EQ(HttpRespParser::Instance().InterpretResponse(14, nullptr, &h, nullptr, 0, 0), 0);
  EXPECT_EQ(HttpRespParser::Instance().InterpretResponse(14, nullptr, nullptr, "{}", 0, 2), 0);
  // A nesting deeper than the reader takes is refused, not a crash.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // 20000 open brackets would exhaust the stack of a recursive reader without a depth limit. Type
  // 306 is tried as well because it reads its envelope by rules of its own, as the lock test
  // shows.
  EXPECT_EQ(Run(14, &h, deep), 0);
  EXPECT_EQ(Run(306, &h, deep), 0);
  // Unknown types read nothing.
  for (int32_t type : {999, 411, 0}) {
    stRESULT_HEADER u;
    // The 55 must survive: an unknown type answers 0 without resetting the header, so a caller
    // cannot take the code in the record for one sent by the server.
    u.code = 55;
    EXPECT_EQ(Run(type, &u, R"({"code":0,"message":"x"})"), 0);
    EXPECT_EQ(u.code, 55);
  }
  // Every no-payload type answers through the checked envelope.
  for (int32_t type : {14, 16, 77, 303}) {
    stRESULT_HEADER u;
    EXPECT_EQ(Run(type, &u, R"({"code":0,"message":""})"), 1) << type;
    // The same header serves both runs, so 2001 has to replace the 0 of the first. A refused reply
    // still delivers its code, which is how the caller learns the reason.
    EXPECT_EQ(Run(type, &u, R"({"code":2001,"message":"session"})"), 0) << type;
    EXPECT_EQ(u.code, 2001);
  }
}

// The key check for type 12 just reports. A doubtful or missing key does not change the answer, so
// callers that need a usable key have to look at the field itself.
TEST_F(LegacyReplies, ResourceKeysCheckedAndKeptAsSent) {
  stCREATE_FOLDER_RESULT f;
  EXPECT_EQ(Run(12, &f, R"({"code":0,"message":"","result":{"resourceKey":"Ab09"}})"), 1);
  EXPECT_EQ(f.resourceKey, u"Ab09");
  EXPECT_TRUE(reports.empty());
  // The hyphen is outside the accepted characters, yet the answer is 1 and the key is stored
  // exactly as sent. The sole effect is the report that is checked next.
  EXPECT_EQ(Run(12, &f, R"({"code":0,"message":"","result":{"resourceKey":"ab-c"}})"), 1);
  EXPECT_EQ(f.resourceKey, u"ab-c");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, u"InterpretResponseCreateFolderResourceKey from server is invalid,key=ab-c");
  EXPECT_EQ(reports[0].severity, 4);
  EXPECT_EQ(reports[0].field, 6);
  // The record still holds "ab-c" from the run before. With no result in the reply the key must be
  // emptied, not left over, and the report takes its other form, for a missing key.
  EXPECT_EQ(Run(12, &f, R"({"code":0,"message":""})"), 1);
  EXPECT_EQ(f.resourceKey, u"");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].text, u"InterpretResponseCreateFolder\r\nResourceKey from server is null");
  // Non-ASCII letters are not key characters.
  EXPECT_FALSE(HttpRespParser::Instance().CheckResourceKey(u"ab\u00e9", u"x"));
  EXPECT_TRUE(HttpRespParser::Instance().CheckResourceKey(u"ABCxyz019", u"x"));
}

// Four upload replies that share a resourceKey but differ in what they demand: types 13 and 18
// take it as a file id, type 17 accepts one nonzero code, and type 301 cannot do without its
// result.
TEST_F(LegacyReplies, UploadAndChecks) {
  stFILE_ACTION_RESULT up;
  EXPECT_EQ(Run(18, &up, R"({"code":0,"message":"","result":{"resourceKey":"K1"}})"), 1);
  EXPECT_EQ(up.fileId, u"K1");
  stFILE_ACTION_RESULT up2;
  EXPECT_EQ(Run(13, &up2, R"({"code":0,"message":"done"})"), 1);  // no result: still accepted
  EXPECT_EQ(up2.fileId, u"");

  stFILE_ACTION_RESULT chk;
  // For this type 1058 counts as an accepted answer and its key is read, while the neighbouring
  // 1057 below is refused. The code stays in the header in both cases, so the answer 1 alone does
  // not tell 0 and 1058 apart.
  EXPECT_EQ(Run(17, &chk, R"({"code":1058,"message":"","result":{"resourceKey":"EXIST1"}})"), 1);
  EXPECT_EQ(chk.header.code, 1058);
  EXPECT_EQ(chk.fileId, u"EXIST1");
  stFILE_ACTION_RESULT chk0;
  EXPECT_EQ(Run(17, &chk0, R"({"code":0,"message":""})"), 1);
  stFILE_ACTION_RESULT chk2;
  EXPECT_EQ(Run(17, &chk2, R"({"code":1057,"message":"no"})"), 0);
  EXPECT_EQ(chk2.header.code, 1057);
  // Unlike folder creation, these types say nothing about an absent key: up2 and chk0 came without
  // a result and left no report.
  EXPECT_TRUE(reports.empty());

  stDO_PARALLEL_RESULT part;
  EXPECT_EQ(Run(302, &part, R"({"code":0,"message":"","result":{"resourceKey":"PK9"}})"), 1);
  EXPECT_EQ(part.resourceKey, u"PK9");

  stPARALLEL_CHECK_RESULT pc;
  // This entry is put in beforehand to show that the reader does not clear the vector. One old
  // part plus two sent parts gives three, so the second sent part is found at index 2. A caller
  // that reuses a record has to empty it first.
  pc.parts.push_back({9, 9, 9});
  EXPECT_EQ(Run(301, &pc,
                R"({"code":0,"message":"","result":{"parallel-key":"PX","server-ip":"10.0.0.9",
                 "parallel-info":[{"instance-id":1,"start-offset":0,"size-to-write":100},
                                  {"instance-id":2,"start-offset":100,"size-to-write":5000000000}]}})"),
            1);
  EXPECT_EQ(pc.parallelKey, u"PX");
  EXPECT_EQ(pc.serverAddress, u"10.0.0.9");
  ASSERT_EQ(pc.parts.size(), 3u);  // appended to what was there
  EXPECT_EQ(pc.parts[2].instanceId, 2);
  // The size is larger than 4294967295, the most 32 bits can hold, so it comes through whole just
  // when it is read as a 64-bit value.
  EXPECT_EQ(pc.parts[2].sizeToWrite, 5000000000LL);
  stPARALLEL_CHECK_RESULT empty;
  // An empty part list is a valid answer and leaves the vector empty. It is the absence of the
  // whole result that fails, as the next run shows.
  EXPECT_EQ(Run(301, &empty, R"({"code":0,"message":"","result":{"parallel-info":[]}})"), 1);
  EXPECT_TRUE(empty.parts.empty());
  EXPECT_EQ(Run(301, &empty, R"({"code":0,"message":""})"), 0);  // result required
  // A part member that cannot be read as a number fails the answer.
  EXPECT_EQ(Run(301, &empty, R"({"code":0,"message":"","result":{"parallel-info":[{"instance-id":[1]}]}})"), 0);
}

TEST_F(LegacyReplies, SizeTimeCopyAndLocks) {
  stFILE_SIZE_RESULT fs;
  EXPECT_EQ(Run(76, &fs, R"({"code":0,"message":"","result":{"totalSize":123456789012}})"), 1);
  EXPECT_EQ(fs.totalSize, 123456789012LL);
  stFILE_SIZE_RESULT fs2;
  // The 9 shows that a value of the wrong type is not skipped: the reader overwrites the field
  // with 0 and still answers 1, so a size of 0 may also mean an unreadable one.
  fs2.totalSize = 9;
  EXPECT_EQ(Run(76, &fs2, R"({"code":0,"message":"","result":{"totalSize":"12"}})"), 1);
  EXPECT_EQ(fs2.totalSize, 0);  // wrong type: the default

  stSERVER_TIME_RESULT st;
  EXPECT_EQ(Run(36, &st, R"({"code":0,"message":"","result":{"serverTime":1614834367999}})"), 1);
  FILETIME_VALUE want = 0;
  // The expected value comes from the same converter the library offers, so this checks that the
  // full millisecond number reaches the field, not the arithmetic of the conversion. The negative
  // time below is refused outright, in contrast to the unreadable size above.
  UnixMsToFileTime(1614834367999ULL, &want);
  EXPECT_EQ(st.serverTime, want);
  EXPECT_EQ(Run(36, &st, R"({"code":0,"message":"","result":{"serverTime":-5}})"), 0);

  stCOPY_FILE_RESULT cp;
  EXPECT_EQ(Run(405, &cp, R"({"code":0,"message":"","result":{"resourceKey":"NEW1","shareNo":7,"resourceNo":8}})"), 1);
  EXPECT_EQ(cp.resourceKey, u"NEW1");
  EXPECT_EQ(cp.shareNo, 7);
  EXPECT_EQ(cp.resourceNo, 8);

  stLOCK_INFO_RESULT li;
  // Longer than the field on purpose: 1500 letters are cut to 1023 plus the closing zero, and the
  // members after the name must still be read correctly.
  std::string name(1500, 'n');
  EXPECT_EQ(Run(307, &li,
                R"({"code":0,"message":"","result":{"isLocked":true,"resourceName":")" + name +
                    R"(","lockUserId":"user@example","lockDate":1614834367000}})"),
            1);
  EXPECT_EQ(li.locked, 1);
  EXPECT_EQ(std::u16string(li.fileName).size(), 1023u);
  EXPECT_EQ(std::u16string(li.lockUserId), u"user@example");
  UnixMsToFileTime(1614834367000ULL, &want);
  EXPECT_EQ(li.lockTime, want);
  // With isLocked false the details are ignored even when they are sent: the reply carries the
  // name "x", but the field stays empty.
  stLOCK_INFO_RESULT free;
  EXPECT_EQ(Run(307, &free, R"({"code":0,"message":"","result":{"isLocked":false,"resourceName":"x"}})"), 1);
  EXPECT_EQ(free.locked, 0);
  EXPECT_EQ(free.fileName[0], 0);

  // Type 306 has its own envelope rules. The code 3405 is accepted, even as text, and stays in the
  // header, while 3404 is refused. A missing code is accepted here, although the same body would
  // be refused by type 14.
  stRESULT_HEADER lf;
  EXPECT_EQ(Run(306, &lf, R"({"code":"3405","message":"locked already"})"), 1);
  EXPECT_EQ(lf.code, 3405);
  EXPECT_EQ(Run(306, &lf, R"({"code":3404,"message":"no"})"), 0);
  EXPECT_EQ(lf.code, 3404);
  EXPECT_EQ(Run(306, &lf, R"({"message":"no code"})"), 1);  // absent code reads 0
  EXPECT_EQ(Run(306, &lf, "garbage"), 0);
}

// This reply does not go through InterpretResponse but is taken from a parser that has already
// received the HTTP exchange. The envelope outcome is the same: "0" as text succeeds, and 17 fails
// with its code stored.
TEST_F(LegacyReplies, KickoutReadsTheExchangeParser) {
  // Plays one complete response into a parser. The header must come first, because ParseHeader
  // moves the offset and AppendBody gets the same buffer with that offset as its starting point.
  // The Content-Length is computed from the body so that the two agree.
  auto feed = [](CWebDAVParser& p, const std::string& body) {
    std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int32_t consumed = 0;
    p.ParseHeader(a.data(), static_cast<int32_t>(a.size()), &consumed);
    p.AppendBody(a.data(), static_cast<int32_t>(a.size()), &consumed, false);
  };
  stRESULT_HEADER h;
  CWebDAVParser ok;
  feed(ok, R"({"code":"0","message":"bye"})");
  EXPECT_EQ(InterpretKickoutResponse(&ok, &h), 1);
  EXPECT_EQ(Msg(h), u"bye");
  CWebDAVParser refused;
  feed(refused, R"({"code":17,"message":"no"})");
  EXPECT_EQ(InterpretKickoutResponse(&refused, &h), 0);
  EXPECT_EQ(h.code, 17);
  // A parser that was never fed has no body to read, and that is answered with 0. A missing record
  // is answered the same way, even when the parser holds a good reply.
  CWebDAVParser none;
  EXPECT_EQ(InterpretKickoutResponse(&none, &h), 0);
  EXPECT_EQ(InterpretKickoutResponse(&ok, nullptr), 0);
}

// For type 19 the HTTP status decides how the body is read: with 200 the bytes are file data, and
// with 422 or 401 they are a JSON error whose code is named resultcode instead of code.
TEST_F(LegacyReplies, DownloadStatusForms) {
  stDOWNLOAD_PARAM params;
  // The length must be given: built from the bare literal, the string would stop at the zero byte
  // after 10 characters. Ten, the zero and nine more make the 20 bytes, which proves that data is
  // copied by length and not as text.
  const std::string full("file bytes\0with zero", 20);
  {
    stLEGACY_DOWNLOAD_RESULT r;
    EXPECT_EQ(HttpRespParser::Instance().InterpretResponse(19, &params, &r, full.data(), 200, 20), 1);
    ASSERT_EQ(r.dataLength, 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), 20), full);
    // A shorter answer reuses the buffer.
    uint8_t* before = r.data;
    EXPECT_EQ(HttpRespParser::Instance().InterpretResponse(19, &params, &r, "abc", 200, 3), 1);
    EXPECT_EQ(r.data, before);
    EXPECT_EQ(r.dataLength, 3);
  }
  {
    stLEGACY_DOWNLOAD_RESULT r;
    // Answer 1 does not mean that a file arrived. With status 422 the error is delivered as a
    // result of its own, so callers have to look at the header code and at a dataLength of 0.
    EXPECT_EQ(Run(19, &r, R"({"resultcode":"1403","message":"gone"})", 422, &params), 1);
    EXPECT_EQ(r.header.code, 1403);
    EXPECT_EQ(Msg(r.header), u"gone");
    EXPECT_EQ(r.dataLength, 0);
  }
  {
    // An unauthorised answer is a failure, and its error text is no file data.
    stLEGACY_DOWNLOAD_RESULT r;
    EXPECT_EQ(Run(19, &r, R"({"resultcode":"2003","message":"session"})", 401, &params), 0);
    EXPECT_EQ(r.header.code, 2003);
    EXPECT_EQ(r.dataLength, 0);
    EXPECT_EQ(r.data, nullptr);
  }
  {
    stLEGACY_DOWNLOAD_RESULT r;
    // The record is used three times, since none of these calls may succeed. The body "abc" is
    // good data under 200, as shown above, so in the second run it is the missing parameters alone
    // that cause the refusal.
    EXPECT_EQ(Run(19, &r, "", 200, &params), 0);          // empty body
    EXPECT_EQ(Run(19, &r, "abc", 200, nullptr), 0);      // no parameters
    EXPECT_EQ(Run(19, &r, "not json", 422, &params), 0);  // error body that is not JSON
  }
}

// This reply has no code and message envelope; its members stand at the top level. Members of the
// wrong type fall back to an empty text or false and the answer stays 1, so "yes" does not grant
// access. Text that is not JSON fails.
TEST_F(LegacyReplies, AccessCheck) {
  stACL_CHECK_RESULT a;
  EXPECT_EQ(Run(460, &a, R"({"macAddress":"00-11","domainAclYn":"Y","userIp":"1.2.3.4","checkResult":true})"), 1);
  EXPECT_TRUE(a.checkResult);
  EXPECT_EQ(a.macAddress, "00-11");
  EXPECT_EQ(a.domainAclYn, "Y");
  EXPECT_EQ(a.userIp, "1.2.3.4");
  stACL_CHECK_RESULT b;
  EXPECT_EQ(Run(460, &b, R"({"macAddress":5,"checkResult":"yes"})"), 1);
  EXPECT_FALSE(b.checkResult);
  EXPECT_EQ(b.macAddress, "");
  EXPECT_EQ(Run(460, &b, "<html>"), 0);
  // One report in all: the wrongly typed members of the second reply were passed over silently,
  // and just the unreadable body is reported, with its text after the message.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, 3);
  EXPECT_EQ(reports[0].text, u"\"reader.parse( pHttpBuf, root )\" Error Msg:\n<html>");
}

// ---- Lists --------------------------------------------------------------------------------------

TEST_F(LegacyReplies, AllFolderListEntriesAndShareMarks) {
  // The logger is one shared instance, so this setting stays in force after the test ends. The
  // text that is searched further down is collected with the switch off.
  ServerRecordLogger::Instance().SetFullMessage(false);
  stSERVER_RESOURCE_LIST_RESULT r;
  r.list.resize(4);  // emptied first
  // Seven elements are sent and six are expected, since the null one is dropped without leaving a
  // gap. Later indexes are therefore shifted: F3 is at 2 and F4 at 3.
  const std::string body = R"({"code":0,"message":"","result":{"folderList":[
    {"resourceNo":11,"resourceKey":"F1","resourcePath":"/a","parentResourceKey":"P0","createDate":1614834367000,
     "isUploaded":true,"isLocked":true,"virus":"N","updateUser":"u1","copyright":"c"},
    {"resourceKey":"F2","memberShare":{"isRoot":true,"permissionId":12,"shareNo":3,"ownership":"W","ownerId":"o",
     "commentCount":4},"linkShare":{"shareNo":8,"isSecurity":true,"linkType":"R"}},
    null,
    {"resourceKey":"F3","memberShare":{"isRoot":false,"shareNo":3}},
    {"resourceKey":"F4","memberShare":{"isRoot":true,"permissionId":0,"shareNo":3}},
    {"resourceKey":"F5","linkShare":{}},
    {"resourceKey":"F6","memberShare":{"isRoot":false},"linkShare":{}}]}})";
  EXPECT_EQ(Run(403, &r, body), 1);
  ASSERT_EQ(r.list.size(), 6u);
  const auto& a = r.list[0];
  EXPECT_EQ(a.resourceNo, 11);
  EXPECT_EQ(a.path, u"/a");
  EXPECT_EQ(a.parentKey, u"P0");
  EXPECT_EQ(a.resourceType, u"folder");
  EXPECT_TRUE(a.isUploaded);
  EXPECT_TRUE(a.isLocked);
  EXPECT_EQ(a.updateUser, u"u1");
  FILETIME_VALUE want = 0;
  UnixMsToFileTime(1614834367000ULL, &want);
  EXPECT_EQ(a.createTime, want);
  std::vector<std::u16string> marks;
  for (const auto& e : r.list) marks.push_back(e.shareMark);
  // In order: F1 has no share and gives F; F2 is a share root with a link and gives X; F3 is a
  // member share below the root and gives S; F4 is a root without a link and gives N. F5 has just
  // a link, and F6 a link besides a share below the root, and both give U. An empty linkShare
  // object counts as a link.
  EXPECT_EQ(marks, (std::vector<std::u16string>{u"F", u"X", u"S", u"N", u"U", u"U"}));
  ASSERT_TRUE(r.list[1].memberShare);
  EXPECT_EQ(r.list[1].memberShare->shareNo, 12);  // share root: the permission id
  EXPECT_EQ(r.list[1].memberShare->commentCount, 4);
  EXPECT_EQ(r.list[1].linkShare->shareNo, 8);
  EXPECT_TRUE(r.list[1].linkShare->isSecurity);
  // This is F4, a share root whose permissionId is 0. A zero id is not taken over, so the shareNo
  // of 3 remains, whereas F2 had its 3 replaced by 12.
  EXPECT_EQ(r.list[3].memberShare->shareNo, 3);
  // The whole answer went to the server record's full-message text.
  EXPECT_NE(ServerRecordLogger::Instance().FullMessageText().find(u"GetAllFolderList Response Buffer:"),
            std::u16string::npos);

  // The report text is a beginning, not the whole, because the server's body may follow it. The
  // code is what the header must hold after the failure.
  struct Fail {
    const char* body;
    const char16_t* report;
    int32_t code;
  };
  // The rows fail at successive stages: text that is not JSON, no code, a code other than 0, and
  // no result. Just the third has a code to pass on, so the header shows 5 there and 0 elsewhere.
  for (const Fail& f : std::vector<Fail>{{"oops", u"GetAllFolderList phrase error#1=>oops", 0},
                                        {R"({"message":"m"})", u"GetAllFolderList error Code=>", 0},
                                        {R"({"code":"5","message":"m"})", u"GetAllFolderListresponse error=>", 5},
                                        {R"({"code":0,"message":"m"})", u"GetAllFolderList phrase error#2=>", 0}}) {
    SCOPED_TRACE(f.body);
    reports.clear();
    stSERVER_RESOURCE_LIST_RESULT x;
    x.list.resize(2);
    EXPECT_EQ(Run(403, &x, f.body), 0);
    EXPECT_TRUE(x.list.empty());
    EXPECT_EQ(x.header.code, f.code);
    ASSERT_EQ(reports.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix.
    EXPECT_EQ(reports[0].text.rfind(f.report, 0), 0u);
  }
}

// Type 404 differs from the folder list in three ways: it adds to the entries already present, it
// sets no share mark, and it ignores memberShare. One old entry plus two files gives three, as the
// null element is skipped.
TEST_F(LegacyReplies, MultiFileListAppends) {
  stSERVER_RESOURCE_LIST_RESULT r;
  r.list.resize(1);
  const std::string body = R"({"code":0,"message":"","result":{"fileList":[
    {"resourceNo":5,"resourceKey":"bad-key","resourceName":"a.txt","resourceSize":12345678901,
     "isUrlLink":false,"linkShare":{"shareNo":2,"linkType":"P"}},
    null,
    {"resourceKey":"K2","resourceName":"b.txt","memberShare":{"isRoot":true}}]}})";
  EXPECT_EQ(Run(404, &r, body), 1);
  ASSERT_EQ(r.list.size(), 3u);
  EXPECT_EQ(r.list[1].path, u"a.txt");
  EXPECT_EQ(r.list[1].resourceType, u"file");
  EXPECT_EQ(r.list[1].size, 12345678901LL);
  EXPECT_TRUE(r.list[1].isUrlLink);  // set by the link share
  EXPECT_EQ(r.list[1].shareMark, u"");
  EXPECT_FALSE(r.list[2].memberShare);
  EXPECT_TRUE(reports.empty());  // no key check for files
  // A result without a fileList is accepted and adds nothing, and the entries from the run before
  // remain.
  EXPECT_EQ(Run(404, &r, R"({"code":0,"message":"","result":{}})"), 1);
  EXPECT_EQ(r.list.size(), 3u);
}

// The file list finds an entry's members in one walk over it: each value
// must come out as the by-name readers take the member of that name, in any
// order, beside names that only begin or end alike, with values of the
// wrong kind, null or absent.
TEST_F(LegacyReplies, MultiFileListMembersReadAsByName) {
  const char* entries[] = {
      R"({"virus":"V","updateDate":1600000001000,"resourceSize":77,"resourceNo":9,"resourceName":"z.txt",
          "resourceKeys":"decoy","resourceKey":"K9","resource":"decoy","parentResourceKey":"P1",
          "linkShare":{"shareNo":4,"isSecurity":true,"linkType":"L"},"isUrlLink":false,"isUploaded":true,
          "isPasswordLocked":true,"isLocked":true,"isLocke":false,"createDate":1500000000000,"copyright":"C",
          "accessDate":1400000000000})",
      R"({"resourceNo":"5","resourceKey":7,"resourceName":["x"],"resourceSize":-1,"parentResourceKey":{},
          "createDate":"x","updateDate":-5,"accessDate":1e30,"copyright":false,"virus":1,"isUploaded":1,
          "isPasswordLocked":"true","isUrlLink":null,"isLocked":0,"linkShare":null})",
      R"({"resourceNo":null,"resourceKey":null,"resourceName":null,"resourceSize":null,"parentResourceKey":null,
          "createDate":null,"updateDate":null,"accessDate":null,"copyright":null,"virus":null,"isUploaded":null,
          "isPasswordLocked":null,"isUrlLink":null,"isLocked":null,"linkShare":null})",
      R"({})",
      R"({"resourceKey":"K\u00e9\u4e2d","resourceName":"a\u0000b","resourceSize":9223372036854775807,
          "createDate":253402300800000,"linkShare":{}})",
  };
  for (const char* text : entries) {
    SCOPED_TRACE(text);
    Json::Value f;
    // The entry is parsed on its own here and a second time inside an envelope by Run below. Both
    // sides thus start from the same text, and a failure to parse ends the test before meaningless
    // values are compared.
    ASSERT_TRUE(Json::Reader().parse(text, f));
    stSERVER_RESOURCE_INFO want;
    JsonGetInt64(f, "resourceNo", 0, want.resourceNo);
    JsonGetWString(f, "resourceKey", u"", want.resourceKey);
    JsonGetWString(f, "resourceName", u"", want.path);
    // One flag is handed to the size reader and to the three date readers, and it is used at the
    // end to decide whether the entry should have caused a report.
    bool wantBad = false;
    want.size = JsonGetListingSize(f, "resourceSize", wantBad);
    JsonGetWString(f, "parentResourceKey", u"", want.parentKey);
    want.createTime = JsonGetListingTime(f, "createDate", wantBad);
    want.updateTime = JsonGetListingTime(f, "updateDate", wantBad);
    want.accessTime = JsonGetListingTime(f, "accessDate", wantBad);
    JsonGetWString(f, "copyright", u"", want.copyright);
    JsonGetWString(f, "virus", u"", want.virus);
    JsonGetBool(f, "isUploaded", false, want.isUploaded);
    JsonGetBool(f, "isPasswordLocked", false, want.isPasswordLocked);
    JsonGetBool(f, "isUrlLink", false, want.isUrlLink);
    JsonGetBool(f, "isLocked", false, want.isLocked);
    // An empty object is not null to JsonCpp, so the last entry counts as having a link while null
    // and absent ones do not. Indexing a non-const value adds an absent member as null, which does
    // no harm here because the other members have been read by now.
    const bool wantLink = !f["linkShare"].isNull();

    // Cleared for each entry, since the count at the end of the loop is meant for this entry
    // alone.
    reports.clear();
    stSERVER_RESOURCE_LIST_RESULT r;
    EXPECT_EQ(Run(404, &r, std::string(R"({"code":0,"message":"","result":{"fileList":[)") + text + "]}}"), 1);
    ASSERT_EQ(r.list.size(), 1u);
    const stSERVER_RESOURCE_INFO& got = r.list[0];
    EXPECT_EQ(got.resourceNo, want.resourceNo);
    EXPECT_EQ(got.resourceKey, want.resourceKey);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.parentKey, want.parentKey);
    EXPECT_EQ(got.createTime, want.createTime);
    EXPECT_EQ(got.updateTime, want.updateTime);
    EXPECT_EQ(got.accessTime, want.accessTime);
    EXPECT_EQ(got.copyright, want.copyright);
    EXPECT_EQ(got.virus, want.virus);
    EXPECT_EQ(got.isUploaded, want.isUploaded);
    EXPECT_EQ(got.isPasswordLocked, want.isPasswordLocked);
    EXPECT_EQ(got.isLocked, want.isLocked);
    // Having a link share makes the entry a URL link whatever the isUrlLink member says: the first
    // entry sends false together with a link, and true is expected.
    EXPECT_EQ(got.isUrlLink, want.isUrlLink || wantLink);
    // A fatal check, because the block below follows the pointer when a link is expected.
    ASSERT_EQ(static_cast<bool>(got.linkShare), wantLink);
    if (wantLink) {
      int64_t shareNo = 0;
      bool security = false;
      std::u16string type;
      JsonGetInt64(f["linkShare"], "shareNo", 0, shareNo);
      JsonGetBool(f["linkShare"], "isSecurity", false, security);
      JsonGetWString(f["linkShare"], "linkType", u"", type);
      EXPECT_EQ(got.linkShare->shareNo, shareNo);
      EXPECT_EQ(got.linkShare->isSecurity, security);
      EXPECT_EQ(got.linkShare->linkType, type);
    }
    // The entry's report line follows the same values.
    EXPECT_EQ(reports.size(), want.resourceKey.empty() || wantBad ? 1u : 0u);
  }
}

// The sent count is not trusted to size anything; the array decides how many entries there are.
TEST_F(LegacyReplies, ChangeListCountBoundedByTheArray) {
  stSYNC_UPDATE_LIST_RESULT r;
  EXPECT_EQ(Run(131, &r,
                R"({"code":0,"message":"","result":{"count":3,"serverBaseTime":1614834367000,
                  "updateList":[{"resourceKey":"A","resourceName":"a","createDate":1000,"updateDate":2000},
                                {"resourceKey":"B"}]}})"),
            1);
  EXPECT_EQ(r.serverBaseTime, 1614834367000LL);
  ASSERT_EQ(r.list.size(), 2u);  // the count of 3 makes up no third entry
  EXPECT_EQ(r.list[0].resourceName, u"a");
  FILETIME_VALUE want = 0;
  UnixMsToFileTime(2000, &want);
  EXPECT_EQ(r.list[0].updateTime, want);
  // A date that is absent leaves a plain 0 in the field. The shared folder list differs: there the
  // modify time is the converted form of zero milliseconds.
  EXPECT_EQ(r.list[1].createTime, 0u);
  stSYNC_UPDATE_LIST_RESULT huge;
  // With the largest 32-bit count and a single empty object, one entry must come out. Reserving or
  // looping by the count would take enormous memory or read past the array.
  EXPECT_EQ(Run(131, &huge, R"({"code":0,"message":"","result":{"count":2147483647,"updateList":[{}]}})"), 1);
  EXPECT_EQ(huge.list.size(), 1u);
  stSYNC_UPDATE_LIST_RESULT noList;
  EXPECT_EQ(Run(131, &noList, R"({"code":0,"message":"","result":{"count":50}})"), 1);
  EXPECT_TRUE(noList.list.empty());
  EXPECT_EQ(Run(131, &noList, R"({"code":0,"message":""})"), 1);
}

// Elements are kept just when resourceType is "folder": S2 is a file and S3 names no type, so
// three of the five remain. The totalCount of 6 adds nothing, but a negative one makes the reply
// fail.
TEST_F(LegacyReplies, SharedFolderList) {
  stSERVER_FOLDER_LIST_RESULT r;
  const std::string body = R"({"code":0,"message":"","result":{"totalCount":6,"list":[
    {"resourceType":"folder","resourceLocation":3,"resourceNo":77,"resourcePath":"/top/shared/","resourceKey":"S1",
     "ownerNickname":"nick","inviteDate":1614834367000,"memberShare":{"shareNo":9,"ownerId":"owner1"}},
    {"resourceType":"file","resourceKey":"S2"},
    {"resourceKey":"S3"},
    {"resourceType":"folder","resourcePath":"noslash","memberShare":{"ownership":"W"},"storage":"cloud"},
    {"resourceType":"folder","memberShare":{"ownership":"R"}}]}})";
  EXPECT_EQ(Run(50, &r, body), 1);
  ASSERT_EQ(r.list.size(), 3u);
  const auto& a = r.list[0];
  EXPECT_EQ(a.resourceLocation, 3u);
  EXPECT_EQ(a.shareNo, 9u);
  EXPECT_EQ(a.resourceNo, 77u);
  EXPECT_EQ(a.subFolderCount, 1u);
  // "R" and an absent ownership both give 1, and "W" gives 7.
  EXPECT_EQ(a.ownership, 1u);  // ownership absent: "R"
  EXPECT_EQ(std::u16string(a.ownerId), u"owner1");
  // The name is not sent but taken from resourcePath, as the last part between slashes:
  // "/top/shared/" gives "shared". The path "noslash" has no such part and leaves the name empty,
  // as checked below.
  EXPECT_EQ(std::u16string(a.name), u"shared");
  EXPECT_EQ(std::u16string(a.ownerNickname), u"nick");
  EXPECT_EQ(a.storage, u"tpfs");
  FILETIME_VALUE zero = 0;
  UnixMsToFileTime(0, &zero);
  // The entry sends an inviteDate, but it must not end up here: the modify time is expected to be
  // the conversion of zero.
  EXPECT_EQ(a.modifyTime, zero);
  EXPECT_EQ(r.list[1].ownership, 7u);
  EXPECT_EQ(r.list[1].name[0], 0);
  EXPECT_EQ(r.list[1].storage, u"cloud");
  // When no owner is sent the field holds the text "0", not an empty string, so a test for
  // emptiness would not detect it.
  EXPECT_EQ(std::u16string(r.list[1].ownerId), u"0");
  EXPECT_EQ(r.list[2].ownership, 1u);
  stSERVER_FOLDER_LIST_RESULT bad;
  EXPECT_EQ(Run(50, &bad, R"({"code":0,"message":"","result":{"totalCount":-1,"list":[]}})"), 0);
}

// The same body is read as type 177 and as type 178, which makes the differences visible: the name
// comes from groupFolderName or from name, the role from olbrixUserRole or from userRole, and a
// missing folder kind becomes M or O.
TEST_F(LegacyReplies, GroupAndCompanyDrives) {
  const std::string body = R"({"code":0,"message":"","result":[
    {"groupId":"G1","groupFolderName":"Team","name":"CompanyName","olbrixUserRole":"admin","userRole":"member",
     "resourceKey":"RK1","resourceNo":5,"shareNo":6,"deptCd":"D","domainId":3,"domainType":"T","ownership":"W",
     "resourceLocation":2,"createDate":1000,"iconType":"i","iconUploadPath":"/p"},
    {"groupId":"G2","groupFolderType":"o","resourceKey":"RK2"},
    null]})";
  stGROUP_DRIVE_LIST_RESULT g;
  EXPECT_EQ(Run(177, &g, body), 1);
  // Type 177 takes G1 alone, while type 178 below takes G1 and G2. The null element is dropped by
  // both.
  ASSERT_EQ(g.drives.size(), 1u);
  const auto& d = g.drives[0];
  EXPECT_EQ(d.name, u"Team");
  EXPECT_EQ(d.role, u"admin");
  EXPECT_EQ(d.folderKind, u"M");
  EXPECT_EQ(d.storage, u"TPFS");
  EXPECT_EQ(d.resourceType, u"folder");
  EXPECT_EQ(d.resourceNo, 5);
  EXPECT_EQ(d.shareNo, 6);
  EXPECT_EQ(d.domainId, 3);
  EXPECT_EQ(d.resourceLocation, 2);
  EXPECT_EQ(d.marker1, 1);
  EXPECT_EQ(d.marker2, 0);
  EXPECT_EQ(d.marker3, 1);
  stGROUP_DRIVE_LIST_RESULT c;
  EXPECT_EQ(Run(178, &c, body), 1);
  ASSERT_EQ(c.drives.size(), 2u);
  EXPECT_EQ(c.drives[0].name, u"CompanyName");
  EXPECT_EQ(c.drives[0].role, u"member");
  EXPECT_EQ(c.drives[0].folderKind, u"O");
  // A kind that is sent is kept in its own letter case, so the lower-case "o" remains distinct
  // from the upper-case O that stands in for a missing one.
  EXPECT_EQ(c.drives[1].folderKind, u"o");
  EXPECT_EQ(Run(178, &c, R"({"code":0,"message":""})"), 1);
}

TEST_F(LegacyReplies, LoginListBoundedAndRepeatCheck) {
  // Fixes the machine's own address, so the repeat check does not depend on where the tests run.
  HttpRespParser::SetLocalAddressSource([] { return std::vector<std::string>{"192.0.2.7"}; });
  stLOGIN_LIST_RESULT r;
  EXPECT_EQ(Run(410, &r,
                R"({"code":0,"message":"","result":[{"clientIp":"198.51.100.1","clientKey":"C1","loginDate":5000},
                   {"clientIp":"198.51.100.2","clientKey":"C2"}]})"),
            1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.entries[0].clientKey, u"C1");
  FILETIME_VALUE want = 0;
  UnixMsToFileTime(5000, &want);
  EXPECT_EQ(r.entries[0].loginTime, want);
  // Five clients: only the record's three entries are written and counted.
  stLOGIN_LIST_RESULT five;
  std::string many = R"({"code":0,"message":"","result":[)";
  // The comma goes before each element except the first. The last digit of an address is its
  // index, so entry 2 must end in .2, which shows that the first elements are kept and not the
  // last.
  for (int i = 0; i < 5; ++i) many += std::string(i ? "," : "") + R"({"clientIp":"203.0.113.)" + std::to_string(i) + "\"}";
  many += "]}";
  EXPECT_EQ(Run(410, &five, many), 1);
  EXPECT_EQ(five.count, kLoginListEntries);
  EXPECT_EQ(five.entries[2].clientIp, u"203.0.113.2");
  // The same outside address twice is a repeat; the machine's own is not.
  stLOGIN_LIST_RESULT rep;
  EXPECT_EQ(Run(410, &rep, R"({"code":0,"message":"","result":[{"clientIp":"198.51.100.9"},{"clientIp":"198.51.100.9"}]})"), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text.rfind(u"Get loginIP repeat:%s", 0), 0u);
  // The entries are filled and counted before the repeat is looked for, so the record is complete
  // although the answer is 0.
  EXPECT_EQ(rep.count, 2);
  stLOGIN_LIST_RESULT own;
  EXPECT_EQ(Run(410, &own, R"({"code":0,"message":"","result":[{"clientIp":"192.0.2.7"},{"clientIp":"192.0.2.7"}]})"), 1);
  stLOGIN_LIST_RESULT blank;
  EXPECT_EQ(Run(410, &blank, R"({"code":0,"message":"","result":[{},{}]})"), 0);  // two empty IPs are equal
}

// Asks the real machine, so it needs no fixture and can check just the form of the texts. If no
// address is found, the loop does not run and the test passes.
TEST(LegacyLocalAddresses, HostNameLookupGivesDottedTexts) {
  for (const std::string& a : GetLocalIpv4Addresses()) {
    int parts[4];
    EXPECT_EQ(std::sscanf(a.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]), 4) << a;
  }
}

// ---- Account and settings -----------------------------------------------------------------

TEST_F(LegacyReplies, UserInformation) {
  stUSER_INFO_RESULT u;
  EXPECT_EQ(Run(4, &u, R"({"code":0,"message":"","result":{"userId":"alice","userIdx":42,"cmsDomain":"cms.example",
      "usePrivateFolder":true,"isReadOnly":false,"useDocIndex":true,"useOlbrix":true,"isShareAgreed":true,
      "storage":"cloud","share":{"maxShareFolderCount":10,"maxShareUrlCount":20,"maxShareUserCount":30},
      "serviceUse":{"serviceAuth":"drive,mail_web,office"},"resourceLocation":4294967295,
      "useExtGroupFileTransfer":true}})"),
            1);
  EXPECT_EQ(std::u16string(u.userId), u"alice");
  EXPECT_EQ(u.userIdx, 42u);
  EXPECT_EQ(std::u16string(u.cmsDomain), u"cms.example");
  EXPECT_EQ(u.usePrivateFolder, 1);
  EXPECT_EQ(u.isReadOnly, 0);
  EXPECT_EQ(u.useService, 1);
  EXPECT_EQ(u.isShareAgreed, 1);
  EXPECT_EQ(u.isCloudStorage, 1);
  EXPECT_EQ(u.maxShareUserCount, 30u);
  // serviceAuth is a comma-separated list, and the entry mail_web in it turns this flag on.
  EXPECT_EQ(u.useMailWeb, 1);
  EXPECT_EQ(u.useVersion, 1);  // absent
  EXPECT_EQ(u.useExtGroupFileTransfer, 1);
  // 4294967295 is all ones in 32 bits, which read as a signed number is -1, and the field holds
  // that number as text. The small value 2 in the next reply comes out unchanged.
  EXPECT_EQ(std::u16string(u.resourceLocation), u"-1");
  stUSER_INFO_RESULT v;
  // The storage name is matched with its case, so "Cloud" is not cloud storage. The numeric 0 for
  // useVersion is ignored and the default of 1 stays; the boolean false in the third reply is what
  // switches it off.
  EXPECT_EQ(Run(4, &v, R"({"code":0,"message":"","result":{"storage":"Cloud","useVersion":0,"resourceLocation":2}})"), 1);
  EXPECT_EQ(v.isCloudStorage, 0);
  EXPECT_EQ(v.useVersion, 1);  // only a boolean is taken
  EXPECT_EQ(v.useExtGroupFileTransfer, 0);
  EXPECT_EQ(std::u16string(v.resourceLocation), u"2");
  stUSER_INFO_RESULT w;
  EXPECT_EQ(Run(4, &w, R"({"code":0,"message":"","result":{"useVersion":false}})"), 1);
  EXPECT_EQ(w.useVersion, 0);
  EXPECT_EQ(Run(4, &w, R"({"code":0,"message":"","result":{"userIdx":-3}})"), 0);  // cannot be unsigned
}

TEST_F(LegacyReplies, QuotaAndDataHome) {
  stDISK_SPACE_RESULT q;
  // The member cycle is an object that contains a cycle of its own: the inner 2 goes to the cycle
  // field, and the size beside it to cycleSize.
  EXPECT_EQ(Run(8, &q, R"({"code":0,"message":"","result":{"totalQuota":107374182400,"usedQuota":5,"unusedQuota":6,
      "fileMaxSize":7,"cycle":{"cycle":2,"size":99},"dataHomeUsedQuota":12}})"),
            1);
  EXPECT_EQ(q.totalQuota, 107374182400LL);
  EXPECT_EQ(q.cycle, 2);
  EXPECT_EQ(q.cycleSize, 99);
  EXPECT_EQ(q.dataHomeUsedQuota, 12);
  EXPECT_EQ(q.hasDataHomeQuota, 1);
  EXPECT_EQ(q.familyShareQuota, 0);
  // Used and unused are -1 when the family members are absent, so that a real amount of 0 can be
  // told from no information. The share amount is 0 in that case, and hasFamilyQuota gives the
  // clear answer.
  EXPECT_EQ(q.familyUsedQuota, -1);
  EXPECT_EQ(q.familyUnusedQuota, -1);
  EXPECT_EQ(q.hasFamilyQuota, 0);
  stDISK_SPACE_RESULT f;
  EXPECT_EQ(Run(8, &f, R"({"code":0,"message":"","result":{"familyShareQuota":100,"familyUsedQuota":30,
      "familyUnusedQuota":70,"dataHomeUsedQuota":"12"}})"),
            1);
  EXPECT_EQ(f.hasFamilyQuota, 1);
  EXPECT_EQ(f.familyUsedQuota, 30);
  EXPECT_EQ(f.familyUnusedQuota, 70);
  // The text "12" is not taken as a number, so the data home quota counts as absent although the
  // member was sent.
  EXPECT_EQ(f.hasDataHomeQuota, 0);

  stDATA_HOME_RESULT h;
  EXPECT_EQ(Run(304, &h, R"({"code":0,"message":"","result":{"homeId":"H1","isExpired":true,"gotoUrl":"https://x"}})"), 1);
  // An expired home is still a valid answer; the two flags are independent. Just a refused reply,
  // such as the one with code 3 below, leaves valid at 0.
  EXPECT_EQ(h.valid, 1);
  EXPECT_EQ(h.expired, 1);
  EXPECT_EQ(h.homeId, u"H1");
  EXPECT_EQ(h.gotoUrl, u"https://x");
  stDATA_HOME_RESULT e;
  EXPECT_EQ(Run(304, &e, R"({"code":3,"message":"","result":{}})"), 0);
  EXPECT_EQ(e.valid, 0);
}

TEST_F(LegacyReplies, CompanyPropertyAndLegacyFileInfo) {
  stCOMPANY_PROPERTY_RESULT c;
  EXPECT_EQ(Run(176, &c, R"({"code":0,"message":"","result":{"groupId":"G","name":"N","resourceKey":"K",
      "resourceNo":"123","status":"ok","domainId":4,"createDate":1614834367000,"membersOnly":true,"visible":true}})"),
            1);
  // This field is text, so the quoted "123" is kept as it is, while the bare number 123 in the
  // next reply leaves it empty and the answer still 1.
  EXPECT_EQ(c.resourceNo, u"123");
  EXPECT_EQ(c.createDate, 1614834367000ULL);
  EXPECT_TRUE(c.membersOnly);
  EXPECT_FALSE(c.linkPermitted);
  EXPECT_TRUE(c.visible);
  stCOMPANY_PROPERTY_RESULT n;
  EXPECT_EQ(Run(176, &n, R"({"code":0,"message":"","result":{"resourceNo":123}})"), 1);
  EXPECT_EQ(n.resourceNo, u"");  // only taken as a string

  struct Case {
    const char* folderType;
    int32_t want;
  };
  // Matching depends on case: "Shared" is treated like the unknown "x" and gives 0. As "my" gives
  // 0 too, the result cannot tell a private folder from an unrecognised one.
  for (const Case& k : std::vector<Case>{{"my", 0}, {"shared", 1}, {"group", 2}, {"Shared", 0}, {"x", 0}}) {
    stFILE_LEGACY_INFO_RESULT f;
    EXPECT_EQ(Run(75, &f, std::string(R"({"code":0,"message":"","result":{"folderType":")") + k.folderType +
                              R"(","ownerIdx":3,"ownerIdc":4,"shareNo":5,"subPath":"/s","resourcePath":"/r"}})"),
              1);
    EXPECT_EQ(f.folderType, k.want) << k.folderType;
    EXPECT_EQ(f.ownerIdx, 3u);
    EXPECT_EQ(f.shareNo, 5u);
    EXPECT_EQ(std::u16string(f.resourcePath), u"/r");
  }
  // Checked before the next run, so the single report found afterwards must come from the large
  // number.
  EXPECT_TRUE(reports.empty());
  stFILE_LEGACY_INFO_RESULT big;
  // 5000000000 does not fit in 32 bits, whose limit is 4294967295. The value is stored whole and
  // the reply accepted, but it is reported.
  EXPECT_EQ(Run(75, &big, R"({"code":0,"message":"","result":{"shareNo":5000000000}})"), 1);
  EXPECT_EQ(big.shareNo, 5000000000ULL);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text.rfind(u"\"root[\"result\"][\"shareNo\"].asUInt()\" Error Msg:\n", 0), 0u);
}

TEST_F(LegacyReplies, LinkConfigurations) {
  struct Days {
    const char* member;
    int32_t want;
  };
  // The period has two outcomes: 7 when the sent limit is at least 7 days, so 30 is lowered to 7,
  // and -1 when it is smaller or absent, so 6 gives -1.
  for (const Days& d : std::vector<Days>{{R"(,"maxLinkExpiredDays":30)", 7},
                                         {R"(,"maxLinkExpiredDays":7)", 7},
                                         {R"(,"maxLinkExpiredDays":6)", -1},
                                         {"", -1}}) {
    stLINK_CONFIG_RESULT c;
    EXPECT_EQ(Run(400, &c, std::string(R"({"code":0,"message":"","result":{"useOfficeLink":true,"useSecurityLink":true)") +
                               d.member + "}}"),
              1);
    EXPECT_TRUE(c.officeLink);
    EXPECT_FALSE(c.publicLink);
    EXPECT_TRUE(c.securityLink);
    EXPECT_EQ(c.maxValidityPeriod, d.want) << d.member;
  }
  stLINK_CONFIG_RESULT e;
  // The same empty result is refused by type 400 and accepted by type 402, which in turn refuses
  // an array in place of the object.
  EXPECT_EQ(Run(400, &e, R"({"code":0,"message":"","result":{}})"), 0);
  EXPECT_EQ(Run(402, &e, R"({"code":0,"message":"","result":{}})"), 1);
  EXPECT_EQ(Run(402, &e, R"({"code":0,"message":"","result":[]})"), 0);

  stLINK_CONFIG_RESULT g;
  EXPECT_EQ(Run(402, &g, R"({"code":0,"message":"","result":{"useLink":"y","isShareLinkAvailable":true,
      "useShareLink":false,"maxLinkExpiredDays":9}})"),
            1);
  // The lower-case "y" is accepted for useLink. The public link follows isShareLinkAvailable here,
  // for useShareLink is false.
  EXPECT_TRUE(g.publicLink);
  EXPECT_EQ(g.maxValidityPeriod, 7);
  for (const char* use : {R"("useLink":"N",)", ""}) {
    stLINK_CONFIG_RESULT n;
    // The values are preset to on so that it shows when they are switched off. Without a yes in
    // useLink the reader must reset them and the period to -1, even though isShareLinkAvailable is
    // true.
    n.officeLink = n.publicLink = true;
    n.maxValidityPeriod = 7;
    EXPECT_EQ(Run(402, &n, std::string(R"({"code":0,"message":"","result":{)") + use +
                               R"("isShareLinkAvailable":true}})"),
              1);
    EXPECT_FALSE(n.officeLink);
    EXPECT_FALSE(n.publicLink);
    EXPECT_EQ(n.maxValidityPeriod, -1);
  }

  stSHARED_LINK_CONFIG_RESULT s;
  EXPECT_EQ(Run(401, &s, R"({"code":0,"message":"","result":{"useVersion":false,"linkConfig":{"usePasswordLink":true}}})"), 1);
  EXPECT_FALSE(s.useVersion);
  EXPECT_TRUE(s.passwordLink);
  stSHARED_LINK_CONFIG_RESULT t;
  // The version flag is stored before the link part is read, so a record can be partly filled when
  // the answer is 0. Callers must not take such a failure to mean that nothing changed.
  EXPECT_EQ(Run(401, &t, R"({"code":0,"message":"","result":{"useVersion":false,"linkConfig":{}}})"), 0);
  EXPECT_FALSE(t.useVersion);  // already set when the link part fails
}

}  // namespace
