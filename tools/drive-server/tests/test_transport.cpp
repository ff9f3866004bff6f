// Transport behaviour of the stand-in: connections, request forms, faults,
// the recorder and the control interface.
#include <curl/curl.h>

#include <chrono>
#include <set>

#include "fixture.h"

namespace drivetest {
namespace {

class TransportTest : public DriveServerTest {
 protected:
  std::string PropPath() { return "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive"; }
  std::string RawGet(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: api.quenbox.example\r\n" + kimCookie + "\r\n" + extra + "\r\n";
  }
};

TEST_F(TransportTest, ConnectionsAreKeptBetweenRequests) {
  server->ClearRequests();
  ASSERT_EQ(Get(PropPath(), kimCookie).status, 200);
  ASSERT_EQ(Get(PropPath(), kimCookie).status, 200);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer, seen[1].peer);  // same client port: one connection

  // Two requests written back to back on one raw connection get two answers.
  bool closed = false;
  std::string two = server->RawExchange({RawGet(PropPath()) + RawGet(PropPath())}, 500, false, &closed);
  EXPECT_FALSE(closed);
  size_t first = two.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(two.find("HTTP/1.1 200", first + 1), std::string::npos);
  // "Connection: close" from the client ends the connection after the answer.
  std::string once = server->RawExchange({RawGet(PropPath(), "Connection: close\r\n")}, 2000, false, &closed);
  EXPECT_EQ(once.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(closed);
  // A TLS connection that sends nothing stays open.
  server->RawExchange({}, 300, false, &closed);
  EXPECT_FALSE(closed);
}

TEST_F(TransportTest, AbsoluteFormTargetsAreRoutedByPath) {
  server->ClearRequests();
  std::string ans = server->RawExchange({RawGet("https://api.quenbox.example" + PropPath())});
  ASSERT_EQ(ans.rfind("HTTP/1.1 200", 0), 0u) << ans;
  EXPECT_NE(ans.find("Content-Length: "), std::string::npos);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "https://api.quenbox.example" + PropPath());
  EXPECT_EQ(seen[0].path, "/service/rl/11/file/get");
  EXPECT_EQ(seen[0].route, "getPropertyRequest");
  EXPECT_EQ(seen[0].host, "api.quenbox.example");
  // An empty location segment ("/rl//") is routed too.
  std::string prop = PropPath();
  EXPECT_EQ(Get(prop.replace(0, std::string("/service/rl/11/").size(), "/service/rl//"), kimCookie).status, 200);
}

TEST_F(TransportTest, ExpectContinueIsAnswered) {
  std::string put = "POST /rl/11/v1/files/" + Key("kim:/Docs") +
                    "?service=drive HTTP/1.1\r\nHost: x\r\n" + kimCookie +
                    "\r\nExpect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: ";
  std::string body = R"({"addonKey":"K","fileName":"e.txt","fileSize":1,"modifiedTime":"","overwrite":false})";
  put += std::to_string(body.size()) + "\r\n\r\n";
  std::string ans = server->RawExchange({put, body});
  EXPECT_EQ(ans.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << ans;
  EXPECT_NE(ans.find("HTTP/1.1 200"), std::string::npos) << ans;
}

TEST_F(TransportTest, OnlyHttp11IsOffered) {
  CURL* e = curl_easy_init();
  std::string url = "https://localhost:" + std::to_string(server->Port()) + "/__control/routes";
  std::string token = "X-Control-Token: " + server->ControlToken();
  curl_slist* hs = curl_slist_append(nullptr, token.c_str());
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, server->CaFile().c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  EXPECT_EQ(version, CURL_HTTP_VERSION_1_1);
  // The handler table lists every call of the catalogue once.
  auto routes = J(body)["routes"];
  std::set<int> ids;
  for (const auto& r : routes) ids.insert(r["id"].asInt());
  for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016})
    EXPECT_TRUE(ids.count(id)) << id;
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
}

TEST_F(TransportTest, FaultsShapeTheAnswer) {
  // Error bodies in both forms, a plain status, a replaced body.
  struct Case {
    Fault fault;
    long status;
    std::string body;
  } cases[] = {
      {{.path = "/file/get", .errorForm = "description", .errorCode = "NOT_FOUND", .errorText = "gone"}, 400,
       R"({"code":"NOT_FOUND","description":"gone"})"},
      {{.path = "/file/get", .status = 500, .errorForm = "message", .errorCode = "1236", .errorText = "no write"}, 500,
       R"({"code":"1236","message":"no write"})"},
      {{.route = "getPropertyRequest", .status = 503}, 503, ""},
      {{.path = "/file/get", .body = "not json"}, 200, "not json"},
      {{.path = "/file/get", .status = 204, .replaceBody = true}, 204, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server->ClearFaults());
    Fault f = c.fault;
    f.count = 1;
    ASSERT_TRUE(server->SetFault(f));
    auto a = Get(PropPath(), kimCookie);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.body);
    // count 1: the next request is served normally.
    EXPECT_EQ(Get(PropPath(), kimCookie).status, 200);
  }
  // A rule for another method or path leaves this call alone.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .method = "POST", .status = 500}));
  ASSERT_TRUE(server->SetFault({.path = "/collabo-drives", .status = 500}));
  EXPECT_EQ(Get(PropPath(), kimCookie).status, 200);
}

