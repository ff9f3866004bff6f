#pragma once
// The end-to-end kit: the whole system on loopback in the test's machine
// root, every process real. It installs the machine root over the build's
// install folder, starts the drive service stand-in with its demo account
// and tree and the MQTT broker side-car, maps the service host names onto
// them, and starts the stand-in main program, which signs in and starts the
// sync program (the build's QBXSync with the engine) on a real folder.
//
//   qbx::e2e::System sys;
//   ASSERT_TRUE(sys.Start()) << sys.LastError();
//   ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
//   WriteFile(sys.Folder() / "new.txt", "bytes");
//   ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/new.txt") == "bytes"; }));
//
// The other side of the server road is "another client": plain REST calls
// with the demo account's cookie through the kit's libcurl connection.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/drive_server_kit.h"
#include "main_standin_kit.h"

// In a test: a road that shows a fault not mended yet is skipped with the
// fault (GoogleTest's skip); QUENBOX_E2E_PENDING=1 runs it anyway, to see
// whether the fault has been mended.
#define E2E_NEEDS(what)                                                           \
  do {                                                                            \
    if (!std::getenv("QUENBOX_E2E_PENDING")) GTEST_SKIP() << "needs " << (what); \
  } while (0)

namespace qbx::e2e {

class System;

struct Options {
  std::string account = "demo";
  // The settings' sync folder (a Windows path of the machine root). The sync
  // program keeps a folder only under the drive folder's name (for a first
  // sign-in, path version 2); a folder named otherwise is moved to a folder
  // of that name beside it.
  std::string syncFolder = "C:\\Users\\demo\\TEVRIN OLBRIX Drive";
  bool push = true;                  // start the broker side-car
  // The user keeps the sync folder on this device (its pin, set once the
  // sync program has connected the folder and before its first listing):
  // every file the engine brings down is hydrated, so its bytes are on disk.
  // Without it a file from the server stays a dehydrated placeholder that no
  // other process can read.
  bool keepOnDevice = true;
  // The engine puts a local deletion to the user before it reaches the
  // server; the question waits for an answer (answerDialogs below gives
  // it). False is the user who ticked "do not ask again" (the account's
  // NotShowDeleteWaring), so deletions go on unasked.
  bool askBeforeDeletes = true;
  // The sync program's dialogs are answered by the stand-in main program's
  // answerer from rules "ACTIONS [MATCH]" (the newest matching one answers;
  // tools/main-standin/src/dialog_answerer.h), these and those added with
  // AnswerDialogs. A question no rule answers stays open, as for a user
  // who is away; every question is recorded (Dialogs()).
  bool answerDialogs = false;
  std::vector<std::string> dialogRules;
  std::vector<std::string> mainArgs;  // more options of the stand-in main program
  // More options of the stand-in main program when RestartMain starts it
  // again (after mainArgs): "--settings none" is a restart that only signs
  // in, as the main program does when it starts its sync program again
  // (the sync program takes its settings from its database). Empty: the
  // next run sends the settings again, as a user's save of them does.
  std::vector<std::string> restartMainArgs;
  // More seed for the drive stand-in (its seed JSON, added to the demo data
  // before anything signs in); empty = none.
  std::string seedJson;
  // The port the service host names (the stand-in) and the push host (the
  // side-car) are mapped to, given the real one: a fault proxy in between.
  // Unset: the real port.
  std::function<uint16_t(uint16_t)> routeService;
  std::function<uint16_t(uint16_t)> routePush;
  // The stand-in's data folder, kept when it stops (RestartDriveService
  // needs it); empty: a fresh one, removed when it stops.
  std::filesystem::path serverDataDir;
  // Called once the stand-in is up and seeded and the sync folder is made,
  // before the stand-in main program starts (at Start() only): more seeds
  // than one call takes, files already in the folder. False ends Start(),
  // with what it put in `error` in LastError().
  std::function<bool(System&, std::string* error)> beforeMainProgram;
};

// One row of the engine's database for the account's own drive.
struct BookedRow {
  std::string path;   // as booked below the sync folder, lower case: "/. personal_root/docs/a.txt"
  bool folder = false;
  int state = -1;     // the item's overlay mark: 0 synced, 1 failed, 2 syncing, 4 pending
  int64_t size = 0;
  int64_t time = 0;   // the booked time, 100 ns units since 1601 (0: none)
  std::string key;    // the server item's resource key
};
struct Booked {
  std::vector<BookedRow> rows;
  std::set<std::string> failed;  // paths (as the rows name them) in the failure list
};
// A time in milliseconds since 1970 in the booked rows' unit.
int64_t FileTimeOfUnixMs(int64_t ms);

class System {
 public:
  System() = default;
  ~System();  // stops every process it started
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Installs the machine root and starts everything; false with LastError()
  // naming the part that did not start.
  bool Start(const Options& options = {});
  void Stop();
  const std::string& LastError() const { return error_; }

