// The downloader tests' fixture (downloader_fixture.h).
#include "downloader_fixture.h"

#include <cstdlib>
#include <cstring>

#include "DataFolders.h"
#include "FindItemHelpers.h"
#include "SelfChangeRegistry.h"
#include "TextConvert.h"
#include "plat/cf_testing.h"
#include "plat/module.h"

namespace dltest {

// The order matters: the provider library must be in the install folder before HybridModule is
// asked whether it is loaded, the receiver window must exist before the provider can call the
// downloader, and the callbacks are set before the provider starts.
void DownloaderTest::SetUp() {
  socktest::SockMgrTest::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so the failure has to be
  // checked here before going on.
  if (HasFatalFailure()) return;
  // The provider goes into the test's install folder, beside its plist.ini.
  const std::u16string install = GetInstallPath();
  ASSERT_FALSE(install.empty());
  const std::u16string library = install + u"\\QBXSyncHybrid.dll";
  fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(library), fs::copy_options::overwrite_existing);
  // The alerts' texts: the install's string table.
  if (const char* dist = std::getenv("QUENBOX_DIST"))
    fs::copy_file(fs::path(dist) / "strings_localized.json", plat::HostPathOf(install + u"\\strings_localized.json"),
                  fs::copy_options::overwrite_existing);
  HybridModule& hybrid = HybridModule::Instance();
  ASSERT_TRUE(hybrid.IsLoaded());
  // The holds and refusals are the placeholder layer's own test gate.
  provider.hold = [](int on) { plat::cf::HoldTransfersForTesting(on != 0); };
  provider.release = &plat::cf::ReleaseHeldTransfersForTesting;
  provider.waitHeld = &plat::cf::WaitHeldTransfersForTesting;
  provider.peakHeld = &plat::cf::PeakHeldTransfersForTesting;
  provider.refuse = &plat::cf::RefuseTransfersForTesting;
  // Each test starts with the gate open and no refusals, whatever the test before it set.
  provider.hold(0);
  provider.refuse(0);

  plat::SetMachineSetting("desktop.record", "1");
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Users"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Users\\kim"));
  ASSERT_TRUE(plat::CreateDirectory(kRoot));
  sockMgr = std::make_shared<CSockMgr>(&notices, 0);

  // The receiver window's thread: Init there, then its message loop.
  std::atomic<int> ready{0};
  // Init runs on the thread that then pumps messages, because a window's messages are delivered to
  // the thread that created it.
  windowThread = std::thread([this, &ready] {
    CDownloader::Instance().Init(sockMgr, &transList, &host);
    windowThreadId = plat::win::CurrentThreadId();
    // Set last, so that once SetUp sees it, Init has returned and windowThreadId holds the id
    // TearDown posts to.
    ready = 1;
    plat::win::Message msg;
    while (plat::win::GetMessage(&msg) > 0) plat::win::DispatchMessage(msg);
  });
  ASSERT_TRUE(Until([&] { return ready.load() == 1; }));
  ASSERT_NE(CDownloader::Instance().ReceiverWindow(), 0);

  CDownloader* dl = &CDownloader::Instance();
  // Only fetch, cancel and dehydrate calls are routed to the downloader; the other four slots stay
  // empty.
  hybrid.SetCtrlCallback(
      [dl](const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params) {
        dl->OnFetchData(info, params);
      },
      {}, {}, {}, [dl](std::u16string path) { dl->OnCancelFetchData(path); }, {},
      [dl](std::u16string path) { dl->OnDehydrated(path); });
  hybrid.AddHybridProvider(kRoot);
  hybrid.StartHybridProvider();
}

// Takes things down in dependency order, and also runs after a SetUp that stopped early, hence the
// checks on the hold pointer, the server and the thread.
void DownloaderTest::TearDown() {
  if (provider.hold) provider.hold(0);
  // A test that failed with calls held at the stand-in's gate must not leave
  // them held for the tests after it.
  if (server) server->OpenGates();
  CDownloader::Instance().Stop();
  // Stop's wait is bounded; the notice sink and the socket manager below
  // must outlive every task still on the pool.
  CDownloader::Instance().GetPool().WaitUntilBelow(0);
  if (windowThread.joinable()) {
    // The quit message makes GetMessage return 0, which ends the loop and lets the join finish.
    plat::win::PostThreadMessage(windowThreadId.load(), plat::win::kWmQuit, 0, 0);
    windowThread.join();
  }
  HybridModule::Instance().DisconnectAllHybridProviders();
  HybridModule::Instance().SetCtrlCallback({}, {}, {}, {}, {}, {}, {});
  SetSyncEngineStarted(0);
  sockMgr.reset();
  socktest::SockMgrTest::TearDown();
}

