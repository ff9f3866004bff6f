#pragma once
// Shared pieces of the sync engine's tests: real files on the machine
// root's drives, a second drive on another file system (tmpfs), the file
// tool started as another program, and the Trash as trash-cli sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SelfChangeRegistry.h"
#include "plat/kobj.h"
#include "plat/process.h"

namespace synctest {

// Whether `pred` holds within `limit`, asked every 10 ms.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Host path of a Windows path.
std::filesystem::path Host(const std::u16string& win);
// Writes a file (parents created) / reads it back; "" when missing.
void Put(const std::u16string& win, const std::string& content);
std::string Slurp(const std::u16string& win);
bool Exists(const std::u16string& win);
// The file's size and last-write time as the tree keeps them (a local file
// time); false when it cannot be read.
bool LocalStamp(const std::u16string& win, int64_t* size, int64_t* localTime);

// The record the engine makes of a file it has just written, from the file
// as it is on disk.
std::unique_ptr<stSELF_CHANGE_ITEM> EngineFileRecord(const std::u16string& win);

// An environment variable set for a scope (restored afterwards).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Drive `letter` mapped to a fresh folder on another file system than the
// machine root (/dev/shm), with this process's home trash on it as well, so
// that what is recycled there stays inside the folder. Removed at the end.
class OtherVolume {
 public:
  explicit OtherVolume(char letter);
  ~OtherVolume();
  OtherVolume(const OtherVolume&) = delete;
  OtherVolume& operator=(const OtherVolume&) = delete;
  bool available() const { return !root_.empty(); }
  std::u16string Drive() const;  // "V:"

 private:
  char letter_;
  std::filesystem::path root_;
  std::optional<ScopedEnv> drive_, data_;
};

// The file tool (test-helpers/syncctrl_helper_file_tool) run to its end;
// its exit code (the platform error of the operation, 0 on success).
uint32_t RunFileTool(const std::vector<std::u16string>& args);

// The file held open by the file tool with `share` until the object goes.
class HeldByOtherProgram {
 public:
  enum class How {
    kOpen,       // the file exists
    kLockWhole,  // the file exists; the program also locks all of it exclusively
    kCreate,     // the program makes the file: it never exists unheld
  };
  HeldByOtherProgram(const std::u16string& path, uint32_t share, How how = How::kOpen);
  ~HeldByOtherProgram();
  HeldByOtherProgram(const HeldByOtherProgram&) = delete;
  HeldByOtherProgram& operator=(const HeldByOtherProgram&) = delete;
  bool held() const { return held_; }

 private:
  plat::UniqueKHandle ready_, release_;
  plat::Process process_;
  bool held_ = false;
};

// Output of a shell command line (trash-cli) with XDG_DATA_HOME set to the
// machine root, where the machine root's drives keep their Trash.
std::string RunTrashCli(const std::string& command);
bool HaveTrashCli();

}  // namespace synctest
