// qbx-main-standin: the main program's part towards the sync program, for
// the demo and the tests. See README.md beside this folder for the command
// line, the recording and the control socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentRequest.h"
#include "AgentServer.h"
#include "DataFolders.h"
#include "HttpRead.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "dialog_answerer.h"
#include "digest.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/process.h"
#include "plat/utf.h"
#include "plat/window.h"

namespace fs = std::filesystem;

namespace {

// main registers this class with MainWindowProc before CreateMainWindow makes a window of it.
constexpr char16_t kMainWindowClass[] = u"QuenboxWndClass";
// This message and the next go to the UI thread's queue, not to a window, so the loop in main
// knows them by a zero hwnd together with the number.
constexpr uint32_t kMsgDropWindow = plat::win::kWmApp + 1;
constexpr uint32_t kMsgRecreateWindow = plat::win::kWmApp + 2;
// The dwData of the record that sets State::started and so lets Drive go on to the login.
constexpr uint32_t kCodeStarted = 15;
// A record with this dwData is logged by length and hash alone, without the head field.
constexpr uint32_t kCodeCookie = 25;
// Cap on the payload bytes shown in a copydata event: a 100-byte record logs 32 of them as 64 hex
// digits, while its hash covers all 100.
constexpr size_t kHeadBytes = 32;

// ---- options ----------------------------------------------------------------------------

struct Options {
  // Empty until main sets a default. The recording, the control socket and, with --dialogs, the
  // dialog socket are made in it.
  fs::path runDir;
  // The key looked up under "accounts" in the seed answer. It is also the first argument of the
  // login request, so it matters with a cookie file too.
  std::string account = "demo";
  // seedAnswer and cookieFile are two sources for the same cookie, and ParseOptions refuses a
  // command line that gives both.
  fs::path seedAnswer;
  fs::path cookieFile;
  // When false, Drive stops after starting the sync program and sends no request by itself; the
  // control socket still can.
  bool login = true;
  // ParseOptions lets in "config", "setting" and "none"; with "none", SendSettings sends no
  // request.
  std::string settings = "setting";
  // Becomes path1 of the "config" form or rootPath of the "setting" form.
  std::u16string syncFolder = u"C:\\Quenbox Drive";
  // Used by the "config" form alone; the "setting" form takes its server paths from selection.
  std::u16string serverPath = u"/";
  // The sync tab's selection (server path -> resource key); empty means the
  // whole personal drive, the root node checked.
  std::map<std::u16string, std::u16string> selection;
  // Empty means the program that GetDriveServicePath names.
  std::u16string syncProgram;
  bool startSync = true;
  bool logout = false;
  // Start values for State::answers. main copies them once, and the control socket changes that
  // copy, not this map.
  std::map<uint32_t, intptr_t> answers;
  // How long Drive waits for code 15 before it records sync-not-started and gives up on the first
  // requests.
  int startTimeoutMs = 60000;
  bool exitWithStdin = false;
  // The sync program's dialogs answered here (its test answerer), by these
  // rules first.
  bool dialogs = false;
  // main hands these to the answerer before it listens; one that does not parse ends the program
  // with 2.
  std::vector<std::string> dialogRules;
};

void Usage() {
  std::fprintf(stderr,
               "usage: qbx-main-standin [--run-dir DIR] [--account ID] [--seed-answer FILE | --cookie-file FILE]\n"
               "                        [--no-login] [--settings config|setting|none] [--sync-folder PATH]\n"
               "                        [--server-path PATH] [--select PATH|KEY]... [--sync-program PATH]\n"
               "                        [--no-sync] [--logout]\n"
               "                        [--answer CODE=VALUE]... [--start-timeout-ms MS] [--exit-with-stdin]\n"
               "                        [--dialogs] [--dialog-answer 'ACTIONS [MATCH]']...\n");
}

// An option whose value is missing matches no later branch either and ends in the last else, so
// "--account" as the final argument fails like an unknown option. A value may begin with a dash:
// "--account --no-sync" sets the account to "--no-sync". Where a single-valued option is repeated,
// the last one counts.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own i forward, so the value is not read again as an option.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--run-dir" && value(&v)) {
      o->runDir = v;
    } else if (a == "--account" && value(&v)) {
      o->account = v;
    } else if (a == "--seed-answer" && value(&v)) {
      o->seedAnswer = v;
    } else if (a == "--cookie-file" && value(&v)) {
      o->cookieFile = v;
    } else if (a == "--no-login") {
      o->login = false;
    } else if (a == "--settings" && value(&v) && (v == "config" || v == "setting" || v == "none")) {
      o->settings = v;
    } else if (a == "--sync-folder" && value(&v)) {
      o->syncFolder = plat::Utf8To16(v);
    } else if (a == "--server-path" && value(&v)) {
      o->serverPath = plat::Utf8To16(v);
    } else if (a == "--select" && value(&v)) {
      // Splits at the first bar: "/Docs|k1" gives the path "/Docs" and the key "k1", and "a|b|c"
      // gives the key "b|c". An empty half is refused, and a repeated path keeps its last key.
      const size_t bar = v.find('|');
      if (bar == std::string::npos || bar == 0 || bar + 1 == v.size()) return false;
      o->selection[plat::Utf8To16(v.substr(0, bar))] = plat::Utf8To16(v.substr(bar + 1));
    } else if (a == "--sync-program" && value(&v)) {
      o->syncProgram = plat::Utf8To16(v);
    } else if (a == "--no-sync") {
      o->startSync = false;
    } else if (a == "--logout") {
      o->logout = true;
    } else if (a == "--answer" && value(&v) && v.find('=') != std::string::npos) {
      try {
        // "25=-1" stores the answer -1 for code 25. Text that does not start as a number, or one
        // out of range, throws and is treated as wrong usage.
        o->answers[static_cast<uint32_t>(std::stoul(v.substr(0, v.find('='))))] =
            static_cast<intptr_t>(std::stol(v.substr(v.find('=') + 1)));
      } catch (const std::exception&) {
        return false;
      }
    } else if (a == "--start-timeout-ms" && value(&v)) {
      try {
        o->startTimeoutMs = std::stoi(v);
      } catch (const std::exception&) {
        return false;
      }
    } else if (a == "--exit-with-stdin") {
      o->exitWithStdin = true;
    } else if (a == "--dialogs") {
      o->dialogs = true;
    } else if (a == "--dialog-answer" && value(&v)) {
      // A rule switches the answerer on, because main looks at the rules only when dialogs is set.
      o->dialogs = true;
      o->dialogRules.push_back(v);
    } else {
      return false;
    }
  }
  if (!o->seedAnswer.empty() && !o->cookieFile.empty()) return false;
  return true;
}

