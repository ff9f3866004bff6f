// Answer readers, error tables and URL helpers of the REST layer, fed with
// answer texts directly (no server).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HttpRespParser.h"
#include "JsonGetters.h"
#include "RequestConvert.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"
#include "testing/text_match.h"

namespace {

// Feeds answer texts and URLs straight into the readers of the REST layer and checks the values,
// defaults and error codes that come out. The request objects are built on a processor made from a
// null pointer, and the tests call only their parsing and formatting methods, so nothing is sent.
// Parse errors are not thrown but stored in the processor's RequestErrorInfo, which the requests
// of a test share; it has to be reset wherever a case must not see the error of the one before.
// The later tests call the free helper functions directly.
struct Case {
  const char* answer;
  bool ok;
  int64_t resultError;
  int64_t socketError;
  int32_t linkKind;
  const char* serverText;
};

class ParsingTest : public ::testing::Test {
 protected:
  RequestProcessor processor{nullptr};
};

TEST_F(ParsingTest, ErrorBodyReaderTellsBothFormsApart) {
  // A code with a "message" is read as a number from its leading part, so " -12x" gives -12 and a
  // name gives 0, which is success. A code with a "description" is looked up as a name, and an
  // unknown name gives -1. Without either companion, or when the code is not a string, the body is
  // no error. Text that is not JSON sets only the socket error.
  const Case cases[] = {
      {R"({"code":"0","message":"ok","result":{}})", true, 0, 0, 0, ""},
      {R"({"code":"1003","message":"full"})", false, 1003, 0, 0, ""},
      {R"({"code":" -12x","message":"m"})", false, -12, 0, 0, ""},
      {R"({"code":"NOT_FOUND","description":"gone"})", false, 36, 0, 6, "gone"},
      {R"({"code":"NOT_FOUND","message":"gone"})", true, 0, 0, 0, ""},  // the name reads as 0
      {R"({"code":"SOMETHING_NEW","description":"d"})", false, -1, 0, 0, "d"},
      {R"({"code":"ACCESS_DENIED","description":"no"})", false, 4101, 0, 4, "no"},
      {R"({"code":"LOCKED_FILE","description":"l"})", false, 1078, 0, 0, "l"},
      {R"({"code":"ALREADY_LOCKED_FILE","description":"l"})", false, 1078, 0, 0, "l"},
      {R"({"code":"URL_LINK_ALREADY_EXIST","description":"x"})", false, -1, 0, 7, "x"},
      {R"({"result":1})", true, 0, 0, 0, ""},
      {R"({"code":5,"message":"number code"})", true, 0, 0, 0, ""},
      {R"({"code":"5"})", true, 0, 0, 0, ""},
      {"", false, 0, -981, 0, ""},
      {"{not json", false, 0, -981, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    stRESOURCE_LIST_PARAM p;
    ResourceListRequest r(&processor, &p, 1000);
    // The cases share the processor, and those that succeed expect zeros, which an error left from
    // the previous case would spoil.
    processor.GetErrorInfo().Reset();
    Json::Value v;
    int dummy = 0;
    EXPECT_EQ(r.ParseErrorBody(c.answer, &dummy, v), c.ok);
    RequestErrorInfo& e = processor.GetErrorInfo();
    EXPECT_EQ(e.GetResultError(), c.resultError);
    EXPECT_EQ(e.GetSocketError(), c.socketError);
    EXPECT_EQ(e.GetLinkErrorKind(), c.linkKind);
    EXPECT_EQ(e.GetServerErrorText(), c.serverText);
  }
  stRESOURCE_LIST_PARAM p;
  ResourceListRequest r(&processor, &p, 1000);
  Json::Value v;
  int dummy = 0;
  // A null answer is a bad parameter, -982, and so differs from an empty text, which is unreadable
  // JSON, -981. A null result pointer counts as a bad parameter too, even with a valid body.
  EXPECT_FALSE(r.ParseErrorBody(nullptr, &dummy, v));
  EXPECT_EQ(processor.GetErrorInfo().GetSocketError(), -982);
  EXPECT_EQ(processor.GetErrorInfo().GetSocketErrorName(), "ErrRespJosnParamter");
  processor.GetErrorInfo().Reset();
  EXPECT_FALSE(r.ParseErrorBody("{}", nullptr, v));
  EXPECT_EQ(processor.GetErrorInfo().GetSocketError(), -982);
}

TEST_F(ParsingTest, ErrorKindOrderAndResetKeepsName) {
  RequestErrorInfo e;
  e.SetRequestName("UploadRequest");
  e.SetSocketError(-1000, "ErrSocketConnect");
  e.SetHttpError(404, "NotFound");
  // The socket error wins over the HTTP error that was set after it. Once it is reset, the same
  // 404 gives kind 24.
  EXPECT_EQ(e.GetErrorKind(), -1000);
  e.Reset();
  // A reset puts the status to 200 and not to 0.
  EXPECT_EQ(e.GetHttpStatus(), 200);
  EXPECT_EQ(e.GetRequestName(), "UploadRequest");
  e.SetHttpError(404, "NotFound");
  EXPECT_EQ(e.GetErrorKind(), 24);
  e.Reset();
  e.SetResultError(1008, "dup");
  EXPECT_EQ(e.GetErrorKind(), 7);
  EXPECT_EQ(MapServerErrorName("IP_ADDRESS_RESTRICTED"), 5202);
  EXPECT_EQ(MapServerErrorName("not_found"), -1);  // exact case
  EXPECT_EQ(LinkErrorKindOfName("INVALID_PARAMETER"), 1);
  // A name without a link kind gives 0 here, while a name unknown to MapServerErrorName gives -1.
  EXPECT_EQ(LinkErrorKindOfName("EXCEED_CAPACITY"), 0);
}

TEST_F(ParsingTest, ContentTypeKinds) {
  EXPECT_EQ(IsJsonContentType("Content-Type: application/json"), 1);
  // Plain text counts as JSON as well. The header name is matched in any case, and parameters and
  // a line end may follow. Another content type gives 2, and a line that is not this header gives
  // 0.
  EXPECT_EQ(IsJsonContentType("content-type: text/plain; charset=UTF-8\r\n"), 1);
  EXPECT_EQ(IsJsonContentType("Content-Type: application/octet-stream"), 2);
  EXPECT_EQ(IsJsonContentType("X-Json: yes"), 0);
}

TEST_F(ParsingTest, UrlHelpers) {
  // "keep" is a marker: it shows whether a refused URL left the outputs alone.
  std::string host = "keep", path = "keep";
  EXPECT_TRUE(SplitUrlHostPath("https://up.example/rl/11/file/upload/7?uploadId=7&service=drive", host, path));
  EXPECT_EQ(host, "up.example");
  EXPECT_EQ(path, "/rl/11/file/upload/7?uploadId=7&service=drive");
  EXPECT_TRUE(SplitUrlHostPath("https://h/p", host, path));
  EXPECT_EQ(host, "h");
  EXPECT_EQ(path, "/p");
  host = path = "keep";
  EXPECT_FALSE(SplitUrlHostPath("no-scheme/path", host, path));
  EXPECT_EQ(host, "keep");
  // An empty URL is accepted and clears both outputs, unlike a malformed one, which leaves them as
  // they were.
  EXPECT_TRUE(SplitUrlHostPath("", host, path));
  EXPECT_EQ(host, "");
  EXPECT_EQ(path, "");

  // The same texts are accepted as by the pattern ".*//.*/.*" (no line
  // breaks, "//", then a slash), whatever their length. (Its "." takes no
  // line break: spelt out for the matcher here, whose "." takes a CR.)
  for (const char* text : {"a//b/c", "///", "//x/", "a//b", "a/b/c", "https://h\n/p", "https://h/p\r",
                           "x\n//h/p", "h//a//b", "://h/p?q=//"}) {
    SCOPED_TRACE(text);
    host = path = "keep";
    bool accepted = plat::testing::FullMatch(text, R"([^\r\n]*//[^\r\n]*/[^\r\n]*)");
    EXPECT_EQ(SplitUrlHostPath(text, host, path), accepted);
    if (!accepted) {
      EXPECT_EQ(host, "keep");
      EXPECT_EQ(path, "keep");
    }
  }
  // A URL far beyond what a regular expression's recursion survives.
  std::string longUrl = "https://up.example/" + std::string(200000, 'p');
  EXPECT_TRUE(SplitUrlHostPath(longUrl.c_str(), host, path));
  EXPECT_EQ(host, "up.example");
  // The 200000 letters and the slash in front of them, which belongs to the path.
  EXPECT_EQ(path.size(), 200001u);
  host = "keep";
  std::string longNoSlash = "https://" + std::string(200000, 'h');
  EXPECT_FALSE(SplitUrlHostPath(longNoSlash.c_str(), host, path));
  EXPECT_EQ(host, "keep");

  std::string p, q;
  SplitPathAndQuery("/up/1", p, q);
  EXPECT_EQ(p, "/up/1");
  EXPECT_EQ(q, "");
  // Only the first "?" splits; later ones stay in the query.
  SplitPathAndQuery("/up/1?a=b?c", p, q);
  EXPECT_EQ(p, "/up/1");
  EXPECT_EQ(q, "a=b?c");
  std::string d = "n=";
  EXPECT_EQ(AppendDecimal(d, -42), "n=-42");

  // Twice replaced; inserted text not scanned again.
  EXPECT_EQ(ReplacePlaceholder<std::string>("/{location}/x/{location}", "{location}", "{location}1"),
            "/{location}1/x/{location}1");
  // Works on UTF-8 bytes, so the umlaut becomes two escapes. A space turns into %20 and not "+",
  // and a real plus is escaped.
  EXPECT_EQ(QueryEncode("a b/ä+1"), "a%20b%2F%C3%A4%2B1");
}

TEST_F(ParsingTest, ParallelInitPartCountIsBoundByTheFile) {
  ParallelFileInfo info;
  stPARALLEL_INIT_RESULT init;
  info.uploadHost = "up.example";
  info.uploadUrl = "/rl/11/file/upload/9";
  // 10 bytes in parts of 4 make three parts (4 + 4 + 2), the upper bound for the counts below.
  info.fileSize = 10;
  info.partSize = 4;
  ParallelInitRequest r(&processor, &info, 1000);
  r.MakeUrl();
  r.MakeHeaders();
  // An upload URL without a query: the format's "?" is followed by "&writeMode=".
  EXPECT_EQ(r.m_strPath, "/rl/11/file/upload/9/parallel-upload-init.api?&writeMode=none&parallel-part-size=4");
  ASSERT_EQ(r.m_headerLines.size(), 1u);
  EXPECT_EQ(r.m_headerLines[0], "X-Upload-Content-Length:10");

  r.ParseResponse(R"({"parallel-key":77,"part-count":3,"part-info":[
      {"part-no":1,"start-offset":0,"end-offset":3,"size-to-write":4},
      {"part-no":2,"start-offset":4,"end-offset":7,"size-to-write":4}]})",
                  0, &init);
  // The key may come as a JSON number and is kept as text.
  EXPECT_EQ(init.parallelKey, "77");
  // The announced count sets the size of the list, not the number of elements sent: two were
  // described, and the third stays zeroed.
  ASSERT_EQ(init.parts.size(), 3u);
  EXPECT_EQ(init.parts[1].startOffset, 4u);
  EXPECT_EQ(init.parts[2].partNo, 0u);  // missing element: all zero
  EXPECT_EQ(init.parts[2].sizeToWrite, 0u);

  // A count far beyond what the file can hold is cut to the part count of the file.
  r.ParseResponse(R"({"parallel-key":"k","part-count":2000000000})", 0, &init);
  EXPECT_EQ(init.parts.size(), 3u);
  // A key that is an object reads as empty, and a negative count gives no parts.
  r.ParseResponse(R"({"parallel-key":{},"part-count":-4})", 0, &init);
  EXPECT_EQ(init.parallelKey, "");
  EXPECT_TRUE(init.parts.empty());

  // Without a part size the count cannot be checked: the answer is refused.
  for (int64_t partSize : {int64_t(0), int64_t(-1)}) {
    SCOPED_TRACE(partSize);
    processor.GetErrorInfo().Reset();
    // The request was given a pointer to info, so the change reaches the next ParseResponse.
    info.partSize = partSize;
    info.fileSize = int64_t(1) << 40;
    // Old parts are put in first to show that a refused answer empties the list. The capacity must
    // not grow either, which would betray a reservation made from the server's count.
    init.parts.assign(2, stPARALLEL_PART{});
    const size_t capacity = init.parts.capacity();
    r.ParseResponse(R"({"parallel-key":"k","part-count":2147483647})", 0, &init);
    EXPECT_TRUE(init.parts.empty());
    EXPECT_LE(init.parts.capacity(), capacity) << "nothing sized by the server's count";
    EXPECT_EQ(processor.GetErrorInfo().GetSocketError(), kSockErrJsonParameter);
  }
}

