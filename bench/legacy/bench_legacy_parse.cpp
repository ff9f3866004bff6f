// Reading a folder list answer of 10,000 entries: the socket answer through
// the answer parser, and the JSON body through the all-folder and file-list
// readers into their records.
#include <benchmark/benchmark.h>

#include <string>

#include "HttpRespParser.h"
#include "LegacyRecords.h"
#include "ServerRecordLogger.h"
#include "WebDAVParser.h"

namespace {

// Builds JSON answers in memory and times how fast they are read, with no network involved. The
// two list benchmarks hand the text to the shared HttpRespParser, which fills a result record made
// anew in each pass. The answer benchmark wraps the folder list in an HTTP head and runs
// CWebDAVParser over it, stopping at the body text without reading the JSON. Bodies are built
// before the timed loops, and each pass checks that the whole input was taken.
std::string FolderListBody(int n) {
  std::string s = R"({"code":0,"message":"","result":{"folderList":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    std::string k = std::to_string(i);
    s += R"({"resourceNo":)" + k + R"(,"resourceKey":"RK)" + k + R"(","resourcePath":"/drive/folder)" + k +
         R"(/","parentResourceKey":"PRK1","createDate":1614834367000,"updateDate":1614834367000,)"
         R"("accessDate":1614834367000,"copyright":"N","virus":"N","updateUser":"user1","isUploaded":true,)"
         R"("isPasswordLocked":false,"isUrlLink":false,"isLocked":false)";
    // The optional blocks make entries differ in shape. Of 10,000 entries 3334 carry memberShare,
    // 2000 carry linkShare, and 667 (multiples of 15) carry both.
    if (i % 3 == 0) s += R"(,"memberShare":{"shareNo":5,"commentCount":0,"isRoot":true,"ownership":"W","ownerId":"o1","permissionId":9})";
    if (i % 5 == 0) s += R"(,"linkShare":{"shareNo":7,"isSecurity":false,"linkType":"R"})";
    s += '}';
  }
  s += "]}}";
  return s;
}

std::string FileListBody(int n) {
  std::string s = R"({"code":0,"message":"","result":{"fileList":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    std::string k = std::to_string(i);
    s += R"({"resourceNo":)" + k + R"(,"resourceKey":"FK)" + k + R"(","resourceName":"file)" + k +
         R"(.txt","resourceSize":123456,"parentResourceKey":"PRK1","createDate":1614834367000,)"
         R"("updateDate":1614834367000,"accessDate":1614834367000,"virus":"N","isUploaded":true})";
  }
  s += "]}}";
  return s;
}

void BM_AllFolderList10k(benchmark::State& state) {
  const std::string body = FolderListBody(10000);
  // A sender that does nothing drops whatever the record logger hands it, so sending is not part
  // of the time.
  ServerRecordLogger::SetSender([](const std::u16string&) {});
  for (auto _ : state) {
    stSERVER_RESOURCE_LIST_RESULT r;
    // The first argument selects the reading: 403 goes with a folderList body here and 404 with a
    // fileList body below.
    int ok = HttpRespParser::Instance().InterpretResponse(403, nullptr, &r, body.c_str(), 0, 0);
    if (!ok || r.list.size() != 10000) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r.list.data());
    // The full-message text would grow to its limit across iterations.
    ServerRecordLogger::Instance().Finish();
    ServerRecordLogger::Instance().WriteRecord(u"bench", false);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  // kIsRate divides by the elapsed time, so a pass of 10 ms shows as 1,000,000 entries/s.
  state.counters["entries/s"] = benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllFolderList10k)->Unit(benchmark::kMillisecond);

void BM_FileList10k(benchmark::State& state) {
  const std::string body = FileListBody(10000);
  for (auto _ : state) {
    // A new record in each pass means the size check counts only this pass; building and freeing
    // it is timed too.
    stSERVER_RESOURCE_LIST_RESULT r;
    int ok = HttpRespParser::Instance().InterpretResponse(404, nullptr, &r, body.c_str(), 0, 0);
    if (!ok || r.list.size() != 10000) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r.list.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FileList10k)->Unit(benchmark::kMillisecond);

// The socket answer that carries the folder list, read by the answer parser.
void BM_AnswerParser10kFolders(benchmark::State& state) {
  const std::string body = FolderListBody(10000);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: Keep-Alive\r\n"
                             "OLBRIX_SES=abcdef\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  // One parser serves all passes, so Reset must clear the previous answer before the next head is
  // parsed.
  CWebDAVParser p;
  for (auto _ : state) {
    p.Reset();
    // ParseHeader moves pos past the head and AppendBody goes on from there. Content-Length equals
    // the body size, so a single AppendBody call must report completion.
    int32_t pos = 0;
    if (p.ParseHeader(answer.data(), static_cast<int32_t>(answer.size()), &pos) != kParseHeaderComplete ||
        p.AppendBody(answer.data(), static_cast<int32_t>(answer.size()), &pos, false) != kParseBodyComplete)
      state.SkipWithError("not read");
    benchmark::DoNotOptimize(p.Body());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_AnswerParser10kFolders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
