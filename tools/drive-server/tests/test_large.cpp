// Answers larger than the engine's one-write size (64 KiB), held in memory or
// sent from a file, over the TLS and the plain listener: every byte arrives,
// Content-Length holds, and the connection serves the next request.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace drivetest {
namespace {

constexpr int kFiles = 2500;      // in /Big: a 2,000-entry listing page is ~600 KiB
constexpr int kFolders = 2000;    // in /Many: the legacy folder list is ~500 KiB
constexpr size_t kFileSize = 1 << 20;

std::string Name(const char* form, int i) {
  char b[32];
  std::snprintf(b, sizeof b, form, i);
  return b;
}

std::string BigSeed() {
  Json::Value files(Json::arrayValue), folders(Json::arrayValue);
  for (int i = 0; i < kFiles; ++i) {
    Json::Value f;
    f["name"] = Name("f%05d.txt", i);
    f["content"] = "x";
    files.append(f);
  }
  for (int i = 0; i < kFolders; ++i) {
    Json::Value f;
    f["name"] = Name("d%05d", i);
    f["children"] = Json::arrayValue;
    folders.append(f);
  }
  Json::Value big, many, blob, acc, seed;
  big["name"] = "Big";
  big["children"] = files;
  many["name"] = "Many";
  many["children"] = folders;
  blob["name"] = "blob.bin";
  blob["size"] = Json::UInt64(kFileSize);
  acc["userId"] = "kim";
  acc["tree"].append(big);
  acc["tree"].append(many);
  acc["tree"].append(blob);
  seed["accounts"].append(acc);
  return Compact(seed);
}

std::string ListPath(const std::string& key, int limit) {
  return "/service/rl/11/sync/resource/list?resourceKey=" + key + "&cursor=&limit=" + std::to_string(limit) +
         "&service=drive";
}

// The test suite's server also has a plain HTTP listener.
class LargeAnswerTest : public DriveServerTest {
 protected:
  static void SetUpTestSuite() {
    server = new DriveServer;
    qbx::drivetest::StartOptions o;
    o.extraArgs = {"--plain-listen", "127.0.0.1:0"};
    ASSERT_TRUE(server->Start(o)) << server->LastError();
    ASSERT_NE(server->PlainPort(), 0);
    ASSERT_NE(server->PlainPort(), server->Port());
  }
  void SetUp() override {
    DriveServerTest::SetUp();
    // The seed answer itself (every item's key, ~200 KiB) is one of the large answers.
    auto big = server->Seed(BigSeed());
    ASSERT_TRUE(big) << server->LastError();
    ASSERT_GT(big->size(), 3 * 65536u);
    bigSeed = J(*big);
    ASSERT_TRUE(bigSeed["items"].isObject()) << big->substr(0, 200);
    ASSERT_EQ(bigSeed["items"].size(), static_cast<unsigned>(kFiles + kFolders + 3));
  }
  std::string BigKey(const std::string& label) { return bigSeed["items"]["kim:" + label].asString(); }

  // A kept plain HTTP connection through libcurl.
  struct Plain {
    CURL* e = curl_easy_init();
    ~Plain() { curl_easy_cleanup(e); }
    HttpAnswer Get(uint16_t port, const std::string& path, const std::string& cookie, long* newConnections) {
      HttpAnswer a;
      std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
      curl_slist* hs = curl_slist_append(nullptr, cookie.c_str());
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60000L);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &a.headerText);
      a.curlCode = curl_easy_perform(e);
      if (a.curlCode == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
      curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, newConnections);
      curl_slist_free_all(hs);
      return a;
    }
  };

  Json::Value bigSeed;
};

// The resource paths of a listing answer, or why it is not one.
std::vector<std::string> ListedPaths(const HttpAnswer& a) {
  auto v = J(a.body);
  std::vector<std::string> paths;
  for (const auto& r : v["result"]["resources"]) paths.push_back(r["resourcePath"].asString());
  return paths;
}

TEST_F(LargeAnswerTest, ALargeListingArrivesWholeAndTheConnectionGoesOn) {
  server->ClearRequests();
  auto list = Get(ListPath(BigKey("/Big"), 2000), kimCookie);
  ASSERT_EQ(list.curlCode, CURLE_OK);
  ASSERT_EQ(list.status, 200);
  EXPECT_GT(list.body.size(), 8 * 65536u);
  EXPECT_EQ(list.Header("Content-Length"), std::to_string(list.body.size()));
  auto paths = ListedPaths(list);
  ASSERT_EQ(paths.size(), 2000u) << list.body.substr(0, 200);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(paths[static_cast<size_t>(i)], "/Big/" + Name("f%05d.txt", i));
  EXPECT_NE(J(list.body)["result"]["nextCursor"].asString(), "");

  // The next request on the same connection is served.
  auto prop = Get("/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive", kimCookie);
  ASSERT_EQ(prop.status, 200);
  EXPECT_EQ(J(prop.body)["result"]["resourcePath"].asString(), "/Docs/a.txt");
  auto seen = server->Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].route, "resourceListRequest");
  EXPECT_EQ(seen[1].route, "getPropertyRequest");
  EXPECT_EQ(seen[0].peer, seen[1].peer);
}

