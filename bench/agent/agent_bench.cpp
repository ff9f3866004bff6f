// Round trips per second over the agent pipes: main id 100 (share info) and
// sync id 25 sub-kind 0 (advanced attributes), with 1, 8 and 64 client threads,
// against servers running in this process on a machine root of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AgentRequest.h"
#include "AgentServer.h"
#include "RegistryAccess.h"
#include "plat/ini.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/registry.h"

namespace {

// Times full exchanges between client objects and two servers in one process, each server with its
// own sink. A request from a benchmark thread ends in a handler here, which fills the answer
// record that the client call hands back. Only the share-info and attribute handlers write
// anything; the others do nothing or return zero or false. The machine root, registry value and
// ini must be in place before the servers start, and both servers must stop before the sinks leave
// scope.
class BenchHalvoSink : public IHalvoReqEvent {
 public:
  // Echoes the requested path and sets found to 1; BM_MainShareInfo treats any other value as a
  // failed exchange.
  void OnRequestShareInfo(uint32_t, uint32_t, const char16_t* path, PIPE_SHARE_INFO* out) override {
    out->found = 1;
    CopyAgentText(out->itemText, 1024, path);
  }
  void OnRequestServiceInfo(PIPE_SERVICE_INFO*) override {}
  void OnRequestSharedFolderUseVersionInfo(const char16_t*, int32_t*) override {}
  void OnShlExtShareAction(uint32_t, uint32_t, const PIPE_SHARE_ACTION*) override {}
  void OnShlExtAddonAction(uint32_t, uint32_t, const PIPE_ADDON_ACTION*) override {}
  void OnLockInfo(const PIPE_LOCK_QUERY*, PIPE_RES_LOCK_INFO*) override {}
  void OnSyncIdentKey(uint32_t, uint32_t, const PIPE_SYNC_IDENT_KEY*) override {}
  void OnShlExtQueryLoginInfo(uint32_t, uint32_t, PIPE_LOGIN_STATE*) override {}
  int32_t OnCancelConnection(uint16_t, bool) override { return 0; }
  bool OnRequest107(PIPE_MSG_HEADER*) override { return false; }
  int32_t OnHasTargetFileLink(uint32_t, uint32_t, const char16_t*) override { return 0; }
  bool OnIsMalware(const char16_t*) override { return false; }
  int32_t OnGetPersonalOffState() override { return 0; }
  int32_t OnGetIsWebOffice() override { return 0; }
  void OnConfigSyncSetting() override {}
  void OnChangeOlbrixDriveFolderIcon(const std::u16string&, int32_t) override {}
  void OnChangeFolderIcon(const std::u16string&, const uint8_t*) override {}
  void OnShowConfigSyncSettingDlg() override {}
  void OnGetThumbNeedLoginInfo(AGENT_THUMB_LOGIN_VALUES*) override {}
  bool OnGetAccessRestrictionStatus() override { return false; }
  void OnShowAccessRestrictionWindow() override {}
};

// It has no data members, so requests from 64 client threads share no mutable state here and the
// handlers need no lock.
class BenchSyncSink : public ISyncReqEvent {
 public:
  void OnSyncManual(uint32_t, uint32_t, const PIPE_SYNC_REQ*) override {}
  void OnSyncAuto(uint32_t, uint32_t, const PIPE_SYNC_REQ*) override {}
  void OnSyncConfig(uint32_t, uint32_t, const PIPE_SYNC_CONFIG_LIST*) override {}
  void OnSyncLoginInfo(uint32_t, uint32_t, const PIPE_LOGIN_INFO*) override {}
  void OnSyncFailLog(uint32_t) override {}
  void OnSyncLogoutEvent(uint32_t) override {}
  void OnSyncOperCurrentSync(uint32_t) override {}
  void OnSyncError(uint32_t, uint32_t, const PIPE_SYNC_ERROR*) override {}
  void OnSyncNotiInfo(uint32_t, uint32_t, const PIPE_SYNC_NOTI_INFO*) override {}
  void OnSyncDiskSpace(uint32_t, uint32_t, const PIPE_SYNC_DISK_SPACE*) override {}
  void OnGetSyncConfig(uint32_t, uint32_t, PIPE_SYNC_CONFIG_LIST*) override {}
  void OnGetSyncSetting(uint32_t, uint32_t, uint8_t**, uint32_t*) override {}
  void OnSetSyncSetting(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
  void OnIsSyncFolderUnCheck(uint32_t, uint32_t, uint8_t*, uint32_t) override {}
  void OnGetCurrentSyncState(uint32_t, uint32_t, PIPE_SYNC_STATE*) override {}
  void OnGetSynchronizationState(uint32_t, uint32_t, int32_t*) override {}
  void OnGetErrorlogCount(uint32_t, uint32_t, int32_t*) override {}
  void OnRequestValue(uint32_t, int32_t) override {}
  void OnShowMigrateFailedItem(uint32_t) override {}
  // Writes only item.text2 and leaves the rest of the record as it was handed over.
  // BM_SyncAdvancedAttributes checks the return code, not this text.
  void OnGetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out) override {
    CopyAgentText(out->item.text2, 1024, path.c_str(), path.size());
  }
  int32_t OnHasFileLink(const std::u16string&) override { return 0; }
  int32_t OnIsMalware(const std::u16string&) override { return 0; }
  void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA*) override {}
  void OnCheckLockInfo(const PIPE_LOCK_QUERY*, PIPE_RES_LOCK_INFO*) override {}
  void OnAccessRestrictStatus(bool) override {}
};

