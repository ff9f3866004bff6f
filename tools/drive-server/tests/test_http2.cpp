// HTTP/2 on the stand-in's TLS listener (--http2): chosen by ALPN, the same
// routes and answers as HTTP/1.1, bodies streamed both ways, streams of one
// connection independent of one another, refused and faulted streams leave
// the session serving.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <set>

#include "fixture.h"

namespace drivetest {
namespace {

// The tests are built around this limit: a JSON body of 4097 bytes must be refused, while a file
// upload of 480,000 bytes must pass.
constexpr uint64_t kMemoryLimit = 4096;
constexpr uint32_t kHeaderLimit = 16 * 1024;

// libcurl takes any return value other than the number of bytes offered as a write error and
// aborts the transfer.
size_t Append(char* p, size_t s, size_t n, void* to) {
  static_cast<std::string*>(to)->append(p, s * n);
  return s * n;
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, so 0xAF becomes "af". Lower case matters because the result is
    // compared as text with the server's sha256.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A transfer that breaks off midway can leave a status and part of a body beside an error in
// curlCode, so check curlCode before relying on the body.
struct H2Answer {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_2_0 or _1_1
  int curlCode = 0;
  std::string body;
};

class Http2Test : public DriveServerTest {
 protected:
  // Hides the base class's version, so this suite's shared server gets its own options. The
  // inherited TearDownTestSuite still deletes it.
  static void SetUpTestSuite() {
    server = new DriveServer;
    qbx::drivetest::StartOptions o;
    o.extraArgs = {"--http2", "--memory-body-limit", std::to_string(kMemoryLimit), "--header-limit",
                   std::to_string(kHeaderLimit)};
    ASSERT_TRUE(server->Start(o)) << server->LastError();
  }
  void TearDown() override {
    // The handle goes before the destructor frees the lists it points to.
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }

  std::string Url(const std::string& pathAndQuery, uint16_t port = 0) {
    return "https://api.quenbox.example:" + std::to_string(port ? port : server->Port()) + pathAndQuery;
  }
  // Sets up a handle that offers h2 (and http/1.1) and goes to 127.0.0.1.
  void Configure(CURL* e, const std::string& url, const std::vector<std::string>& headers, uint16_t port = 0) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Falling back to HTTP/1.1 when the server does not pick h2 lets the check against a server
    // without --http2 get an answer instead of an error.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_CAINFO, server->CaFile().c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
    // The entry applies only to this exact host and port, so the port has to be the one in the
    // URL. Otherwise libcurl would look the name up in DNS.
    std::string resolve = "api.quenbox.example:" + std::to_string(port ? port : server->Port()) + ":127.0.0.1";
    // libcurl keeps only the pointer to a list, so both lists are stored in members and stay alive
    // until the test object is destroyed.
    resolves_.push_back(curl_slist_append(nullptr, resolve.c_str()));
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolves_.back());
    curl_slist* hs = nullptr;
    for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    headerLists_.push_back(hs);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  }
  // The caller owns the handle and must clean it up itself; only the lists behind it belong to the
  // fixture.
  CURL* Easy(const std::string& url, const std::vector<std::string>& headers, uint16_t port = 0) {
    CURL* e = curl_easy_init();
    Configure(e, url, headers, port);
    return e;
  }
  ~Http2Test() override {
    for (auto* l : resolves_) curl_slist_free_all(l);
    for (auto* l : headerLists_) curl_slist_free_all(l);
  }
  H2Answer Perform(CURL* e) {
    H2Answer a;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
    a.curlCode = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &a.version);
    return a;
  }
  // One call on the test's kept handle (one connection for the whole test).
  H2Answer Call(const std::string& method, const std::string& pathAndQuery, const std::vector<std::string>& headers,
                const std::string& body = {}) {
    // A reset clears the options but keeps open connections, so the next call can reuse the
    // session while a GET after a PUT does not inherit its body.
    if (!easy_) easy_ = curl_easy_init();
    else curl_easy_reset(easy_);
    Configure(easy_, Url(pathAndQuery), headers);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      // libcurl does not copy this data; the body only has to outlive Perform, which it does. The
      // size is given explicitly because the upload test's content starts with a zero byte, and
      // measured as a C string it would be empty.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    return Perform(easy_);
  }
  std::string PropPath() { return "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive"; }
  // /Five has five children, so a limit of 3 cuts the list short. The path does not contain
  // /file/get, which keeps it out of reach of the faults set below.
  std::string ListPath() {
    return "/service/rl/11/sync/resource/list?resourceKey=" + Key("kim:/Five") + "&cursor=&limit=3&service=drive";
  }

  CURL* easy_ = nullptr;
  std::vector<curl_slist*> resolves_, headerLists_;
};