  drivetest::DriveServer& Drive() { return drive_; }
  standin::MainStandin& Main() { return main_; }
  // The sync folder on the host (created when the engine makes it).
  const std::filesystem::path& Folder() const { return folder_; }
  // The folder of the account's own drive inside it: the server's "/x" is
  // PersonalRoot() / "x".
  std::filesystem::path PersonalRoot() const { return folder_ / ". Personal_Root"; }
  int SyncPid() const { return syncPid_; }
  // Ends the sync program with SIGKILL (as a crash would); true once it has.
  bool KillSync();
  // Quits the stand-in main program (and with it the sync program, killed
  // when it does not end) and starts them again on the same folder, server
  // and broker: the next run of the same user. False with LastError().
  bool RestartMain();
  // Pins an item of the sync folder ("always keep on this device"); the
  // engine hydrates what it brings down below it from then on.
  static bool KeepOnDevice(const std::string& windowsPath);
  // True when the process is gone (or a zombie nobody reaped yet).
  static bool ProcessEnded(int pid);

  // ---- the sync program's dialogs (answerDialogs)
  // Adds a rule to the answerer (kept for a restart); false when refused.
  bool AnswerDialogs(const std::string& rule);
  // What the answerer recorded, in order: every "show", "hide", "box",
  // "box-answered" and "reply" of the sync program ("what"), all or of one kind.
  std::vector<Json::Value> Dialogs(const std::string& what = "") const;
  // The answers the rules gave (rule, window, question, commands).
  std::vector<Json::Value> DialogAnswers() const;
  // Waits for a window shown whose title or texts hold `text` (after the
  // `after`-th show); its show event, null at the bound.
  Json::Value WaitForDialog(const std::string& text, size_t after = 0) const;
  // The texts of a show event (title, controls, painted), one a line.
  static std::string DialogText(const Json::Value& show);
  // A program reads the file at `windowsPath` (of the sync folder) whole,
  // in the sync program's process (the placeholder layer catches reads
  // there only): a placeholder hydrates first. The size read; nothing when
  // the read failed or no answer came (answerDialogs).
  std::optional<uint64_t> ReadAsAProgram(const std::string& windowsPath);
  // The user's "keep on this device" and "free up space" on an item of the
  // sync folder (answerDialogs), carried out as the shell's verbs do in the
  // sync program's process: the item and all below it pinned (unpinned),
  // each file handed to the placeholder provider, which hydrates
  // (dehydrates) it in the background. False when refused or unanswered.
  bool KeepOnThisDevice(const std::string& windowsPath);
  bool FreeUpSpace(const std::string& windowsPath);

  // ---- waits (bounded; each polls the condition, never a fixed sleep)
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool WaitFor(const std::function<bool()>& done) const { return WaitFor(done, defaultTimeout_); }
  // The engine was handed the sync folder (its log says so).
  bool WaitForFolderApplied() const;
  // Some log of the machine root holds `text`.
  bool WaitForLog(const std::string& text) const {
    return WaitFor([&] { return LogText().find(text) != std::string::npos; });
  }
  // The account's push topic was subscribed by the engine's push session.
  bool WaitForPushSubscribed() const;
  // Start(options), then the first sync settled: the push topic subscribed,
  // the sync folder applied and the demo's welcome file on disk. False when
  // a step does not come (LastError() or Diagnostics() tells which).
  bool StartSettled(const Options& options = {});

  // Every .log file of the machine root, concatenated (text of either encoding).
  static std::string LogText();
  // What a failing test prints: the last lines of the logs and the recording.
  std::string Diagnostics() const;
  // A failing test's record, kept after the machine root is gone: every log
  // and recording (.log, .jsonl) of the machine root, the stand-in's calls
  // and Diagnostics(), copied into a new folder under QUENBOX_E2E_KEEP (the
  // temporary folder when unset). The folder; empty when none could be made.
  std::filesystem::path KeepLogs(const std::string& tag) const;