// Runs once in each client thread. The client and the answer buffer are locals made before the
// loop, so threads share neither and construction stays out of the timing.
void BM_MainShareInfo(benchmark::State& state) {
  CHalvoAgentRequest c;
  PIPE_SHARE_INFO info;
  for (auto _ : state) {
    if (c.SendToRequestShareInfo(u"C:\\Users\\me\\Quenbox\\report.docx", &info) != 0 || info.found != 1) {
      // SkipWithError does not leave a range-based loop by itself; the break stops further
      // exchanges after a failure.
      state.SkipWithError("exchange failed");
      break;
    }
  }
  // Each thread reports its own iterations and the library adds them up: 8 threads with 1,000
  // exchanges each count as 8,000 items.
  state.SetItemsProcessed(state.iterations());
}
// The rate needs wall-clock time: a client waiting for its answer uses little CPU time, so a
// CPU-based rate would come out too high.
BENCHMARK(BM_MainShareInfo)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_SyncAdvancedAttributes(benchmark::State& state) {
  CHVOHybridAgentRequest c;
  FileAdvancedInfoWithParent info;
  for (auto _ : state) {
    if (c.SendReqeustAttributeInfo(u"C:\\Users\\me\\Vedora\\report.docx", &info) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncAdvancedAttributes)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("qbx-agent-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // Set before any path is mapped and before the registry and ini writes, so that these use the
  // temporary root.
  plat::SetMachineRoot(root);
  const std::u16string install = u"C:\\Program Files\\Quenbox";
  std::filesystem::create_directories(plat::HostPathOf(install));
  WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", install, 1,
                      plat::reg::kAllAccess | plat::reg::kWow64_64Key);
  std::u16string ini = install + u"\\plist.ini";
  plat::WritePrivateProfileString(u"CommAgent", u"MainAppPipe", kMainAgentPipeName, ini.c_str());
  plat::WritePrivateProfileString(u"CommAgent", u"SyncAppPipe", kSyncAgentPipeName, ini.c_str());
  BenchHalvoSink halvo;
  BenchSyncSink sync;
  CAgentServer* main = StartAgentServer(kAgentServerMain, 0, &halvo);
  CAgentServer* syncServer = StartAgentServer(kAgentServerSync, 0, &sync);
  if (!main || !syncServer) return 3;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The benchmark threads have finished by now, so no exchange is under way. The sinks are locals
  // of main and the servers were given their addresses, so both must stop before main returns.
  StopAgentServer(main);
  StopAgentServer(syncServer);
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, so leftover
  // files do not change the exit code.
  std::filesystem::remove_all(root, ec);
  return 0;
}