TEST_F(TransportTest, FaultsBreakTheConnection) {
  // Closed without an answer (a raw connection: libcurl would retry on a fresh one).
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .close = true}));
  bool closed = false;
  EXPECT_EQ(server->RawExchange({RawGet(PropPath())}, 2000, true, &closed), "");
  EXPECT_TRUE(closed);
  // Truncated: Content-Length of the whole body, then fewer bytes and a close.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .truncateAt = 10}));
  auto cut = Get(PropPath(), kimCookie);
  EXPECT_EQ(cut.curlCode, CURLE_PARTIAL_FILE);
  // Without Content-Length the connection stays open; the raw reader sees no length line.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .noContentLength = true}));
  closed = true;
  std::string raw = server->RawExchange({RawGet(PropPath())}, 400, false, &closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  EXPECT_FALSE(closed);
  // Raw header lines go out exactly as given (the REST cookie renewal line has no colon).
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .rawHeaderLines = {"OLBRIX_SES=renewed; Path=/"}}));
  raw = server->RawExchange({RawGet(PropPath())});
  EXPECT_NE(raw.find("\r\nOLBRIX_SES=renewed; Path=/\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"resourcePath\":\"/Docs/a.txt\""), std::string::npos);
  // A delay holds the answer back.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .delayMs = 300}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(PropPath(), kimCookie).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(TransportTest, RecorderKeepsHeadersAndBodyFacts) {
  server->ClearRequests();
  std::string body = R"({"fileName":"renamed.txt"})" "\n";
  Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/rename", kimCookie, body,
       {"Content-Type: application/json", "HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|0123456789A", "UniqueKey: uk"});
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.route, "renameRequest");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("halvosvctype"), "QTV/HVO-AXADDON Ver 0.1|0123456789A");
  EXPECT_EQ(r.Header("UniqueKey"), "uk");
  EXPECT_EQ(r.bodySize, static_cast<int64_t>(body.size()));
  EXPECT_EQ(r.bodyHead, body);
  EXPECT_EQ(r.bodySha256.size(), 64u);
  // Later requests only.
  Get(PropPath(), kimCookie);
  auto later = server->Requests(r.seq);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].QueryValue("service").value_or(""), "drive");
  EXPECT_FALSE(later[0].QueryValue("nothing").has_value());
}

TEST_F(TransportTest, ControlNeedsItsTokenAndUnknownCallsAnswerJson) {
  auto noToken = server->Call("GET", "/__control/requests", {}, {}, "localhost");
  EXPECT_EQ(noToken.status, 403);
  auto wrong = server->Call("POST", "/__control/reset", {"X-Control-Token: guess"}, "", "localhost");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt").has_value());  // nothing was reset

  auto unknown = Get("/no/such/call", kimCookie);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(J(unknown.body)["code"].asString(), "NOT_FOUND");
  auto method = Send("DELETE", PropPath(), kimCookie, "");
  EXPECT_EQ(method.status, 405);
}

TEST_F(TransportTest, SeedingIsAllOrNothing) {
  auto bad = server->Control("POST", "seed", R"({"accounts":[{"userId":"park","tree":[{"name":"P"}]}],
      "shares":[{"owner":"park","path":"/P","members":[{"userId":"nobody"}]}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(server->CookieOf("park").has_value());
  EXPECT_EQ(server->Control("POST", "seed", "{not json").status, 400);
  // Keys name content files: only letters and digits are taken.
  EXPECT_EQ(server->Control("POST", "seed", R"({"accounts":[{"userId":"kim","tree":[{"name":"k.txt","key":"../../x","content":"x"}]}]})").status,
            400);
  EXPECT_FALSE(server->KeyOf("kim", "/k.txt").has_value());
  // Seeding an existing account adds to its tree and keeps its session.
  std::string before = *server->CookieOf("kim");
  ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"kim","tree":[{"name":"Docs","children":[{"name":"n.txt","content":"n"}]}]}]})"));
  EXPECT_EQ(*server->CookieOf("kim"), before);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/n.txt").has_value());
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt").has_value());
  EXPECT_EQ(server->KeyOf("@1001", "/t.txt").value_or(""), Key("@1001:/t.txt"));
}

}  // namespace
}  // namespace drivetest
