#pragma once
// Shared pieces of the agent tests: an installed plist.ini naming the pipes,
// host processes with recording sinks, and the record lines they write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentRecords.h"
#include "RegistryAccess.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/pipe.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace agenttest {

inline const std::u16string kInstall = u"C:\\Program Files\\Quenbox";

// An install folder whose plist.ini names the main and sync pipes as the
// clients do.
inline void InstallPlist() {
  std::filesystem::create_directories(plat::HostPathOf(kInstall));
  WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", kInstall, 1,
                      plat::reg::kAllAccess | plat::reg::kWow64_64Key);
  std::u16string ini = kInstall + u"\\plist.ini";
  plat::WritePrivateProfileString(u"CommAgent", u"MainAppPipe", kMainAgentPipeName, ini.c_str());
  plat::WritePrivateProfileString(u"CommAgent", u"SyncAppPipe", kSyncAgentPipeName, ini.c_str());
  plat::WritePrivateProfileString(u"RunVersionConfig", u"RunType", u"1", ini.c_str());
}

// The folder of the test programs and of the stand-in QBXSync.exe.
inline std::filesystem::path TestDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Installs the test client and the stand-in QBXSync.exe into the install
// folder of the test's machine root (hard links, or copies across file
// systems); the client then starts the stand-in from its own folder.
inline std::filesystem::path InstallPrograms() {
  std::filesystem::path dir = plat::HostPathOf(kInstall);
  std::filesystem::create_directories(dir);
  for (const char* name : {"agent_test_client", "QBXSync.exe"}) {
    std::error_code ec;
    std::filesystem::create_hard_link(TestDir() / name, dir / name, ec);
    if (ec) std::filesystem::copy_file(TestDir() / name, dir / name, std::filesystem::copy_options::overwrite_existing);
  }
  return dir / "agent_test_client";
}

// Runs the installed client (InstallPrograms) with `args` and returns its
// exit code; -1 when it did not start or end within `ms`.
inline int RunInstalledClient(const std::vector<std::u16string>& args, uint32_t ms = 60000) {
  plat::ProcessStartInfo info;
  std::u16string exe = kInstall + u"\\agent_test_client";
  info.application = exe;
  std::vector<std::u16string> line{exe};
  line.insert(line.end(), args.begin(), args.end());
  info.command_line = plat::JoinCommandLine(line);
  plat::Process p;
  if (!plat::Process::Start(info, &p)) return -1;
  if (p.Wait(ms) != plat::kWaitObject0) {
    p.Terminate(0, 500);
    return -1;
  }
  uint32_t code = 0;
  return p.ExitCode(&code) ? static_cast<int>(code) : -1;
}

// The record file of this test's hosts (QBX_AGENT_RECORD, inherited).
inline std::filesystem::path RecordFile() {
  auto p = plat::testing::CurrentTestMachineRoot() / "agent-record.txt";
  ::setenv("QBX_AGENT_RECORD", p.c_str(), 1);
  return p;
}

inline std::vector<std::string> RecordLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The first record line that starts with `prefix`, waiting up to 5 s for it
// (requests without an answer reach the sink just after the client returns).
inline std::string WaitRecord(const std::filesystem::path& file, const std::string& prefix) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    for (const std::string& l : RecordLines(file))
      if (l.rfind(prefix, 0) == 0) return l;
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// True once a server of `name` exists (within `ms`).
inline bool WaitPipeExists(std::u16string_view name, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (plat::PipeClient::WaitForPipe(name, 50)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A host process serving one agent server type (ended by the destructor).
class HostProcess {
 public:
  HostProcess(uint32_t type, bool withSink, std::u16string_view pipe) {
    plat::ProcessStartInfo info;
    std::u16string exe = plat::Utf8To16((TestDir() / "agent_test_host").string());
    info.application = exe;
    std::vector<std::u16string> args{exe, u"--type", plat::Utf8To16(std::to_string(type))};
    if (!withSink) args.push_back(u"--nosink");
    info.command_line = plat::JoinCommandLine(args);
    started_ = plat::Process::Start(info, &process_) && WaitPipeExists(pipe);
  }
  ~HostProcess() {
    if (process_.Valid()) process_.Terminate(0, 2000);
  }
  bool Started() const { return started_; }
  plat::Process& Process() { return process_; }

 private:
  plat::Process process_;
  bool started_ = false;
};

}  // namespace agenttest
