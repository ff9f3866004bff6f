// A streamed upload of 256 MiB over the legacy command socket to the drive
// service stand-in: the head with the first piece, data-only pieces, and the
// last piece waiting for the answer.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_machine.h"
#include "LegacyRecords.h"
#include "LegacyServices.h"
#include "SocketWrapper.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/netmap.h"
#include "plat/time.h"
#include "testing/drive_server_kit.h"

namespace {

// Uploads the same 4 MiB buffer 64 times per file through one SocketWrapper session to a local
// DriveServer. World, built on first use, starts and seeds the server, then points the storage
// host name, location and cookie of the client at it. The benchmark relies on all of that being
// done before InitSocket, and checks World's ok flag first.
constexpr const char* kStorageHost = "storage.quenbox.example";
constexpr int64_t kTotal = 256ll << 20;
constexpr int32_t kPiece = 4 << 20;

struct World {
  qbx::drivetest::DriveServer server;
  std::u16string docsKey;
  bool ok = false;
  // Any early return leaves ok false, which the benchmark reports as an error instead of running.
  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"quota":100000000000,
        "fileMaxSize":100000000000,"tree":[{"name":"Docs","children":[]}]}]})");
    if (!s) return;
    Json::Value seed;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(s->data(), s->data() + s->size(), &seed, nullptr);
    docsKey = Utf8ToWide(seed["items"]["kim:/Docs"].asString());
    // The test CA lets the client accept the server's certificate, and the mapping sends port 443
    // of the storage host to the local port, known only after Start.
    plat::netmap::InstallTestCa(server.CaPem());
    plat::netmap::AddMapping(kStorageHost, 443, "127.0.0.1", server.Port());
    SetStorageHostName(Utf8ToWide(std::string(kStorageHost)));
    SetResourceLocation(u"11");
    SetCookie(Utf8ToWide(seed["accounts"]["kim"]["cookie"].asString()));
    ok = true;
  }
};

World& W() {
  static World w;
  return w;
}

void BM_SocketUpload256MiB(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  std::vector<uint8_t> piece(kPiece);
  // Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on, with 255 at i = 8 and 30 at i = 9.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 31 + 7);
  SocketWrapper wrapper;
  if (wrapper.InitSocket(1) != 1) return state.SkipWithError("no session");
  int n = 0;
  for (auto _ : state) {
    stMOVE_PARAM p;
    p.parentKey = w.docsKey;
    p.name = u"big" + Utf8ToWide(std::to_string(n++)) + u".bin";
    p.fileSize = kTotal;
    p.modifiedTime = plat::NowFileTime();
    stFILE_ACTION_RESULT r;
    // 256 MiB in 4 MiB steps gives 64 pieces. Only offset 0 sends the head, and only the piece at
    // 252 MiB waits for the reply.
    for (int64_t off = 0; off < kTotal; off += kPiece) {
      p.offset = off;
      p.requestHead = off == 0 ? 1 : 0;
      p.waitForReply = off + kPiece >= kTotal ? 1 : 0;
      p.partData = piece.data();
      p.partLength = kPiece;
      // Later pieces belong to the request begun at offset 0, so the head kept in r is handed back
      // with each of them.
      if (off) p.storedRequestHead = r.requestHead;
      int32_t rc = wrapper.RunUpload(&p, &r.header, nullptr);
      if (rc != 0 || r.header.code != 0) return state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  wrapper.ReleaseSession();
}
BENCHMARK(BM_SocketUpload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
