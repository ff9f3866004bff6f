#pragma once
// Test kit of the stand-in main program: starts qbx-main-standin as a child
// process in the test's machine root, reads its recording and drives it
// through its control socket.
//
//   standin::MainStandin main;
//   ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
//   ... the code under test sends WM_COPYDATA to QuenboxWndClass ...
//   ASSERT_TRUE(main.WaitForCopyData(15, 1, 30000));
#include <json/json.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "digest.h"  // the recording's digest and head of a block

namespace standin {

using Events = std::vector<Json::Value>;

class MainStandin {
 public:
  MainStandin() = default;
  ~MainStandin();  // quits the program, and kills it when it does not end
  MainStandin(const MainStandin&) = delete;
  MainStandin& operator=(const MainStandin&) = delete;

  // Starts the program with `args` (plus --run-dir and --exit-with-stdin)
  // and waits for its "ready" line; false when it did not come.
  bool Start(const std::vector<std::string>& args = {}, int timeoutMs = 30000);
  pid_t Pid() const { return m_pid; }
  int Hwnd() const { return m_hwnd; }
  const std::filesystem::path& RunDir() const { return m_runDir; }

  // One control command; its answer in `answer`. False when it could not be
  // sent or answered "ok": false.
  bool Command(const std::string& line, Json::Value* answer = nullptr);

  // The recording so far (every line of events.jsonl).
  Events All() const;
  // The last complete line only (read from the end of the file), null when
  // there is none yet: for long recordings.
  Json::Value Last() const;
  Events Of(const std::string& kind) const;
  // The WM_COPYDATA records, all or of one code.
  Events CopyData() const;
  Events CopyData(uint32_t code) const;
  // Waits (bounded) until `done` holds for the recording.
  bool WaitFor(const std::function<bool(const Events&)>& done, int timeoutMs) const;
  bool WaitForCopyData(uint32_t code, size_t count, int timeoutMs) const;
  bool WaitForEvent(const std::string& kind, int timeoutMs) const;

  // Asks the program to end and waits for it; its exit code, -1 when it had
  // to be killed.
  int Quit(int timeoutMs = 10000);
  void Kill();

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_hwnd = 0;
  std::filesystem::path m_runDir;
};

// The JSON lines of a file (a line that does not parse is left out).
Events ReadJsonLines(const std::filesystem::path& file);

}  // namespace standin