  // The engine's database as it stands (read beside the running engine) in
  // `machineRoot` (empty: the current one); nothing, with `error`, when it
  // cannot be read.
  static std::optional<Booked> ReadBooked(std::string* error = nullptr, const std::filesystem::path& machineRoot = {});

  // ---- the server as the demo account sees it (account-relative paths "/Documents/x.txt")
  std::optional<std::string> KeyOf(const std::string& path);
  // The content of the file at `path`; nothing when there is no such file.
  std::optional<std::string> ServerContent(const std::string& path);

  // The names in the folder at `path` (folders end with "/"), as another
  // client lists it; nothing when the listing fails.
  std::optional<std::vector<std::string>> ListAsOtherClient(const std::string& path);

  // ---- another client of the same account, through the REST API
  // Uploads `content` as `name` into the folder at `parentPath`
  // (overwriting with `overwrite`, stamped `modifiedTime`, ISO 8601); the
  // file's key, nothing on failure.
  std::optional<std::string> UploadAsOtherClient(const std::string& parentPath, const std::string& name,
                                                 const std::string& content, bool overwrite,
                                                 const std::string& modifiedTime = "2024-05-06T07:08:09+09:00");
  // Renames the item at `path` in place; moves it into the folder at
  // `toFolderPath`. False when the server refused.
  bool RenameAsOtherClient(const std::string& path, const std::string& newName);
  bool MoveAsOtherClient(const std::string& path, const std::string& toFolderPath);
  // Deletes the item at `path` (a folder with what it holds).
  bool DeleteAsOtherClient(const std::string& path);
  // Makes the folder `name` in the folder at `parentPath` (its key);
  // nothing when the server refused.
  std::optional<std::string> MakeFolderAsOtherClient(const std::string& parentPath, const std::string& name);
  // The account's whole tree as another client lists it: files (path ->
  // bytes) and folders ("/a/b"); false when a listing failed.
  bool ServerTree(std::map<std::string, std::string>* files, std::set<std::string>* folders);
  // The same, with each file's time on the server (milliseconds since 1970).
  bool ServerTree(std::map<std::string, std::string>* files, std::set<std::string>* folders,
                  std::map<std::string, int64_t>* updateMs);
  // The files below the server folder `folder` ("/Box") by path relative
  // to it, or only those directly in it with `directOnly`; one entry naming
  // the failure when the listing fails.
  std::map<std::string, std::string> ServerFilesIn(const std::string& folder, bool directOnly);
  // The server's recycle bin, oldest first: the path each file last had and
  // its bytes; false when it cannot be read.
  bool ServerBin(std::vector<std::pair<std::string, std::string>>* files);

  // ---- crashes
  // Ends the sync program at once (SIGKILL) and starts the main program
  // again, which signs in and starts a new one; false (LastError()) when it
  // did not come back.
  bool RestartSyncProgram();
  // Stops the stand-in (and its side-car) and starts it again on the same
  // data, its host names mapped anew (through the route hooks); false
  // (LastError()) when it did not come back.
  bool RestartDriveService();

 private:
  // The stand-in main program's start, sign-in and sync program start; with
  // `gated` the folder is pinned while the engine's first listing waits at
  // the stand-in's gate (which must come when `gateRequired`).
  bool StartMainProgram(bool gated, bool gateRequired, bool restart);
  // One REST call with the account's cookie (JSON body when not empty).
  drivetest::HttpAnswer RestCall(const std::string& method, const std::string& pathAndQuery,
                                 const std::string& body, const std::string& contentType);
  // Maps the service host names and the push host onto the stand-in.
  void MapHosts();
  // A command of the sync program's answerer channel and its reply (null
  // when it cannot be sent or no reply came in time).
  std::optional<Json::Value> ChannelCommand(const std::string& command);
  Options options_;
  drivetest::DriveServer drive_;
  standin::MainStandin main_;
  std::filesystem::path folder_;
  std::string cookie_;
  int location_ = 1;
  int syncPid_ = -1;
  std::string error_;
  std::chrono::milliseconds defaultTimeout_{60000};
};

// Small file helpers for tests.
std::string ReadAll(const std::filesystem::path& file);
// Writes `bytes` to a temporary name beside `file` and renames it into place
// when `atomically`, else writes in place (the way most editors save).
void WriteAll(const std::filesystem::path& file, const std::string& bytes, bool atomically = false);
// ASCII letters lower-cased (the sync database books paths so).
std::string Lower(std::string text);
// A JSON text parsed, or nothing when it is not JSON.
std::optional<Json::Value> ParseJson(const std::string& text);

}  // namespace qbx::e2e