// A sparse seeded file of 5 GiB: listed with its size, served as zeros
// from any offset (past 4 GiB too), and its content takes no disk.
TEST_F(LargeAnswerTest, ASparseFileIsServedAsZerosAndTakesNoDisk) {
  constexpr int64_t kSize = 5LL << 30;
  Json::Value file, acc, seed;
  file["name"] = "sparse.bin";
  file["size"] = Json::Int64(kSize);
  file["sparse"] = true;
  acc["userId"] = "kim";
  acc["tree"].append(file);
  seed["accounts"].append(acc);
  auto answer = server->Seed(Compact(seed));
  ASSERT_TRUE(answer) << server->LastError();
  const std::string key = J(*answer)["items"]["kim:/sparse.bin"].asString();
  auto item = server->Item(key);
  ASSERT_TRUE(item);
  EXPECT_EQ(J(*item)["size"].asInt64(), kSize);
  const std::string from = std::to_string(kSize - 100);
  auto tail = Get("/rl/11/file/download.api?resourceKey=" + key + "&service=drive", kimCookie,
                  {"Range: bytes=" + from + "-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, std::string(100, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat((server->DataDir() / "blobs" / key).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

TEST_F(LargeAnswerTest, ALargeFaultBodyArrivesWholeOrCutWhereAsked) {
  std::string body(300 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .status = 500, .body = body}));
  std::string prop = "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive";
  auto whole = Get(prop, kimCookie);
  ASSERT_EQ(whole.curlCode, CURLE_OK);
  EXPECT_EQ(whole.status, 500);
  EXPECT_EQ(whole.body.size(), body.size());
  EXPECT_TRUE(whole.body == body);

  // Cut past the first 64 KiB: exactly that many bytes, then the connection ends.
  ASSERT_TRUE(server->SetFault({.path = "/file/get", .count = 1, .body = body, .truncateAt = 200000}));
  auto cut = Get(prop, kimCookie);
  EXPECT_EQ(cut.curlCode, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 200000u);
  EXPECT_TRUE(cut.body == body.substr(0, 200000));
  EXPECT_EQ(Get(prop, kimCookie).status, 200);
}

TEST_F(LargeAnswerTest, APushedNoticeGoesAheadOfALargeAnswer) {
  auto queued = server->Call("POST", "/__legacy/notify?userId=kim&path=/KickOut.halvo",
                             {"X-Control-Token: " + server->ControlToken()}, "");
  ASSERT_EQ(queued.status, 200) << queued.body;
  // A legacy folder list (the notice goes in front of it), then a small call
  // that closes the connection: the reader stops when the server closes.
  std::string folders = "GET /service/rl/11/sync/folder/list?resourceKey=" + BigKey("/Many") +
                        " HTTP/1.1\r\nHost: api.quenbox.example\r\n" + kimCookie + "\r\n\r\n";
  std::string prop = "GET /service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") +
                     "&service=drive HTTP/1.1\r\nHost: api.quenbox.example\r\n" + kimCookie +
                     "\r\nConnection: close\r\n\r\n";
  bool closed = false;
  std::string raw = server->RawExchange({folders + prop}, 30000, false, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(raw.rfind("NOTIFY ", 0), 0u) << raw.substr(0, 200);
  size_t head = raw.find("\r\n\r\nHTTP/1.1 200 OK\r\n");
  ASSERT_NE(head, std::string::npos) << raw.substr(0, 300);
  head += 4;
  size_t bodyFrom = raw.find("\r\n\r\n", head);
  ASSERT_NE(bodyFrom, std::string::npos);
  bodyFrom += 4;
  std::string headText = raw.substr(head, bodyFrom - head);
  size_t cl = headText.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos) << headText;
  size_t length = std::stoul(headText.substr(cl + 16));
  EXPECT_GT(length, 4 * 65536u);
  ASSERT_GE(raw.size(), bodyFrom + length);
  auto v = J(raw.substr(bodyFrom, length));
  EXPECT_EQ(v["code"].asString(), "0");
  EXPECT_EQ(v["result"]["folderList"].size(), static_cast<unsigned>(kFolders));
  // Right after the body: the answer to the second request.
  std::string rest = raw.substr(bodyFrom + length);
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest.substr(0, 200);
  EXPECT_NE(rest.find("\"resourcePath\":\"/Docs/a.txt\""), std::string::npos);
}

TEST_F(LargeAnswerTest, ThePlainListenerSendsLargeAnswersWholeToo) {
  auto tls = Get(ListPath(BigKey("/Big"), 2000), kimCookie);
  ASSERT_EQ(tls.status, 200);
  Plain plain;
  long fresh = -1;
  auto list = plain.Get(server->PlainPort(), ListPath(BigKey("/Big"), 2000), kimCookie, &fresh);
  ASSERT_EQ(list.curlCode, CURLE_OK);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(ListedPaths(list), ListedPaths(tls));
  EXPECT_EQ(ListedPaths(list).size(), 2000u);

  // A file answer (sent in pieces) on the same kept connection, then a small one.
  auto prop = J(Get("/service/rl/11/file/get?resourceKey=" + BigKey("/blob.bin") + "&service=drive", kimCookie).body);
  std::string download = PathOf(prop["downloadUrl"].asString());
  auto file = plain.Get(server->PlainPort(), download, kimCookie, &fresh);
  ASSERT_EQ(file.curlCode, CURLE_OK);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(fresh, 0);  // the kept connection
  auto stored = server->Control("GET", "content?key=" + BigKey("/blob.bin"));
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body.size(), kFileSize);
  EXPECT_TRUE(file.body == stored.body);
  auto overTls = Get(download, kimCookie);
  EXPECT_TRUE(overTls.body == stored.body);
  auto small = plain.Get(server->PlainPort(), "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") +
                                                  "&service=drive",
                         kimCookie, &fresh);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(fresh, 0);
}

}  // namespace
}  // namespace drivetest