// ---- the recording ---------------------------------------------------------------------

int64_t MonotonicNs() {
  // The steady clock does not jump when the system time is set, so differences between t_ns values
  // are real durations; a single value is not a date.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes one JSON object per line for the window's thread, Drive, the control clients and the
// waiter of the sync program. One lock covers numbering, stamping and writing, so seq runs 1, 2, 3
// in the order of the lines.
class Recorder {
 public:
  // Truncates, so a second run in the same folder starts a new recording.
  bool Open(const fs::path& file) {
    m_out.open(file, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(m_out);
  }
  // Writes the event with its sequence number and time; the line is on disk
  // when this returns.
  void Write(const std::string& kind, Json::Value event) {
    std::lock_guard<std::mutex> g(m_lock);
    // These three keys are set last and replace fields of the same names that a caller put into
    // the event.
    event["seq"] = Json::Int64(++m_seq);
    event["t_ns"] = Json::Int64(MonotonicNs());
    event["event"] = kind;
    Json::StreamWriterBuilder b;
    // An empty indentation keeps the object on one line, which readers that split the file at
    // newlines depend on.
    b["indentation"] = "";
    m_out << Json::writeString(b, event) << '\n';
    // std::_Exit at the end of main runs no destructors, so text left in this stream's buffer
    // would be lost; flushing here also lets another process follow the file.
    m_out.flush();
  }

 private:
  std::mutex m_lock;
  std::ofstream m_out;
  int64_t m_seq = 0;
};

// ---- shared state ----------------------------------------------------------------------

struct State {
  // main fills this in before it starts its threads, and it is only read afterwards, so it is used
  // without the lock.
  Options options;
  Recorder recorder;
  // The thread whose queue takes the window commands and the quit message; set before the threads
  // that post to it start.
  uint32_t uiThread = 0;
  // 0 while there is no main window. The UI thread writes it and the other threads just load it,
  // hence an atomic outside the lock.
  std::atomic<plat::win::Hwnd> window{0};
  // Once true, it ends the waits in MainWindowProc and WaitForStarted whatever else they wait for.
  std::atomic<bool> quitting{false};

  // Guards the plain fields below that the window's thread shares with Drive and the control
  // clients. It must not be held across a request to the sync program.
  std::mutex lock;
  // One condition serves several predicates (hold, started, the window handle, quitting), so it is
  // signalled with notify_all: notify_one could wake a waiter whose predicate is still false.
  std::condition_variable changed;
  std::map<uint32_t, intptr_t> answers;
  bool hold = false;
  // Numbers records when they are answered, so a held one gets its number after its release and
  // not on arrival.
  int64_t copyDataCount = 0;
  bool started = false;  // code 15 arrived

  // The signed-in account (the cookie is kept here only).
  std::u16string userId;
  std::u16string cookie;
  bool signedIn = false;
  standin::DialogAnswerer dialogs;
};

// Set at the top of main. The window procedure has no context argument, so it reaches the state
// through this pointer.
State* g_state = nullptr;

// A code without an entry is answered with 0. Takes the lock itself, so a caller must not hold it:
// std::mutex is not recursive.
intptr_t AnswerOf(uint32_t code) {
  std::lock_guard<std::mutex> g(g_state->lock);
  auto it = g_state->answers.find(code);
  return it == g_state->answers.end() ? 0 : it->second;
}

// A copy-data record goes through fixed steps: wait out a hold, look up the answer, record,
// signal, reply. The lookup comes after the hold, so an "answer" command given meanwhile decides
// the reply. Other messages, apart from the destroy message, are recorded and get 0.
intptr_t MainWindowProc(plat::win::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  State& s = *g_state;
  if (msg == plat::win::kWmCopyData) {
    // As with WM_COPYDATA, lparam carries a pointer to the record, dwData tells its kind and
    // lpData may be null.
    const auto* record = reinterpret_cast<const plat::win::CopyData*>(lparam);
    const uint32_t code = static_cast<uint32_t>(record->dwData);
    bool held;
    {
      std::lock_guard<std::mutex> g(s.lock);
      // Copied out so that the lock is free while the recorder writes to disk; the wait below
      // tests hold again under the lock.
      held = s.hold;
    }
    if (held) {
      // A held window answers nothing until it is released (or the stand-in ends).
      Json::Value h;
      h["code"] = code;
      s.recorder.Write("held", h);
      std::unique_lock<std::mutex> g(s.lock);
      // This blocks the UI thread, and the sender with it, so window commands posted during a hold
      // stay in the queue until the release.
      s.changed.wait(g, [&] { return !s.hold || s.quitting.load(); });
    }
    const intptr_t answer = AnswerOf(code);
    Json::Value e;
    int64_t order;
    {
      std::lock_guard<std::mutex> g(s.lock);
      order = ++s.copyDataCount;
    }
    e["order"] = Json::Int64(order);
    e["code"] = code;
    e["wparam"] = Json::UInt64(wparam);
    e["cbData"] = record->cbData;
    e["dataNull"] = record->lpData == nullptr;
    // A null payload counts as zero bytes whatever cbData says, so this is then the hash of empty
    // input, while the cbData field keeps the sender's figure.
    e["sha256"] = standin::Sha256Hex(record->lpData, record->lpData ? record->cbData : 0);
    if (code == kCodeCookie) {
      e["redacted"] = true;  // a session cookie is never written down
    } else {
      // A 10-byte payload gives 20 hex digits, a 500-byte one stops at 64.
      e["head"] = standin::HexOf(record->lpData, record->lpData ? std::min<size_t>(record->cbData, kHeadBytes) : 0);
    }
    e["answer"] = Json::Int64(answer);
    s.recorder.Write("copydata", e);
    if (code == kCodeStarted) {
      std::lock_guard<std::mutex> g(s.lock);
      // Set after the event is written, so once Drive goes on, the code 15 record is already in
      // the file.
      s.started = true;
    }
    // Wakes WaitForStarted. Other waiters test their own predicate again and go back to sleep.
    s.changed.notify_all();
    return answer;
  }
  // DropMainWindow writes its own window event, so the destroy message is not recorded as well.
  if (msg == plat::win::kWmDestroy) return 0;
  Json::Value e;
  e["message"] = msg;
  e["wparam"] = Json::UInt64(wparam);
  e["lparam"] = Json::Int64(lparam);
  s.recorder.Write("message", e);
  return 0;
}

// Runs on the UI thread, because a window belongs to the thread that creates it and its messages
// arrive in that thread's queue. A failed creation is recorded too, with hwnd 0.
bool CreateMainWindow() {
  const plat::win::Hwnd hwnd = plat::win::CreateHiddenWindow(kMainWindowClass);
  g_state->window.store(hwnd);
  Json::Value e;
  e["action"] = "created";
  e["hwnd"] = hwnd;
  g_state->recorder.Write("window", e);
  return hwnd != 0;
}

void DropMainWindow() {
  // The exchange takes the handle and clears it in one step, so other threads see 0 before the
  // window is destroyed. A second call, as at exit after drop-window, finds 0, destroys nothing
  // and records "dropped" with hwnd 0.
  const plat::win::Hwnd hwnd = g_state->window.exchange(0);
  if (hwnd) plat::win::DestroyWindow(hwnd);
  Json::Value e;
  e["action"] = "dropped";
  e["hwnd"] = hwnd;
  g_state->recorder.Write("window", e);
}

// ---- the main pipe ---------------------------------------------------------------------

// Records every request of the main program's pipe; answers nothing.
class MainPipeRecorder final : public IHalvoReqEvent {
 public:
  // The out-parameter stays as the caller set it; the same holds for the other callbacks that take
  // a result structure.
  void OnRequestShareInfo(uint32_t id, uint32_t, const char16_t* path, PIPE_SHARE_INFO*) override {
    Record(id, "OnRequestShareInfo", path);
  }
  // A callback that gets no id argument records the PCMD_ constant of its request instead, so the
  // pipe events all carry an id.
  void OnRequestServiceInfo(PIPE_SERVICE_INFO*) override { Record(PCMD_HALVO_SERVICE_INFO, "OnRequestServiceInfo"); }
  void OnRequestSharedFolderUseVersionInfo(const char16_t* path, int32_t*) override {
    Record(PCMD_HALVO_SHARED_FOLDER_USE_VERSION, "OnRequestSharedFolderUseVersionInfo", path);
  }
  void OnShlExtShareAction(uint32_t id, uint32_t, const PIPE_SHARE_ACTION*) override {
    Record(id, "OnShlExtShareAction");
  }
  void OnShlExtAddonAction(uint32_t id, uint32_t, const PIPE_ADDON_ACTION*) override {
    Record(id, "OnShlExtAddonAction");
  }
  void OnLockInfo(const PIPE_LOCK_QUERY*, PIPE_RES_LOCK_INFO*) override { Record(PCMD_HALVO_LOCK_INFO, "OnLockInfo"); }
  void OnSyncIdentKey(uint32_t id, uint32_t, const PIPE_SYNC_IDENT_KEY*) override { Record(id, "OnSyncIdentKey"); }
  void OnShlExtQueryLoginInfo(uint32_t id, uint32_t, PIPE_LOGIN_STATE*) override {
    Record(id, "OnShlExtQueryLoginInfo");
  }
  int32_t OnCancelConnection(uint16_t, bool) override {
    Record(PCMD_HALVO_CANCEL_CONNECTION, "OnCancelConnection");
    return 0;
  }
  bool OnRequest107(PIPE_MSG_HEADER*) override {
    Record(PCMD_HALVO_DISK_INFO, "OnRequest107");
    return false;
  }
  int32_t OnHasTargetFileLink(uint32_t id, uint32_t, const char16_t* path) override {
    Record(id, "OnHasTargetFileLink", path);
    return 0;
  }
  bool OnIsMalware(const char16_t* path) override {
    Record(PCMD_HALVO_IS_MALWARE, "OnIsMalware", path);
    return false;
  }
  int32_t OnGetPersonalOffState() override {
    Record(PCMD_HALVO_PERSONAL_OFF_STATE, "OnGetPersonalOffState");
    return 0;
  }
  int32_t OnGetIsWebOffice() override {
    Record(PCMD_HALVO_IS_WEB_OFFICE, "OnGetIsWebOffice");
    return 0;
  }
  void OnConfigSyncSetting() override { Record(PCMD_HALVO_CONFIG_SYNC_SETTING, "OnConfigSyncSetting"); }
  void OnChangeOlbrixDriveFolderIcon(const std::u16string& path, int32_t value) override {
    // Builds the event by hand because Record has no place for the extra value field.
    Json::Value e = Event(PCMD_HALVO_DRIVE_FOLDER_ICON, "OnChangeOlbrixDriveFolderIcon", path.c_str());
    e["value"] = value;
    g_state->recorder.Write("pipe", e);
  }
  void OnChangeFolderIcon(const std::u16string& path, const uint8_t*) override {
    Record(PCMD_HALVO_FOLDER_ICON, "OnChangeFolderIcon", path.c_str());
  }
  void OnShowConfigSyncSettingDlg() override { Record(PCMD_HALVO_SHOW_SYNC_SETTING_DLG, "OnShowConfigSyncSettingDlg"); }
  void OnGetThumbNeedLoginInfo(AGENT_THUMB_LOGIN_VALUES*) override {
    Record(PCMD_HALVO_THUMB_LOGIN_INFO, "OnGetThumbNeedLoginInfo");
  }
  bool OnGetAccessRestrictionStatus() override {
    Record(PCMD_HALVO_ACCESS_RESTRICTION_STATUS, "OnGetAccessRestrictionStatus");
    return false;
  }
  void OnShowAccessRestrictionWindow() override {
    Record(PCMD_HALVO_SHOW_ACCESS_RESTRICTION, "OnShowAccessRestrictionWindow");
  }

 private:
  // The path key is left out for a null path, so a reader can tell "no path" from an empty one.
  static Json::Value Event(uint32_t id, const char* op, const char16_t* path) {
    Json::Value e;
    e["id"] = id;
    e["op"] = op;
    if (path) e["path"] = plat::Utf16To8(path);
    return e;
  }
  static void Record(uint32_t id, const char* op, const char16_t* path = nullptr) {
    g_state->recorder.Write("pipe", Event(id, op, path));
  }
};

// ---- sign-in and the requests to the sync program --------------------------------------

std::optional<std::string> ReadFirstLine(const fs::path& file) {
  // nullopt means the file could not be opened; an empty file gives an empty string, which SignIn
  // reports with a different reason. The binary mode keeps the carriage return of a CRLF file, and
  // the loop below trims it: "abc \r\n" becomes "abc".
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<std::string> CookieFromSeedAnswer(const fs::path& file, const std::string& account) {
  std::ifstream in(file, std::ios::binary);
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  if (!in || !Json::parseFromStream(b, in, &root, &errors)) return std::nullopt;
  // A key that is missing at either level reads as null and so fails the string test below, giving
  // the same nullopt as a file that does not parse.
  const Json::Value& cookie = root["accounts"][account]["cookie"];
  if (!cookie.isString()) return std::nullopt;
  return cookie.asString();
}

// The drive service's host as the programs address it.
std::u16string ApiHost() { return ApiHostPrefix() + GetServiceHostName(u"ApiHost"); }

// One call of the user information: the account's user id and resource
// location when the session is good; a reason otherwise.
bool CheckSession(const std::u16string& cookie, std::u16string* userId, std::u16string* location,
                  std::string* reason, bool* again) {
  *again = false;
  // Two kinds of failure leave this function. No connection, a status such as 500 or a body that
  // is not JSON set *again, since a later try may succeed. A refusal (401, 403 or a code other
  // than "0") leaves it false, as the same cookie would be refused again. userId and location are
  // written on success only.
  CHttpRead http;
  // The request carries the session cookie, so logging is switched off before the connection is
  // made.
  http.SetLogEnabled(false);
  if (!http.Connect(nullptr, ApiHost(), 443)) {
    *reason = "cannot connect to the drive service";
    *again = true;
    return false;
  }
  http.SetRequestPath("/service/user/get?service=drive");
  http.SetHttpRequestCookie(cookie.c_str());
  const bool sent = http.SendRequest(0, nullptr, true);
  const int status = http.GetStatusCode();
  // Tested before sent, so a refusal counts as one even if SendRequest returned false.
  if (status == 401 || status == 403) {
    *reason = "the session was refused (HTTP " + std::to_string(status) + ")";
    return false;
  }
  if (!sent || status != 200) {
    *reason = "the drive service did not answer (status " + std::to_string(status) + ")";
    *again = true;
    return false;
  }
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream body(http.GetResponse());
  if (!Json::parseFromStream(b, body, &root, &errors)) {
    *reason = "the drive service's answer is not JSON";
    *again = true;
    return false;
  }
  const std::string code = root["code"].isString() ? root["code"].asString() : root["code"].toStyledString();
  if (code != "0" || !root["result"]["userId"].isString()) {
    *reason = "the session was refused (code " + code + ")";
    return false;
  }
  *userId = plat::Utf8To16(root["result"]["userId"].asString());
  // The location may come as a string or a number: 7 becomes "7", and a missing value or another
  // type gives an empty string.
  const Json::Value& where = root["result"]["resourceLocation"];
  *location = plat::Utf8To16(where.isString() ? where.asString() : where.isIntegral() ? std::to_string(where.asInt64())
                                                                                       : std::string());
  return true;
}

// Gets the cookie, has the service confirm it, then publishes the account in three places: State
// for the login request, the registry, and the resource location for request paths. Drive sends
// nothing unless this returns true.
bool SignIn() {
  State& s = *g_state;
  std::optional<std::string> cookie;
  std::string reason;
  if (!s.options.cookieFile.empty()) {
    cookie = ReadFirstLine(s.options.cookieFile);
    if (!cookie) reason = "cannot read the cookie file";
  } else if (!s.options.seedAnswer.empty()) {
    cookie = CookieFromSeedAnswer(s.options.seedAnswer, s.options.account);
    if (!cookie) reason = "no cookie for the account in the seed answer";
  } else {
    reason = "no session: give --seed-answer or --cookie-file";
  }
  std::u16string userId, location;
  // A service that did not answer (down, or the network cut for a while) is
  // asked again for some seconds, as the main program's sign-in does; a
  // session refused is not.
  bool checked = false;
  if (cookie && !cookie->empty()) {
    // 40 tries with pauses of 250 ms make about 10 seconds of waiting, plus the time the calls
    // take.
    for (int attempt = 0; attempt < 40; ++attempt) {
      bool again = false;
      checked = CheckSession(plat::Utf8To16(*cookie), &userId, &location, &reason, &again);
      // Success ends the loop, and so does a refusal, which leaves again false; reason then holds
      // the text of the last try.
      if (checked || !again) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  if (checked) {
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.userId = userId;
      s.cookie = plat::Utf8To16(*cookie);
      s.signedIn = true;
    }
    // The current account, as the main program records it for every part.
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", userId,
                        kRegistryPersistent, plat::reg::kAllAccess);
    // The account's resource location, the "{location}" of request paths,
    // as the session library stores it after its user information call.
    SetResourceLocation(location);
    Json::Value e;
    e["account"] = s.options.account;
    // The event names the user but leaves the cookie out.
    e["userId"] = plat::Utf16To8(userId);
    s.recorder.Write("signed-in", e);
    return true;
  }
  // An empty cookie skips the loop above and would leave reason blank.
  if (cookie && cookie->empty()) reason = "the session cookie is empty";
  std::fprintf(stderr, "sign-in failed: %s\n", reason.c_str());
  Json::Value e;
  e["account"] = s.options.account;
  e["reason"] = reason;
  s.recorder.Write("sign-in-failed", e);
  return false;
}

int64_t NowMs() {
  // Wall-clock time, unlike MonotonicNs, because the value goes to another process, for which a
  // steady clock's origin means nothing.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Request 5 with the login record the main program builds.
int SendLogin() {
  // Copies the account under the lock and sends without it, so a slow request does not hold up
  // MainWindowProc, which takes the same lock for each record. Both Drive and the "login" command
  // call this; before a sign-in the user id and the cookie are empty.
  State& s = *g_state;
  std::u16string userId, cookie;
  {
    std::lock_guard<std::mutex> g(s.lock);
    userId = s.userId;
    cookie = s.cookie;
  }
  CHVOSyncAgentRequest request;
  const std::u16string account = plat::Utf8To16(s.options.account);
  const int result = request.SendLoginInfoReq(account.c_str(), userId.c_str(), ApiHost().c_str(), 443, cookie.c_str(),
                                              NowMs(), -1, 0, 0, 1, 0, u"", 1);
  Json::Value e;
  e["id"] = PCMD_SYNC_LOGIN_INFO;
  e["result"] = result;
  e["userId"] = plat::Utf16To8(userId);
  s.recorder.Write("request", e);
  return result;
}

// The settings: request 4 with one entry, or request 18 as the sync tab's
// save sends it: the folder, the all-folders flag 0 and the checked folders
// of the four roots (the personal root itself, key "root", by default).
int SendSettings(const std::string& kind) {
  // Returns the request's own result, of which the control socket takes 0 as success. Any kind
  // other than the two below sends and records nothing and gives 0 as well.
  State& s = *g_state;
  CHVOSyncAgentRequest request;
  int result = 0;
  uint32_t id = 0;
  if (kind == "config") {
    PIPE_SYNC_CONFIG_ENTRY entry;
    // The copies below bring no terminator, so the zeroed entry is what ends both paths.
    std::memset(&entry, 0, sizeof entry);
    entry.kind = 1;
    entry.value = 1;
    // Counts UTF-16 units and doubles them for bytes: the default folder has 16 units, so 32 bytes
    // are copied. A longer path is cut after 1023 units.
    std::memcpy(entry.path1, s.options.syncFolder.data(), std::min<size_t>(s.options.syncFolder.size(), 1023) * 2);
    std::memcpy(entry.path2, s.options.serverPath.data(), std::min<size_t>(s.options.serverPath.size(), 1023) * 2);
    id = PCMD_SYNC_CONFIG;
    result = request.SendSyncConfigList(&entry, u"", u"", 1);
  } else if (kind == "setting") {
    stSYNC_SETTING_INFO setting;
    setting.present = true;
    setting.rootPath = s.options.syncFolder;
    setting.wholeRootFlag = 0;
    setting.folders = s.options.selection;
    // Without a --select the map gets this one entry, so the request does not go out with no
    // folder checked.
    if (setting.folders.empty()) setting.folders[u"/. Personal_Root"] = u"root";
    id = PCMD_SYNC_SET_SYNCSETTING;
    result = request.SetSyncSetting(setting);
  } else {
    return 0;
  }
  Json::Value e;
  e["id"] = id;
  e["result"] = result;
  s.recorder.Write("request", e);
  return result;
}

// Leaves the account in State as it is, so a later "login" command sends the same user and cookie
// again.
int SendLogout() {
  CHVOSyncAgentRequest request;
  const int result = request.SendLogoutEvent();
  Json::Value e;
  e["id"] = PCMD_SYNC_LOGOUT;
  e["result"] = result;
  g_state->recorder.Write("request", e);
  return result;
}

// ---- the sync program --------------------------------------------------------------------

bool StartSyncProgram() {
  State& s = *g_state;
  plat::ProcessStartInfo info;
  info.application = s.options.syncProgram.empty() ? GetDriveServicePath() : s.options.syncProgram;
  // Quoted so that a path with spaces stays one argument.
  info.command_line = plat::QuoteArgument(info.application);
  plat::Process process;
  Json::Value e;
  e["path"] = plat::Utf16To8(info.application);
  if (!plat::Process::Start(info, &process)) {
    // Read straight after the failed start, before another call can replace it.
    e["error"] = plat::LastError();
    s.recorder.Write("sync-start-failed", e);
    std::fprintf(stderr, "cannot start the sync program %s\n", plat::Utf16To8(info.application).c_str());
    return false;
  }
  e["pid"] = process.Id();
  s.recorder.Write("sync-start", e);
  // The thread holds its own copy of process, since the local one is gone when this function
  // returns. It is detached, so neither Drive nor the end of the program waits for the sync
  // program.
  std::thread([process]() mutable {
    process.Wait(plat::kInfinite);
    uint32_t code = 0;
    process.ExitCode(&code);
    Json::Value x;
    x["pid"] = process.Id();
    x["code"] = code;
    g_state->recorder.Write("sync-exit", x);
    std::printf("sync-exit %u\n", code);
    std::fflush(stdout);
  }).detach();
  return true;
}

bool WaitForStarted(int timeoutMs) {
  State& s = *g_state;
  // The predicate also ends on quitting, and wait_for then returns true without code 15 having
  // come; the second test of started turns that into false. If code 15 came before the call, this
  // returns at once.
  std::unique_lock<std::mutex> g(s.lock);
  return s.changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [&] { return s.started || s.quitting.load(); }) &&
         s.started;
}

// The sign-in, the sync program and the first requests, off the window's thread.
void Drive() {
  // Has a thread of its own because started is set by MainWindowProc: waiting for it on the
  // window's thread would block the very message that sets it. A failed step ends the sequence,
  // but the program stays up and takes commands.
  State& s = *g_state;
  // With --no-login this is false without being an error: the sync program is still started, and
  // the function ends before the wait.
  const bool signedIn = s.options.login && SignIn();
  if (s.options.login && !signedIn) return;
  if (s.options.startSync && !StartSyncProgram()) return;
  if (!signedIn) return;
  if (!WaitForStarted(s.options.startTimeoutMs)) {
    Json::Value e;
    e["timeoutMs"] = s.options.startTimeoutMs;
    s.recorder.Write("sync-not-started", e);
    return;
  }
  // The results are not looked at here. Each call records its own, and the next request goes out
  // regardless.
  SendLogin();
  SendSettings(s.options.settings);
  if (s.options.logout) SendLogout();
}

// ---- the control socket ------------------------------------------------------------------

std::string Answer(bool ok, Json::Value extra = Json::Value(Json::objectValue)) {
  // Answer(true) gives {"ok":true} and a newline, the mark up to which a client reads.
  extra["ok"] = ok;
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, extra) + "\n";
}

// Waits for the UI thread to act on a posted window command.
std::string WindowCommand(uint32_t message) {
  // The UI thread makes and destroys the windows, so this posts the command and waits up to 10
  // seconds for the handle to change. before is read ahead of the post; read later, it could
  // already be the new handle.
  State& s = *g_state;
  const plat::win::Hwnd before = s.window.load();
  if (!plat::win::PostThreadMessage(s.uiThread, message, 0, 0)) return Answer(false);
  std::unique_lock<std::mutex> g(s.lock);
  s.changed.wait_for(g, std::chrono::seconds(10), [&] {
    const plat::win::Hwnd now = s.window.load();
    // A recreation passes through 0: with the handles 5, 0, 6 only the last step counts as done. A
    // drop is done at 0.
    return message == kMsgDropWindow ? now == 0 : (now != 0 && now != before);
  });
  Json::Value e;
  e["hwnd"] = s.window.load();
  return Answer(message == kMsgDropWindow ? s.window.load() == 0 : s.window.load() != 0, e);
}

std::string RunCommand(const std::string& line) {
  // Runs on the client's thread and gives one reply line per command. Arguments that cannot be
  // read give ok false.
  State& s = *g_state;
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "ping") return Answer(true);
  if (command == "answer") {
    uint32_t code;
    long value;
    if (!(in >> code >> value)) return Answer(false);
    std::lock_guard<std::mutex> g(s.lock);
    // Also decides the reply to a record being held now, as its answer is looked up after the
    // release.
    s.answers[code] = value;
    return Answer(true);
  }
  if (command == "hold" || command == "release") {
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.hold = command == "hold";
    }
    // Needed for "release", which the blocked window procedure would not notice otherwise.
    s.changed.notify_all();
    return Answer(true);
  }
  if (command == "drop-window") return WindowCommand(kMsgDropWindow);
  if (command == "recreate-window") return WindowCommand(kMsgRecreateWindow);
  Json::Value e;
  if (command == "login") {
    e["result"] = SendLogin();
    return Answer(e["result"].asInt() == 0, e);
  }
  if (command == "settings") {
    std::string kind;
    in >> kind;
    // "none" is valid on the command line but not here, where it would report success without a
    // request.
    if (kind != "config" && kind != "setting") return Answer(false);
    e["result"] = SendSettings(kind);
    return Answer(e["result"].asInt() == 0, e);
  }
  if (command == "logout") {
    e["result"] = SendLogout();
    return Answer(e["result"].asInt() == 0, e);
  }
  // The rest of the line after the command word.
  const std::string rest = line.size() > command.size() + 1 ? line.substr(command.size() + 1) : std::string();
  // The rule keeps its inner spaces: "dialog-answer a b c" passes on "a b c". Without --dialogs
  // the text is not looked at and ok is false.
  if (command == "dialog-answer") return Answer(s.options.dialogs && s.dialogs.AddRule(rest));
  if (command == "dialog-rules-clear") {
    s.dialogs.ClearRules();
    return Answer(s.options.dialogs);
  }
  if (command == "dialog") return Answer(s.options.dialogs && !rest.empty() && s.dialogs.Send(rest));
  if (command == "quit") {
    s.quitting.store(true);  // a held record is answered at once
    s.changed.notify_all();
    // Posted last, because a UI thread blocked in a hold reaches its queue only after the wake-up
    // above.
    plat::win::PostThreadMessage(s.uiThread, plat::win::kWmQuit, 0, 0);
    return Answer(true);
  }
  e["error"] = "unknown command";
  return Answer(false, e);
}