TEST_F(ParsingTest, ListingAndPropertyReaders) {
  stRESOURCE_LIST_PARAM p;
  ResourceListRequest list(&processor, &p, 1000);
  stRESOURCE_LIST_RESULT res;
  list.ParseResponse(R"({"code":"0","message":"","result":{"nextCursor":"c2","ownerType":"M","resourceLocation":"11",
      "resources":[{"resourceKey":"K1","resourceSize":18446744073709551615,"linkShare":{"shareNo":9,"linkType":"U"},
                    "childFolderCount":2,"isLocked":true,"createDate":0},
                   {"resourceKey":"K2","resourceSize":5}]}})",
                     0, &res);
  EXPECT_EQ(res.nextCursor, u"c2");
  EXPECT_EQ(res.resourceLocation, u"11");
  ASSERT_EQ(res.entries.size(), 2u);
  // The listing reader gives 0 for a size beyond the signed range, while the property reader below
  // keeps the same number's 64 bits, which the cast makes visible.
  EXPECT_EQ(res.entries[0].size, 0);  // above 2^63-1: missing
  // A single linkShare object becomes a list of one; an entry without it gets an empty list.
  ASSERT_EQ(res.entries[0].linkShares.size(), 1u);
  EXPECT_EQ(res.entries[0].linkShares[0].linkType, u"U");
  EXPECT_TRUE(res.entries[0].isLocked);
  EXPECT_EQ(res.entries[1].size, 5);
  EXPECT_TRUE(res.entries[1].linkShares.empty());

  stRESOURCE_PARAM rp;
  GetPropertyRequest prop(&processor, &rp, 1000);
  stPROPERTY_RESULT pr;
  pr.downloadHost = "old";
  prop.ParseResponse(R"({"result":{"resourceSize":18446744073709551615,"updateUser":"u1",
      "updateUserDetail":{"name":""},"downloadUrl":"nohost","memberShare":{"shareNo":3,"ownerId":"kim"}}})",
                     0, &pr);
  EXPECT_EQ(static_cast<uint64_t>(pr.info.size), 18446744073709551615ull);
  // An empty detail name does not replace the plain user id. The second answer has the name "Lee",
  // which then wins.
  EXPECT_EQ(pr.info.updateUser, u"u1");
  EXPECT_EQ(pr.downloadHost, "old");  // a URL without "//" leaves both
  ASSERT_TRUE(pr.info.memberShare);
  EXPECT_EQ(pr.info.memberShare->ownerId, u"kim");
  prop.ParseResponse(R"({"result":{"updateUser":"u1","updateUserDetail":{"name":"Lee"},"downloadUrl":"https://a/b"}})",
                     0, &pr);
  EXPECT_EQ(pr.info.updateUser, u"Lee");
  EXPECT_EQ(pr.downloadHost, "a");
  EXPECT_EQ(pr.downloadPath, "/b");
}

