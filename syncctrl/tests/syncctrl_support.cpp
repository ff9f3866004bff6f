/*
 * Puts files on the mapped drives, reads them back, and starts the file tool as a second process
 * so that tests can meet files held by someone else. Windows paths go through one host mapping
 * before the standard library touches them. Environment changes and held files are tied to object
 * lifetimes, so destruction order decides when they are undone. A tool that fails to start or end
 * is reported as a test failure here, and callers also get a value to check.
 */
#include "syncctrl_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plat/errors.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace synctest {

fs::path Host(const std::u16string& win) { return plat::HostPathOf(win); }

void Put(const std::u16string& win, const std::string& content) {
  fs::path p = Host(win);
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the function returns.
  std::ofstream(p, std::ios::binary) << content;
}

std::string Slurp(const std::u16string& win) {
  std::ifstream in(Host(win), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::u16string& win) {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as existing; a status error counts
  // as absent.
  return fs::exists(fs::symlink_status(Host(win), ec));
}

bool LocalStamp(const std::u16string& win, int64_t* size, int64_t* localTime) {
  plat::FileAttributeData data;
  plat::FileTime local = 0;
  if (!plat::GetFileAttributesEx(win, &data) || !plat::FileTimeToLocalFileTime(data.last_write_time.value(), &local))
    return false;
  *size = static_cast<int64_t>(data.size());
  *localTime = static_cast<int64_t>(local);
  return true;
}

std::unique_ptr<stSELF_CHANGE_ITEM> EngineFileRecord(const std::u16string& win) {
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  item->is_file = 1;
  // One slot is kept back because copy() writes no terminator; longer paths are cut.
  win.copy(item->path, std::size(item->path) - 1);
  int64_t size = 0, local = 0;
  // A failed read marks the test but still returns a record, with size and time 0.
  EXPECT_TRUE(LocalStamp(win, &size, &local)) << "no file to record";
  item->last_write_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(local));
  item->size = size;
  return item;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer. A variable set to empty stays distinct
  // from an unset one, which the destructor removes again.
  if (const char* v = std::getenv(name)) old_ = v;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

OtherVolume::OtherVolume(char letter) : letter_(letter) {
  // Leaving early keeps root_ empty, so available() is false and no variable is changed.
  if (!fs::is_directory("/dev/shm")) return;
  std::string tmpl = "/dev/shm/qbx-volume-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return;
  root_ = tmpl;
  fs::create_directories(root_ / "drive");
  fs::create_directories(root_ / "data");
  drive_.emplace((std::string("QUENBOX_DRIVE_") + letter).c_str(), (root_ / "drive").string());
  data_.emplace("XDG_DATA_HOME", (root_ / "data").string());
}

OtherVolume::~OtherVolume() {
  // The variables are restored first, so neither points at a removed folder.
  drive_.reset();
  data_.reset();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::u16string OtherVolume::Drive() const { return std::u16string(1, static_cast<char16_t>(letter_)) + u":"; }

namespace {

std::u16string ToolCommand(const std::vector<std::u16string>& args) {
  std::vector<std::u16string> all{plat::Utf8To16(plat::testing::TestHelper("syncctrl_helper_file_tool").string())};
  all.insert(all.end(), args.begin(), args.end());
  return plat::JoinCommandLine(all);
}

// Keeps event names apart within one process: pid 4711 gives 4711_1, then 4711_2.
int g_holdSerial = 0;

}  // namespace

uint32_t RunFileTool(const std::vector<std::u16string>& args) {
  plat::ProcessStartInfo info;
  info.command_line = ToolCommand(args);
  plat::Process p;
  if (!plat::Process::Start(info, &p)) {
    ADD_FAILURE() << "file tool not started: " << plat::LastError();
    return 0xFFFF;
  }
  if (p.Wait(30000) != plat::kWaitObject0) {
    p.Terminate(1);
    ADD_FAILURE() << "file tool did not end";
    return 0xFFFF;
  }
  // Stays 0xFFFF if the exit code cannot be read, so that is not taken for success.
  uint32_t code = 0xFFFF;
  p.ExitCode(&code);
  return code;
}

HeldByOtherProgram::HeldByOtherProgram(const std::u16string& path, uint32_t share, How how) {
  std::u16string tag = plat::Utf8To16(std::to_string(::getpid()) + "_" + std::to_string(++g_holdSerial));
  std::u16string ready = u"qbx_hold_ready_" + tag, release = u"qbx_hold_release_" + tag;
  // Both events exist before the tool starts, since it receives only their names.
  ready_.reset(plat::CreateEventObject(ready, plat::EventReset::kManual, false));
  release_.reset(plat::CreateEventObject(release, plat::EventReset::kManual, false));
  plat::ProcessStartInfo info;
  std::vector<std::u16string> args{u"hold", path, plat::Utf8To16(std::to_string(share)), ready, release};
  if (how == How::kLockWhole) args.push_back(u"lock");
  if (how == How::kCreate) args.push_back(u"create");
  info.command_line = ToolCommand(args);
  if (!plat::Process::Start(info, &process_)) {
    ADD_FAILURE() << "file tool not started: " << plat::LastError();
    return;
  }
  plat::UniqueKHandle ended(plat::ProcessWaitHandle(process_));
  plat::KHandle both[] = {ready_.get(), ended.get()};
  // Waits for either handle: index 0 means ready, while a tool that ended early gives index 1 and
  // leaves held_ false.
  held_ = plat::WaitForObjects(both, false, 30000) == plat::kWaitObject0;
  if (!held_) ADD_FAILURE() << "file tool did not hold the file";
}

HeldByOtherProgram::~HeldByOtherProgram() {
  if (release_) plat::SetEventObject(release_.get());
  // Waiting for the exit ensures the tool's handles are closed before the destructor returns.
  if (process_.Valid() && process_.Wait(30000) != plat::kWaitObject0) process_.Terminate(1);
}

std::string RunTrashCli(const std::string& command) {
  // Exported, so each command of a compound line sees it.
  std::string line = "export XDG_DATA_HOME='" + plat::testing::CurrentTestMachineRoot().string() + "'; " + command + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(line.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

bool HaveTrashCli() { return std::system("command -v trash-list >/dev/null 2>&1") == 0; }

}  // namespace synctest
