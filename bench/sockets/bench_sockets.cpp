// Upload throughput: a 256 MiB file in 4 MiB pieces (check-upload, then one
// streamed upload) through the request processor, over the REST socket
// transport (Arg 0) and over libcurl (Arg 1), against the stand-in.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "CurlNetWork.h"
#include "HpsocketNetWork.h"
#include "FileOps.h"
#include "PathUtil.h"
#include "RequestConvert.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"
#include "bench_machine.h"
#include "webdavlib/bench_handlers.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace {

using restbench::kApiHost;
using restbench::Log;
using restbench::Util;
using RootList = restbench::Root;
// Exactly 64 pieces of kPiece. The upload loop sends full pieces only, so the size has to remain a
// multiple of the piece size.
constexpr int64_t kFileSize = 256ll * 1024 * 1024;
constexpr size_t kPiece = 4 * 1024 * 1024;

// Supplies fixed identity values and the seeded account's cookie. SetCookie ignores what it is
// given, so the cookie set at the start serves the whole run.
struct Header : HeaderInfoHandler {
  std::string cookie;
  std::string GetTransKey() override { return "trans-key: bench"; }
  std::string GetProcessUniqueKey() override { return "A1B2C3D4E5F"; }
  std::string GetUniqueKey() override { return ""; }
  std::string GetCookie() override { return cookie; }
  void SetCookie(const std::string&) override {}
  std::string GetUserAgent() override { return "TevrinOlbrixDrive-OLBRIX/5.2.0 (Windows 10 (10.0))"; }
};
// Picks the transport for each request. The socket client is returned only when the request asks
// for kTransportSocket and the flag is set; every other case gets libcurl, even in the Arg 0 run.
struct Manager : NetworkManger {
  bool socket = true;
  std::shared_ptr<CurlNetWork> curl = std::make_shared<CurlNetWork>();
  std::shared_ptr<HpsocketNetWork> sock = std::make_shared<HpsocketNetWork>();
  std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) override {
    if (type == kTransportSocket && socket) return sock;
    return curl;
  }
};

qbx::drivetest::DriveServer* g_server = nullptr;
std::string g_cookie, g_docs;

bool StartServer() {
  if (g_server) return true;
  benchmachine::Prepare();
  g_server = new qbx::drivetest::DriveServer;
  if (!g_server->Start()) return false;
  // The limits leave ample room: two runs of three 256 MiB files add up to 1.5 GiB.
  auto seeded = g_server->Seed(R"({"accounts":[{"userId":"kim","userIdx":7001,"location":11,
      "quota":100000000000,"fileMaxSize":50000000000,"tree":[{"name":"Docs","children":[]}]}]})");
  if (!seeded) return false;
  Json::Value v;
  std::istringstream in(*seeded);
  in >> v;
  g_cookie = v["accounts"]["kim"]["cookie"].asString();
  g_docs = v["items"]["kim:/Docs"].asString();
  plat::netmap::InstallTestCa(g_server->CaPem());
  // Connections to kApiHost on port 443 are led to the local server's port, so the requests can
  // keep using the public host name.
  plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", g_server->Port());
  return true;
}

void BM_Upload256MiB(benchmark::State& state) {
  if (!StartServer()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  const bool overSocket = state.range(0) == 0;
  std::string piece(kPiece, '\0');
  // A repeating pattern instead of zeros: byte 1 is 13, and byte 20 is 4, since 260 wraps at 256.
  // The same buffer serves every piece.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 13);
  auto header = std::make_shared<Header>();
  header->cookie = g_cookie;
  auto manager = std::make_shared<Manager>();
  manager->socket = overSocket;
  RequestProcessor processor(std::make_shared<RootList>());
  processor.SetNetworkManager(manager);
  processor.SetHeaderInfoHandler(header);
  processor.SetUtilHandler(std::make_shared<Util>());
  processor.SetLogHandler(std::make_shared<Log>());
  int n = 0;
  for (auto _ : state) {
    stMOVE_PARAM m;
    m.parentFileId = Utf8ToWide(g_docs);
    m.folderPath = u"/Docs";
    // The prefix and counter give each upload its own name, such as socket-0.bin and curl-0.bin,
    // so the two runs never share a file.
    m.fileName = Utf8ToWide((overSocket ? "socket-" : "curl-") + std::to_string(n++) + ".bin");
    m.fileSize = kFileSize;
    m.overwrite = 1;
    stFILE_ACTION_RESULT check;
    // Has to come first, because its result names the host and path for the pieces. It is inside
    // the timed loop, so its round trip counts too.
    if (processor.Execute(std::make_shared<CheckUploadRequest>(&processor, &m, 60000), &check, nullptr) != 0) {
      state.SkipWithError("check-upload failed");
      return;
    }
    // Copied into m before the loop, because check is reused as the result of every piece.
    m.host = check.uploadHost;
    m.urlPath = check.uploadPath;
    for (int64_t off = 0; off < kFileSize; off += static_cast<int64_t>(kPiece)) {
      // Points into the shared buffer without copying, so piece must outlive each Execute call.
      m.partData = reinterpret_cast<const uint8_t*>(piece.data());
      m.partLength = static_cast<int32_t>(kPiece);
      // Offsets run from 0 in steps of 4194304 up to 264241152, the start of the 64th piece.
      m.offset = off;
      // A zero return is not enough: the processor's recorded error kind must be zero as well for
      // the piece to count as sent.
      if (processor.Execute(std::make_shared<UploadRequest>(&processor, &m, 600000), &check, nullptr) != 0 ||
          processor.GetErrorInfo().GetErrorKind() != 0) {
        state.SkipWithError("upload failed");
        return;
      }
    }
  }
  // Three iterations make 768 MiB. With UseRealTime the rate is taken over wall time, so waiting
  // on the network is included.
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.SetLabel(overSocket ? "REST socket transport" : "libcurl");
}
BENCHMARK(BM_Upload256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