// Polls every 2 ms on the calling thread. The condition is tested before the deadline, so one that
// already holds succeeds even with ms at 0; it must do its own locking for shared state.
bool DownloaderTest::Until(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Seeds a one-file tree for kim, then looks the key up by path. A missing key is a non-fatal
// failure and gives an empty string.
std::string DownloaderTest::ServerFile(const std::string& name, const std::string& content) {
  Json::Value seedDoc;
  seedDoc["accounts"][0]["userId"] = "kim";
  seedDoc["accounts"][0]["tree"][0]["name"] = name;
  seedDoc["accounts"][0]["tree"][0]["content"] = content;
  Json::StreamWriterBuilder w;
  EXPECT_TRUE(server->Seed(Json::writeString(w, seedDoc)));
  auto key = server->KeyOf("kim", "/" + name);
  EXPECT_TRUE(key) << name;
  return key.value_or("");
}

void DownloaderTest::Placeholder(const std::u16string& rel, const std::string& key, int64_t size, uint32_t flags,
                                 uint32_t identityLength) {
  std::vector<uint8_t> identity(identityLength, 0);
  std::u16string wkey = Utf8ToWide(key);
  // At most 259 UTF-16 units are copied into the zero-filled block, so a longer key is cut and a
  // 260th unit stays zero. The identity must have room for the copied bytes: a 20-unit key takes
  // 40.
  std::memcpy(identity.data(), wkey.data(), std::min<size_t>(wkey.size(), 259) * sizeof(char16_t));
  // The flags' offset depends on which of the two record lengths is used. A block too short for
  // them, under 3628 bytes in the second case, is created without flags.
  const size_t flagsAt = identityLength == kPreviousExtraInfoLength ? 2600 : 3624;
  if (identity.size() >= flagsAt + 4) std::memcpy(identity.data() + flagsAt, &flags, 4);
  std::u16string full = Path(rel);
  // Path always puts a backslash after the root, so the search succeeds: for a\b.txt the parent
  // ends in \a and the name is b.txt.
  auto slash = full.rfind(u'\\');
  plat::cf::PlaceholderCreateInfo e;
  std::u16string name = full.substr(slash + 1);
  // The entry holds bare pointers, so name and identity must stay alive and unchanged until
  // CreatePlaceholders returns.
  e.relative_file_name = name.c_str();
  e.fs_metadata.basic_info.file_attributes = plat::fattr::kNormal;
  e.fs_metadata.basic_info.creation_time = 132000000000000000ull;
  e.fs_metadata.basic_info.last_access_time = 132000000000000000ull;
  e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
  e.fs_metadata.file_size = size;
  e.file_identity = identity.data();
  e.file_identity_length = identityLength;
  e.flags = plat::cf::kCreateFlagMarkInSync;
  uint32_t done = 0;
  ASSERT_EQ(plat::cf::CreatePlaceholders(full.substr(0, slash), &e, 1, 0, &done), plat::cf::kOk)
      << WideToUtf8(full);
}

// Reads from offset 0 into a buffer sized from the file's attributes, under another program's
// identity and the given priority. On failure out is left untouched and error gets the layer's
// last error.
bool DownloaderTest::ReadAll(const std::u16string& rel, std::string* out, uint32_t* error, uint8_t priority) {
  plat::cfsim::Program reader({u"C:\\Windows\\notepad.exe", 4242, priority});
  plat::FileAttributeData data;
  if (!plat::GetFileAttributesEx(Path(rel), &data)) {
    if (error) *error = plat::LastError();
    return false;
  }
  std::string buf(data.size(), '\0');
  uint32_t got = 0;
  if (!reader.Read(Path(rel), 0, buf.data(), static_cast<uint32_t>(buf.size()), &got)) {
    if (error) *error = plat::LastError();
    return false;
  }
  // A short read returns only the bytes that arrived, not the zero padding.
  buf.resize(got);
  if (out) *out = buf;
  if (error) *error = 0;
  return true;
}

}  // namespace dltest