void ServeClient(int fd) {
  // Owns fd and closes it when the client hangs up. A read may bring half a command or several:
  // "ping\nho" runs ping and keeps "ho" for the next read. One client's commands run in order.
  std::string buffer;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    if (buffer.size() > 65536) break;  // no command is that long
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      const std::string answer = RunCommand(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
      if (::write(fd, answer.data(), answer.size()) < 0) break;
    }
  }
  ::close(fd);
}

int OpenControlSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The comparison leaves room for the terminating NUL: with the 108 bytes Linux gives sun_path,
  // the longest path is 107.
  if (text.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "the control socket path is too long: %s\n", text.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  std::error_code ec;
  // A socket file left by an earlier run would make bind fail. ec takes the error for a file that
  // is not there, which is the usual case.
  fs::remove(path, ec);
  // Close-on-exec keeps the descriptor out of the sync program started later.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    std::fprintf(stderr, "cannot open the control socket %s\n", text.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Static, because detached threads go on using it through g_state until the process ends.
  static State state;
  g_state = &state;
  if (!ParseOptions(argc, argv, &state.options)) {
    Usage();
    return 2;
  }
  // With the signal ignored, a client that leaves before its reply costs a failed write and not
  // the whole process.
  plat::IgnoreBrokenPipeSignal();
  LoadHostConfig();
  state.answers = state.options.answers;
  if (state.options.runDir.empty()) state.options.runDir = plat::RunDir() / "main-standin";
  std::error_code ec;
  // A failure is not reported here; it shows when the recording cannot be opened.
  fs::create_directories(state.options.runDir, ec);
  if (!state.recorder.Open(state.options.runDir / "events.jsonl")) {
    std::fprintf(stderr, "cannot write %s\n", (state.options.runDir / "events.jsonl").string().c_str());
    return 2;
  }
  // Listening starts before the ready line is printed, so a launcher can connect as soon as it has
  // read that line.
  const int control = OpenControlSocket(state.options.runDir / "control.sock");
  if (control < 0) return 2;
  if (state.options.dialogs) {
    for (const std::string& rule : state.options.dialogRules)
      if (!state.dialogs.AddRule(rule)) {
        std::fprintf(stderr, "a dialog rule does not parse: %s\n", rule.c_str());
        return 2;
      }
    const fs::path socket = state.options.runDir / "dialogs.sock";
    // The sync program this starts inherits it (set while no thread runs).
    ::setenv("QUENBOX_TEST_DIALOG_SOCKET", socket.c_str(), 1);
    if (!state.dialogs.Listen(socket, [](const std::string& kind, Json::Value e) {
          g_state->recorder.Write(kind, std::move(e));
        })) {
      std::fprintf(stderr, "cannot open the dialog socket %s\n", socket.string().c_str());
      return 2;
    }
  }

  state.uiThread = plat::win::CurrentThreadId();
  plat::win::Message unused;
  plat::win::PeekMessage(&unused, 0, 0, 0, false);  // the queue, for the control thread's posts
  if (!plat::win::RegisterWindowClass(kMainWindowClass, MainWindowProc) || !CreateMainWindow()) {
    std::fprintf(stderr, "cannot make the main window\n");
    return 2;
  }
  // The server calls into this object, so it has to outlive the server, which is stopped below
  // before the program ends.
  MainPipeRecorder pipeRecorder;
  CAgentServer* mainPipe =
      StartAgentServer(kAgentServerMain, static_cast<int32_t>(plat::CurrentProcessId()), &pipeRecorder);
  if (!mainPipe) {
    // Taken before ReadPlistValue runs, as that call may change the last error.
    const unsigned error = static_cast<unsigned>(plat::LastError());
    // Which of the two it was: no name to serve (the install folder's
    // plist.ini was not found or names none), or a name the system refused.
    const std::u16string name = ReadPlistValue(u"CommAgent", u"MainAppPipe", u"");
    if (name.empty())
      std::fprintf(stderr, "cannot serve the main pipe: %s\\plist.ini names none\n",
                   plat::Utf16To8(GetInstallPathOrModuleFolder()).c_str());
    else
      std::fprintf(stderr, "cannot serve the main pipe %s (error %u)\n", plat::Utf16To8(name).c_str(), error);
    return 2;
  }

  // Each client gets its own thread, so one that waits in recreate-window does not keep another
  // from sending "release".
  std::thread([control] {
    for (;;) {
      const int fd = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread(ServeClient, fd).detach();
    }
  }).detach();
  if (state.options.exitWithStdin) {
    const uint32_t ui = state.uiThread;
    std::thread([ui] {
      char c;
      // The bytes themselves are ignored. End of input or a read error ends the loop and posts the
      // quit message.
      while (::read(0, &c, 1) > 0) {
      }
      plat::win::PostThreadMessage(ui, plat::win::kWmQuit, 0, 0);
    }).detach();
  }

  Json::Value ready;
  ready["hwnd"] = state.window.load();
  ready["pid"] = plat::CurrentProcessId();
  state.recorder.Write("ready", ready);
  // The first line on standard output, with the window's handle. It is flushed at once because
  // output to a pipe is buffered in blocks.
  std::printf("ready %d\n", state.window.load());
  std::fflush(stdout);
  // Started after the ready line, so a sync-exit line cannot come ahead of it.
  std::thread(Drive).detach();

  plat::win::Message message;
  while (plat::win::GetMessage(&message) > 0) {
    // A message posted to the thread has no window, so DispatchMessage would have no procedure to
    // call for it.
    if (message.hwnd == 0 && message.message == kMsgDropWindow) {
      DropMainWindow();
      state.changed.notify_all();
      continue;
    }
    if (message.hwnd == 0 && message.message == kMsgRecreateWindow) {
      DropMainWindow();
      // After a drop-window command there is nothing left to destroy, and this simply makes a new
      // window.
      CreateMainWindow();
      state.changed.notify_all();
      continue;
    }
    plat::win::DispatchMessage(message);
  }
  state.quitting.store(true);
  state.changed.notify_all();
  StopAgentServer(mainPipe);
  DropMainWindow();
  state.recorder.Write("exit", Json::Value(Json::objectValue));
  // std::_Exit does not flush the stdio buffers.
  std::fflush(nullptr);
  // Detached threads (the control socket, the sync program's waiter) end
  // with the process.
  std::_Exit(0);
}
