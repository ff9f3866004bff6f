// The binding of the placeholder provider library: without a library,
// with one that lacks most exports, and two threads binding one export.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "FindItemHelpers.h"
#include "HybridModule.h"
#include "plat/cfsim.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/shellprops.h"
#include "plat/utf.h"
#include "plat/path.h"

namespace fs = std::filesystem;

namespace {

// Every operation against a module whose export is missing: false, nothing
// done, out values untouched, callbacks released uncalled.
void ExpectSilent(HybridModule& m) {
  FILE_EXTRA_INFO info;
  // The record is filled with a nonzero pattern so that a call writing into it can be noticed.
  // Byte 100 is checked as a sample after the read call, not the whole record.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_FALSE(m.GetFileExtraInfoFromPlaceholder(u"C:\\x", &info, true));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&info)[100], 0x5A);
  EXPECT_FALSE(m.WriteFileExtraInfoFromPlaceholder(u"C:\\x", &info, true));
  EXPECT_FALSE(m.IsExcludeItem(u"C:\\x", true));
  EXPECT_FALSE(m.IsShouldUpdateItem(u"C:\\x", true));
  EXPECT_FALSE(m.IsPlaceholderInNotSync(u"C:\\x", false));
  // One starting value serves all three calls below. It is compared only after the last, so a
  // result code stored by any of them would normally show as something other than 77.
  int32_t hr = 77;
  EXPECT_FALSE(m.CreatePlaceholder(u"C:\\", u"x", &info, 128, 1, 2, 3, 4, &hr));
  EXPECT_FALSE(m.UpdatePlaceholder(u"C:\\x", &info, nullptr, nullptr, 4, &hr));
  EXPECT_FALSE(m.RestartHydrateFile(u"C:\\x", &info, nullptr, nullptr, 4, &hr));
  EXPECT_EQ(hr, 77);
  // Both out values are checked by one sum: 5 + 6 stays 11 when neither is written.
  int64_t disk = 5, valid = 6;
  EXPECT_FALSE(m.GetFileDiskAndValidatedSize(nullptr, &disk, &valid));
  EXPECT_EQ(disk + valid, 11);
  EXPECT_FALSE(m.TransDataToPlaceholder(1, 2, 0, "abcd", 4, 0));
  // These calls return nothing to compare, so the check is that each one comes back without its
  // export.
  m.AddHybridProvider(u"C:\\root");
  m.StartHybridProvider();
  m.DisconnectAllHybridProviders();
  m.UnRegisterHybrid();
  m.UnRegisterGroupHybrid();
  m.ExceptItemToProvider(u"C:\\x", true);
  m.ConvertToPlaceholder(u"C:\\x", &info, true, 0);
  m.SetItemState(u"C:\\x", u"t", &info, true);
  m.SetItemStateValue(u"t", 1);
  m.SetItemSyncSuccess(u"C:\\x", true);
  m.SetItemSyncFailed(u"C:\\x");
  m.ReClearItemSyncFailed(u"C:\\x");
  m.SetItemFull(u"C:\\x");
  m.SetItemInSync(u"C:\\x", true, 1);
  m.SetItemPined(u"C:\\x", true);
  // Each lambda copies this pointer, so the use count tells whether the module kept a callback. It
  // is back at 1 only when every copy has been destroyed, which must have happened by the time the
  // setters return. A callback kept longer would also hold a reference to the local counter after
  // this function ends.
  auto held = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  m.SetCtrlCallback([held, &calls](const plat::cf::CallbackInfo*, const plat::cf::CallbackParameters*) { ++calls; },
                    {}, {}, {}, [held, &calls](std::u16string) { ++calls; }, {}, {});
  m.SetFileOpenCallback([held, &calls](std::u16string) { ++calls; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace

TEST(HybridModule, WithoutALibraryEverythingIsSilent) {
  HybridModule none(u"C:\\Nowhere\\QBXSyncHybrid.dll");
  EXPECT_FALSE(none.IsLoaded());
  // These two queries are asserted here and not in the shared helper, because the helper also runs
  // against the probe library, which does answer them.
  EXPECT_FALSE(none.IsPlaceHolder(u"C:\\Sync\\online-only.bin", true));
  EXPECT_FALSE(none.IsOfflineAvailability(u"C:\\Sync\\a"));
  ExpectSilent(none);
  HybridModule empty(u"");
  EXPECT_FALSE(empty.IsLoaded());
  // No install path: the process's binding loads nothing.
  EXPECT_FALSE(HybridModule::Instance().IsLoaded());
}

TEST(HybridModule, ALibraryLackingExportsAnswersWhatItHas) {
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Old"));
  // The folder must exist first, since copy_file creates no parent directories. It also throws
  // when the target already exists, so each test copies into a folder of its own.
  fs::copy_file(QUENBOX_TEST_PROVIDER_PROBE, plat::HostPathOf(u"C:\\Old\\QBXSyncHybrid.dll"));
  HybridModule old(u"C:\\Old\\QBXSyncHybrid.dll");
  ASSERT_TRUE(old.IsLoaded());
  EXPECT_TRUE(old.IsPlaceHolder(u"C:\\Sync\\online-only.bin", true));
  EXPECT_FALSE(old.IsOfflineAvailability(u"C:\\Sync\\online-only.bin"));
  // A missing export would answer false, so the false above proves little alone. The true for this
  // path shows that the export was bound and that the answer depends on the file.
  EXPECT_TRUE(old.IsOfflineAvailability(u"C:\\Sync\\plain.bin"));
  ExpectSilent(old);
  // A missing export is looked up again: still silent the second time.
  EXPECT_FALSE(old.TransDataToPlaceholder(1, 2, 0, "abcd", 4, 0));
}

TEST(HybridModule, TwoThreadsBindingOneExportFirstBothSucceed) {
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Two"));
  fs::copy_file(QUENBOX_TEST_PROVIDER_PROBE, plat::HostPathOf(u"C:\\Two\\QBXSyncHybrid.dll"));
  // The binding under test happens on a module's first call, so each round builds a fresh module.
  // Fifty rounds give the two first calls more chances to overlap.
  for (int round = 0; round < 50; ++round) {
    HybridModule m(u"C:\\Two\\QBXSyncHybrid.dll");
    // A starting gate: each thread counts itself in and then spins, and the flag is raised only
    // once both are waiting. Without it the first thread could finish binding before the second
    // had started.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    bool results[2] = {false, false};
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        ++ready;
        while (!go.load()) {
        }
        // Each thread writes its own array element, and the main thread reads them only after both
        // joins, so the plain bools need no lock.
        results[i] = m.IsPlaceHolder(u"C:\\Sync\\online-only.bin", true);
      });
    while (ready.load() < 2) {
    }
    go = true;
    t[0].join();
    t[1].join();
    EXPECT_TRUE(results[0] && results[1]) << round;
  }
}

TEST(HybridModule, ExportNames) {
  // The comparison is by content, as the names are C strings and their addresses say nothing.
  EXPECT_STREQ(HybridModule::ExportName(HybridModule::kTransDataToPlaceholder), "TransDataToPlaceholder");
  EXPECT_STREQ(HybridModule::ExportName(HybridModule::kSetFileOpenCallback), "SetFileOpenCallback");
  EXPECT_STREQ(HybridModule::ExportName(HybridModule::kAddHybridProvider), "AddHybridProvider");
}

// The engine's calling order against the real provider: the status texts,
// the callbacks, a root added and started, placeholder and status calls
// while connected, then the disconnect.
TEST(HybridModule, TheEngineCallingOrderOnTheRealProvider) {
  namespace cf = plat::cf;
  const std::u16string root = u"C:\\Users\\me\\Order Drive";
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Users"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Users\\me"));
  ASSERT_TRUE(plat::CreateDirectory(root));
  cf::SyncRegistration reg;
  reg.provider_name = u"Test";
  reg.provider_version = u"1.0.0";
  cf::SyncPolicies pol;
  pol.hydration_primary = cf::kHydrationPolicyFull;
  ASSERT_FALSE(cf::Failed(cf::RegisterSyncRoot(root, reg, pol, cf::kRegisterFlagUpdate)));