TEST_F(Http2Test, AlpnChoosesH2AndTheAnswersAreThoseOfHttp11) {
  for (const std::string& path : {PropPath(), ListPath(), std::string("/service/rl/11/file/get?resourceKey=nope")}) {
    // The explicit Host replaces the URL's host and port as the request's authority, so the port
    // is left out here.
    auto h2 = Call("GET", path, {kimCookie, "Host: api.quenbox.example"});
    auto h1 = Get(path, kimCookie);
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0) << path;
    EXPECT_EQ(h2.status, h1.status) << path;
    EXPECT_EQ(h2.body, h1.body) << path;
  }
  // No session: the same 401 and error body; the session cookie may come split in pairs.
  auto none = Call("GET", PropPath(), {});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(J(none.body)["code"].asString(), "UNAUTHORIZED");
  std::string ses = seed["accounts"]["kim"]["cookie"].asString();
  // HTTP/2 allows cookies to be split over several fields. The first field here carries no
  // session, so a server that read only that one would answer 401.
  auto split = Call("GET", PropPath(), {"Cookie: OLBRIX_RE_LOC=x", "Cookie: " + ses.substr(0, ses.find(';'))});
  EXPECT_EQ(split.status, 200) << split.body;
  // The recorder sees the request as over HTTP/1.1: Host from the authority, the fields in order.
  server->ClearRequests();
  ASSERT_EQ(Call("GET", PropPath(), {kimCookie, "X-Trace: 7"}).status, 200);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].route, "getPropertyRequest");
  // This call sets no Host of its own, so the authority comes from the URL and includes the port.
  EXPECT_EQ(seen[0].host, "api.quenbox.example:" + std::to_string(server->Port()));
  EXPECT_EQ(seen[0].Header("X-Trace"), "7");

  // A stand-in without --http2 never offers h2.
  DriveServer plain;
  ASSERT_TRUE(plain.Start()) << plain.LastError();
  CURL* e = Easy(Url("/service/rl/11/file/get", plain.Port()), {}, plain.Port());
  // Configure has just set the shared server's CA, but this second server has made its own, so the
  // override must come after Easy.
  curl_easy_setopt(e, CURLOPT_CAINFO, plain.CaFile().c_str());
  auto a = Perform(e);
  curl_easy_cleanup(e);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.version, CURL_HTTP_VERSION_1_1);
}

TEST_F(Http2Test, UploadsAndRangedDownloadsStream) {
  // Larger than the memory limit, in many frames (the account takes files up to 500,000 bytes).
  std::string content(480000, '\0');
  // The i * 131 part alone repeats every 256 bytes, so swapped 16,384-byte blocks would look
  // alike. Adding i / 7919 shifts the pattern by 2 or 3 from one such block to the next, and the
  // hash then shows the swap.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  Json::Value chk;
  chk["addonKey"] = "K";
  chk["fileName"] = "h2.bin";
  chk["fileSize"] = Json::Int64(content.size());
  chk["modifiedTime"] = "2024-01-02T03:04:05+09:00";
  chk["overwrite"] = false;
  auto check = Call("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive",
                    {kimCookie, "Content-Type: application/json"}, Compact(chk));
  ASSERT_EQ(check.status, 200) << check.body;
  // The check only announces the file; its answer names the upload URL and the new key. Just the
  // path is taken from that URL, so the PUT goes through the same handle, and the URL must already
  // have a query for the added parameter to fit.
  auto up = Call("PUT", PathOf(J(check.body)["uploadUrl"].asString()) + "&writeMode=none", {kimCookie}, content);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.version, CURL_HTTP_VERSION_2_0);
  std::string key = J(check.body)["fileId"].asString();
  auto item = server->Item(key);
  ASSERT_TRUE(item);
  EXPECT_EQ(J(*item)["sha256"].asString(), Sha256(content));
  EXPECT_EQ(J(*item)["size"].asInt64(), static_cast<int64_t>(content.size()));

  std::string download = "/rl/11/file/download.api?resourceKey=" + key + "&service=drive";
  auto whole = Call("GET", download, {kimCookie});
  ASSERT_EQ(whole.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 480,000-byte bodies.
  EXPECT_TRUE(whole.body == content);
  auto part = Call("GET", download, {kimCookie, "Range: bytes=100000-300000"});
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included: 300000 - 100000 + 1 = 200001 bytes.
  EXPECT_TRUE(part.body == content.substr(100000, 200001));
}