// The bounds of a listing entry's size and times (the server's word alone),
// and the one warning line per mended or keyless entry of a folder page.
TEST_F(ParsingTest, ListingEntryValuesHeldToTheirBounds) {
  FILETIME_VALUE epoch = 0, last = 0, some = 0;
  UnixMsToFileTime(0, &epoch);
  UnixMsToFileTime(kMaxListingTimeMs, &last);
  UnixMsToFileTime(1700000000000, &some);
  // The rules behind the table: a missing or null member is zero and no fault. A size may reach
  // 2^62; beyond that, below zero or not an integer it becomes 0 and is marked bad. A time that is
  // too late is cut to the last allowed one, but a negative or non-integer one falls back to the
  // epoch, both marked bad. 253402300799999 is the last good time, and one more millisecond is
  // cut.
  struct Case {
    const char* value;  // the member's JSON text, or null for none
    int64_t size;
    bool sizeBad;
    FILETIME_VALUE time;
    bool timeBad;
  } cases[] = {
      {nullptr, 0, false, epoch, false},
      {"null", 0, false, epoch, false},
      {"0", 0, false, epoch, false},
      {"1700000000000", 1700000000000, false, some, false},
      {"4611686018427387904", int64_t{1} << 62, false, last, true},
      {"4611686018427387905", 0, true, last, true},
      {"253402300799999", 253402300799999, false, last, false},
      {"253402300800000", 253402300800000, false, last, true},
      {"-1", 0, true, epoch, true},
      {"-9223372036854775808", 0, true, epoch, true},
      {"9223372036854775808", 0, true, last, true},
      {"18446744073709551615", 0, true, last, true},
      {"\"5\"", 0, true, epoch, true},
      {"true", 0, true, epoch, true},
      {"5.5", 0, true, epoch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    Json::Value obj;
    Json::Reader().parse(c.value ? std::string("{\"v\":") + c.value + "}" : std::string("{}"), obj);
    bool bad = false;
    EXPECT_EQ(JsonGetListingSize(obj, "v", bad), c.size);
    EXPECT_EQ(bad, c.sizeBad);
    // Cleared again, so that a mark left by the size reader cannot pass for one of the time
    // reader.
    bad = false;
    EXPECT_EQ(JsonGetListingTime(obj, "v", bad), c.time);
    EXPECT_EQ(bad, c.timeBad);
  }

  std::vector<std::u16string> lines;
  // The sink is static and holds a reference to lines. It is removed before the ASSERTs, which
  // could leave the test early and let it point to a dead vector.
  HttpRespParser::SetReportSink([&](int, int, const std::u16string& text) { lines.push_back(text); });
  stRESOURCE_LIST_PARAM p;
  ResourceListRequest list(&processor, &p, 1000);
  stRESOURCE_LIST_RESULT res;
  list.ParseResponse(R"({"code":"0","message":"","result":{"resources":[
      {"resourceKey":"K1","resourcePath":"/a.txt","resourceSize":-1},
      {"resourcePath":"/nokey.txt","resourceSize":3},
      {"resourceKey":"K3","resourcePath":"/c.txt","resourceSize":3,"updateDate":1700000000000}]}})",
                     0, &res);
  HttpRespParser::SetReportSink(nullptr);
  ASSERT_EQ(res.entries.size(), 3u);
  EXPECT_EQ(res.entries[0].size, 0);
  // The entry without a key stays in the result with its values; it is only reported.
  EXPECT_EQ(res.entries[1].size, 3);
  EXPECT_EQ(res.entries[2].updateTime, some);
  // Two lines for three entries: the negative size and the missing key are reported, the third
  // entry is in order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(u"/a.txt"), std::u16string::npos);
  EXPECT_NE(lines[1].find(u"without a key"), std::u16string::npos);
}