  HybridModule m(plat::Utf8To16(QUENBOX_HYBRID_LIBRARY));
  ASSERT_TRUE(m.IsLoaded());
  const char16_t* texts[] = {u"Locked", u"Shared", u"Blocked", u"Malware"};
  // Kinds count from 1 and the array from 0, so kind 1 gets "Locked" and kind 4 gets "Malware".
  for (int kind = 1; kind <= 4; ++kind) m.SetItemStateValue(texts[kind - 1], kind);
  std::mutex mu;
  std::vector<std::u16string> connected;
  // The callback captures the mutex and the vector by reference. Both are declared after the
  // module and so are destroyed before it, which is why the callbacks are replaced with empty ones
  // at the end of the test.
  m.SetCtrlCallback({}, {}, {}, {}, {},
                    [&](std::u16string p) {
                      std::lock_guard<std::mutex> l(mu);
                      connected.push_back(p);
                    },
                    {});
  m.SetFileOpenCallback([](std::u16string) {});
  m.AddHybridProvider(root);
  m.StartHybridProvider();
  {
    // There is no waiting here: the connected callback must have run, exactly once and with this
    // root, before the start call returned.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(std::vector<std::u16string>{root}, connected);
  }

  FILE_EXTRA_INFO info;
  std::memset(&info, 0, sizeof info);
  const uint32_t locked = 0x200000;
  // This sets one bit in the otherwise zeroed record. It selects kind 1, so the property read back
  // below has id 1 and the text registered for that kind, "Locked".
  std::memcpy(reinterpret_cast<uint8_t*>(&info) + 3624, &locked, 4);
  int32_t hr = 1;
  ASSERT_TRUE(m.CreatePlaceholder(root, u"a.txt", &info, plat::fattr::kNormal, 1, 2, 3, 4096, &hr));
  const std::u16string item = root + u"\\a.txt";
  EXPECT_TRUE(m.IsPlaceHolder(item, true));
  EXPECT_TRUE(m.IsShouldUpdateItem(item, true));
  // The engine's mode flag goes as the is-file byte.
  m.SetItemState(item, u"/a.txt", &info, true);
  std::vector<plat::storage::ItemProperty> props;
  // The status may appear some time after the call that sets it, so it is polled every 10 ms for
  // up to 3000 tries, about 30 seconds. The loop ends as soon as a property is there.
  for (int i = 0; i < 3000 && props.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    plat::storage::GetItemProperties(item, &props);
  }
  ASSERT_EQ(1u, props.size());
  EXPECT_EQ(1, props[0].id);
  EXPECT_EQ(u"Locked", props[0].value);

  m.DisconnectAllHybridProviders();
  // Nobody serves the root any more: a program's read finds no provider.
  char buf[16];
  uint32_t got = 0;
  // The file was created as a placeholder with a size of 4096 but no content, so this read needs a
  // provider to supply the data.
  plat::cfsim::Program reader(plat::cfsim::Requester{u"C:\\Tools\\reader.exe", 77});
  EXPECT_FALSE(reader.Read(item, 0, buf, sizeof buf, &got));
  EXPECT_EQ(cf::kErrorProviderNotRunning, plat::LastError());
  m.SetCtrlCallback({}, {}, {}, {}, {}, {}, {});
}
