// The provider's hydration queue answered by the downloader: files the
// engine creates under a pinned folder are pinned and queued by the
// provider, hydrated by its pool (at most twenty at a time), and every
// fetch the layer raises is a download from the drive service stand-in
// (at most nine of them in flight there).
#include <cstring>
#include <fstream>
#include <sstream>

#include "FindItemHelpers.h"
#include "SelfChangeRegistry.h"
#include "TextConvert.h"
#include "downloader_fixture.h"

using namespace dltest;

namespace {

constexpr int kFiles = 30;
constexpr int64_t kSize = 4096;  // one download request a file (4 KiB chunks)

std::string HostContent(const std::u16string& path) {
  std::ifstream in(plat::HostPathOf(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t OnDisk(const std::u16string& path) {
  plat::File f = plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  plat::cf::PlaceholderStandardInfo info{};
  uint8_t buf[sizeof info] = {};
  uint32_t got = 0;
  const plat::cf::HResult hr = plat::cf::GetPlaceholderInfo(f, plat::cf::kPlaceholderInfoStandard, buf, sizeof buf, &got);
  if (hr != plat::cf::kOk && hr != plat::cf::kHrMoreData) return -1;
  std::memcpy(&info, buf, sizeof info);
  return info.on_disk_data_size;
}

}  // namespace

TEST_F(DownloaderTest, FilesCreatedUnderAPinnedFolderAreHydratedThroughTheQueueByDownloads) {
  std::string content(static_cast<size_t>(kSize), 0);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + (i * 11) % 26);
  const std::string key = ServerFile("queued.bin", content);
  const std::u16string folder = Path(u"pinned");
  ASSERT_TRUE(plat::CreateDirectory(folder));
  ASSERT_TRUE(plat::SetFileAttributes(
      folder, (plat::GetFileAttributes(folder) & ~plat::fattr::kUnpinned) | plat::fattr::kPinned));
  SetSyncEngineStarted(1);

  ASSERT_TRUE(server->ResetStats());
  qbx::drivetest::Gate gate;
  gate.route = "downloadRequest";
  ASSERT_TRUE(server->AddGate(gate));
  auto inFlight = [&] { return server->Stats()["downloadRequest"].inFlight; };

  FILE_EXTRA_INFO info;
  std::memset(&info, 0, sizeof info);
  info.rights = 7;
  BoundedCopy(info.resourceKey, 260, Utf8ToWide(key));
  const plat::FileTime t = 132000000000000000ull;
  std::vector<std::u16string> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::u16string name = u"q" + Utf8ToWide(std::to_string(i)) + u".bin";
    int32_t hr = -1;
    ASSERT_TRUE(HybridModule::Instance().CreatePlaceholder(folder, name, &info, plat::fattr::kNormal, t, t, t, kSize,
                                                           &hr))
        << hr;
    files.push_back(folder + u"\\" + name);
  }

  // The queue's pool holds twenty hydrations: nine download at the
  // stand-in's gate, eleven wait in the downloader, ten stay queued.
  ASSERT_TRUE(Until([&] { return inFlight() == 9 && CDownloader::Instance().PendingCount() == 11; }, 30000))
      << inFlight() << " " << CDownloader::Instance().PendingCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CDownloader::Instance().PendingCount(), 11) << "never more than twenty hydrations at once";
  EXPECT_EQ(inFlight(), 9);

  ASSERT_TRUE(server->OpenGates());
  // The layer gives the file its read bits back once the last bytes are
  // on disk: a reader beside the layer (this one, not root) can open it a
  // moment after the size is whole.
  for (const std::u16string& f : files) {
    ASSERT_TRUE(Until([&] { return OnDisk(f) == kSize; }, 60000)) << WideToUtf8(f);
    EXPECT_TRUE(Until([&] { return HostContent(f) == content; }, 10000)) << WideToUtf8(f);
  }
  auto stats = server->Stats()["downloadRequest"];
  EXPECT_EQ(stats.requests, kFiles);
  EXPECT_EQ(stats.peak, 9);
}