TEST_F(Http2Test, StreamsOfOneConnectionDoNotWaitForEachOther) {
  // The first request is held a while; the second, sent after it on the same
  // connection, is answered first.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .delayMs = 1500}));
  // The loop below waits for the first recorded request and the end of the test expects exactly
  // two, so older records have to go.
  server->ClearRequests();
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::string slowBody, fastBody;
  CURL* slow = Easy(Url(PropPath()), {kimCookie});
  CURL* fast = Easy(Url(ListPath()), {kimCookie});
  curl_easy_setopt(slow, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(slow, CURLOPT_WRITEDATA, &slowBody);
  curl_easy_setopt(fast, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(fast, CURLOPT_WRITEDATA, &fastBody);
  // Makes a transfer wait to see whether it can share a connection being set up, instead of
  // opening a second one at once.
  for (CURL* e : {slow, fast}) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_multi_add_handle(multi, slow);
  // The slow one's request is on its way before the fast one is added.
  for (int i = 0; i < 200 && server->Requests().empty(); ++i) {
    int running = 0;
    // Nothing moves on the slow transfer unless this thread drives it. The loop gives up after 200
    // rounds, each waiting 20 ms at most.
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  curl_multi_add_handle(multi, fast);
  std::vector<CURL*> finished;
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    // Completion messages are drained after each step, so the vector holds the handles in the
    // order they finished.
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) {
        EXPECT_EQ(m->data.result, CURLE_OK);
        finished.push_back(m->easy_handle);
      }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  ASSERT_EQ(finished.size(), 2u);
  // Had the second stream queued behind the first, the slow handle would have finished first after
  // its 1500 ms delay.
  EXPECT_EQ(finished[0], fast);
  long slowStatus = 0, fastStatus = 0, version = 0;
  curl_easy_getinfo(slow, CURLINFO_RESPONSE_CODE, &slowStatus);
  curl_easy_getinfo(fast, CURLINFO_RESPONSE_CODE, &fastStatus);
  curl_easy_getinfo(fast, CURLINFO_HTTP_VERSION, &version);
  EXPECT_EQ(slowStatus, 200);
  EXPECT_EQ(fastStatus, 200);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(J(slowBody)["result"]["resourceKey"].asString(), Key("kim:/Docs/a.txt"));
  EXPECT_EQ(J(fastBody)["result"]["resources"].size(), 3u);
  // Handles leave the multi handle before they are cleaned up, and the multi handle goes last, the
  // order libcurl asks for.
  for (CURL* e : {slow, fast}) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The peer text includes the client's port, so equal values mean the same TCP connection.
  EXPECT_EQ(seen[0].peer, seen[1].peer);  // one connection
}

TEST_F(Http2Test, RefusedAndFaultedStreamsLeaveTheSessionServing) {
  server->ClearRequests();
  // A JSON body over the memory limit: 413, with the stand-in's error body.
  auto big = Call("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive",
                  {kimCookie, "Content-Type: application/json"}, std::string(kMemoryLimit + 1, ' '));
  // The 4097 spaces are not valid JSON either, so a 413 rather than a 400 shows that size is
  // judged before content. The curl code is printed to tell a broken transfer from a wrong status.
  EXPECT_EQ(big.status, 413) << big.curlCode;
  EXPECT_EQ(J(big.body)["code"].asString(), "OVER_MAX_FILE_SIZE");
  // Fields over the head limit: 431.
  auto head = Call("GET", PropPath(), {kimCookie, "X-Big: " + std::string(kHeaderLimit, 'h')});
  // The value alone is as long as the whole limit, 16,384 bytes, so its name and the other fields
  // push the head over it.
  EXPECT_EQ(head.status, 431);
  EXPECT_EQ(J(head.body)["code"].asString(), "INVALID_PARAMETER");
  // Wrong input in a body: 400.
  auto wrong = Call("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive",
                    {kimCookie, "Content-Type: application/json"}, R"({"fileName": 5, "fileSize": "x"})");
  // This body is well-formed JSON and far below the memory limit; only the types of its two
  // members are wrong.
  EXPECT_EQ(wrong.status, 400);
  // "close" resets the stream; a truncated body is reset after its bytes.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .close = true}));
  // The rule's count of 1 is used up by this call, so it cannot match ahead of the next rule for
  // the same path.
  EXPECT_NE(Call("GET", PropPath(), {kimCookie}).curlCode, CURLE_OK);
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .truncateAt = 10}));
  auto cut = Call("GET", PropPath(), {kimCookie});
  EXPECT_NE(cut.curlCode, CURLE_OK);
  // An upper bound, not an exact size, because the reset can reach the client before all ten bytes
  // have been handed to the callback.
  EXPECT_LE(cut.body.size(), 10u);
  // An error answer of a fault, with its extra field.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .status = 503, .errorForm = "description",
                                .errorCode = "BUSY", .errorText = "later", .rawHeaderLines = {"Retry-After: 3"}}));
  auto busy = Call("GET", PropPath(), {kimCookie});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(J(busy.body)["code"].asString(), "BUSY");
  // And the stand-in goes on serving over h2.
  auto after = Call("GET", PropPath(), {kimCookie});
  // The same path as the faulted calls, now answered normally because each of those rules applied
  // to one request only.
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.version, CURL_HTTP_VERSION_2_0);
}

}  // namespace
}  // namespace drivetest