TEST_F(ParsingTest, JsonGetters) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  const std::string t = R"({"big":3000000000,"five":5.0,"s":"abcdef","neg":-1,"b":true})";
  ASSERT_TRUE(r->parse(t.data(), t.data() + t.size(), &v, nullptr));
  int32_t i = 0;
  JsonGetInt(v, "big", 7, i);
  // 3,000,000,000 does not fit into 32 bits, so the default 7 is taken, not a cut-off value. The
  // 5.0 below is a whole number and is accepted.
  EXPECT_EQ(i, 7);
  JsonGetInt(v, "five", 7, i);
  EXPECT_EQ(i, 5);
  uint64_t u = 0;
  JsonGetInt64Alt(v, "big", 1, u);
  EXPECT_EQ(u, 3000000000u);
  JsonGetInt64Alt(v, "neg", 1, u);
  // A negative number has no unsigned value, so the default is used.
  EXPECT_EQ(u, 1u);
  // Filled with x so that a missing terminator would show: of "abcdef" three characters fit, and
  // the fourth place takes the null.
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  JsonGetWStringBuf(v, "s", u"", buf, 4);
  EXPECT_EQ(std::u16string(buf), u"abc");
  FILETIME_VALUE ft = 0;
  JsonGetFileTime(v, "missing", 123, ft);
  EXPECT_EQ(ft, 123u);
  bool flag = false;
  JsonGetBool(Json::Value("text"), "b", false, flag);  // not an object
  EXPECT_FALSE(flag);
  JsonGetBool(v, "b", false, flag);
  EXPECT_TRUE(flag);
  // Reads the leading digits and ignores what follows. Text without digits gives 0, and so does a
  // number too large for an int, which is not held at the maximum.
  EXPECT_EQ(StrToIntChecked("12ab"), 12);
  EXPECT_EQ(StrToIntChecked("ab"), 0);
  EXPECT_EQ(StrToIntChecked("99999999999"), 0);
}

}  // namespace
