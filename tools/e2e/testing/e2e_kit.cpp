#include "e2e_kit.h"

#include <json/json.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

#include "RegistryAccess.h"
#include "TestInstall.h"
#include "UserValues.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/netmap.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace qbx::e2e {
namespace fs = std::filesystem;

namespace {

// The empty indentation puts the whole value on one line, which suits request bodies and gives
// Diagnostics one line per event.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// The path part of an absolute URL ("https://host:port/a?b" -> "/a?b").
std::string PathOfUrl(const std::string& url) {
  const size_t s = url.find("//");
  if (s == std::string::npos) return url;
  const size_t p = url.find('/', s + 2);
  return p == std::string::npos ? "/" : url.substr(p);
}

// A log file as UTF-8: UTF-16 LE with its mark, else as it is.
std::string LogFileText(const fs::path& file) {
  const std::string bytes = ReadAll(file);
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // Half a code unit at the end is dropped: 7 bytes are the mark, two units and one byte left
    // over. A log read while its program is still writing can end that way.
    std::u16string wide((bytes.size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), bytes.data() + 2, wide.size() * 2);
    return plat::Utf16To8(wide);
  }
  return bytes;
}

// Steps back one newline per line wanted. The result begins with the newline it stopped at, and a
// newline at the very end uses up one line: Tail("a\nb\nc", 1) gives "\nc". The check for at > 0
// keeps at - 1 from wrapping round.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at);
}

// The build's install folder (QUENBOX_DIST, as ctest sets it); the kit needs
// no test main, so benchmarks use it too.
std::string DistFolder() {
  const char* d = std::getenv("QUENBOX_DIST");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return d ? d : "";
}

// A new folder under the temporary folder; empty when none can be made.
fs::path TempFolder(const std::string& tag) {
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // string and holds the folder's real path afterwards.
  std::string tmpl = (fs::temp_directory_path() / ("qbx-" + tag + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
}

// The engine's first call of a tree build: the listing of every folder.
constexpr char kFirstListingRoute[] = "cmdGetAllFolder";

}  // namespace

std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &v, &errors)) return std::nullopt;
  return v;
}

std::string Lower(std::string text) {
  // tolower is defined only for EOF and unsigned char values. Without the inner cast, a UTF-8 byte
  // of 0x80 or above could reach it as a negative number.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A file that is missing or cannot be opened reads as empty text, just like an empty file. Polling
// callers such as StartSettled can therefore ask before the file exists.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& file, const std::string& bytes, bool atomically) {
  // The temporary name lies in the same folder as the target, so the rename stays within one file
  // system and a reader sees either the old content or the new, not half of it.
  const fs::path target = atomically ? fs::path(file.string() + ".~tmp") : file;
  {
    // The inner block closes the stream, which writes out its buffer, before the rename below puts
    // the file in place.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  if (atomically) fs::rename(target, file);
}

// Ends the programs even when a test leaves early on a failed assertion.
System::~System() { Stop(); }

// Each step needs the ones before it, and the first failure sets error_ and returns false.
// Whatever was already running is left for Stop to end.
bool System::Start(const Options& options) {
  options_ = options;
  std::string error;
  if (!InstallMachineRoot(DistFolder(), &error)) {
    error_ = "the install folder: " + error;
    return false;
  }
  drivetest::StartOptions server;
  server.demo = true;
  server.push = options.push;
  server.dataDir = options.serverDataDir;
  if (!drive_.Start(server)) {
    error_ = "the drive service stand-in" + std::string(options.push ? " or its broker side-car" : "") + ": " +
             drive_.LastError();
    return false;
  }
  if (!options.seedJson.empty() && !drive_.Seed(options.seedJson)) {
    error_ = "the drive service stand-in refused the seed: " + drive_.LastError();
    return false;
  }
  MapHosts();

  // Asked only after seeding, since the seed may be what creates the account.
  const std::optional<std::string> cookie = drive_.CookieOf(options.account);
  if (!cookie) {
    error_ = "the drive service stand-in: no session of account " + options.account;
    return false;
  }
  cookie_ = *cookie;
  // An answer without a "location" member counts as location 1. If the call fails or its body is
  // not JSON, location_ keeps the value it had.
  if (const auto account = drive_.Control("GET", "account?userId=" + options.account); account.status == 200)
    if (auto v = ParseJson(account.body)) location_ = (*v).get("location", 1).asInt();

  folder_ = plat::HostPathOf(plat::Utf8To16(options.syncFolder));
  if (folder_.empty()) {
    error_ = "the sync folder " + options.syncFolder + " maps to no host folder";
    return false;
  }
  // The main program makes the sync folder before it hands it over.
  std::error_code made;
  fs::create_directories(folder_, made);
  // The folder's pin is set once the placeholder provider has connected the
  // root (which unpins it) and before the engine's first listing: the
  // listing waits at a gate of the stand-in until then.
  if (options.keepOnDevice && !drive_.AddGate({"", "", kFirstListingRoute, 1})) {
    error_ = "the drive service stand-in refused a gate";
    return false;
  }
  // The hook runs with the service, the host mappings and the sync folder in place but no program
  // started yet. If it returns false without giving a reason, "refused" is reported.
  if (std::string why; options.beforeMainProgram && !options.beforeMainProgram(*this, &why)) {
    error_ = "the preparation before the main program: " + (why.empty() ? std::string("refused") : why);
    return false;
  }
  // Written before the main program starts, so the setting is already there when the programs
  // first look for it.
  if (!options.askBeforeDeletes &&
      !WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(plat::Utf8To16(options.account)),
                          u"NotShowDeleteWaring", 1, kRegistryPersistent, false, plat::reg::kAllAccess)) {
    error_ = "the account's delete question setting cannot be written";
    return false;
  }
  return StartMainProgram(options.keepOnDevice, true, false);
}

void System::MapHosts() {
  plat::netmap::InstallTestCa(drive_.CaPem());
  const uint16_t service = options_.routeService ? options_.routeService(drive_.Port()) : drive_.Port();
  for (const std::string& host : drivetest::DemoServiceHosts()) {
    // A name with '*' is a pattern and not a host that can be mapped. The "push." names belong to
    // the broker's port and are left to the mapping below, which is made only when push is on.
    if (host.find('*') != std::string::npos || host.rfind("push.", 0) == 0) continue;
    plat::netmap::AddMapping(host, 443, "127.0.0.1", service);
  }
  if (options_.push)
    plat::netmap::AddMapping("push.quenbox.example", 443, "127.0.0.1",
                             options_.routePush ? options_.routePush(drive_.PushTlsPort()) : drive_.PushTlsPort());
}

// Goes through three stages: sign-in, start of the sync program, and with gated set, pinning the
// sync folder while the first listing is held. gateRequired decides whether a listing that does
// not come is a failure. restart adds the arguments meant only for later runs.
bool System::StartMainProgram(bool gated, bool gateRequired, bool restart) {
  const Options& options = options_;
  // The cookie reaches the stand-in main program through a file that lives
  // only until the sign-in.
  const fs::path cookieDir = TempFolder("e2e-cookie");
  if (cookieDir.empty()) {
    error_ = "no temporary folder for the cookie file";
    return false;
  }
  {
    // The unnamed stream is destroyed at the end of the statement, so the cookie is on disk before
    // the program is started.
    std::ofstream(cookieDir / "cookie.txt") << cookie_ << "\n";
  }
  std::vector<std::string> args = {"--account", options_.account, "--cookie-file", (cookieDir / "cookie.txt").string(),
                                   "--sync-folder", options_.syncFolder};
  if (options_.answerDialogs) {
    args.push_back("--dialogs");
    // Each rule gets its own flag: rules a and b become --dialogs --dialog-answer a
    // --dialog-answer b. Without answerDialogs the rules are not passed on.
    for (const std::string& rule : options_.dialogRules) args.insert(args.end(), {"--dialog-answer", rule});
  }
  args.insert(args.end(), options_.mainArgs.begin(), options_.mainArgs.end());
  if (restart) args.insert(args.end(), options_.restartMainArgs.begin(), options_.restartMainArgs.end());
  const bool started = main_.Start(args);
  // Waits for either outcome, so a refused sign-in is reported at once and not after the full 60
  // seconds. The check further down tells which of the two came.
  const bool signedIn = started && main_.WaitFor(
                                       [](const standin::Events& events) {
                                         for (const Json::Value& e : events) {
                                           const std::string kind = e["event"].asString();
                                           if (kind == "signed-in" || kind == "sign-in-failed") return true;
                                         }
                                         return false;
                                       },
                                       60000);
  // Done ahead of all the failure returns below, so the cookie file is removed on those paths too.
  std::error_code ec;
  fs::remove_all(cookieDir, ec);
  if (!started) {
    error_ = "the stand-in main program did not start";
    return false;
  }
  if (!signedIn || main_.Of("signed-in").empty()) {
    const standin::Events failed = main_.Of("sign-in-failed");
    error_ = "the stand-in main program's sign-in: " +
             (failed.empty() ? std::string("no answer in time") : failed[0]["reason"].asString());
    return false;
  }
  // Ends on success or failure, as the sign-in wait does. If neither event comes in time, the
  // message carries no reason.
  if (!main_.WaitFor(
          [](const standin::Events& events) {
            for (const Json::Value& e : events) {
              const std::string kind = e["event"].asString();
              if (kind == "sync-start" || kind == "sync-start-failed") return true;
            }
            return false;
          },
          60000) ||
      main_.Of("sync-start").empty()) {
    const standin::Events failed = main_.Of("sync-start-failed");
    error_ = "the sync program did not start" + (failed.empty() ? std::string() : ": " + failed[0]["error"].asString());
    return false;
  }
  // The event is the only source of this pid. KillSync, RestartMain and Stop need it to signal the
  // process and to see it end.
  syncPid_ = main_.Of("sync-start")[0]["pid"].asInt();
  if (gated) {
    // On a first start the listing must be waiting at the gate within 60 seconds, and otherwise no
    // pin is tried. On a restart 20 seconds are allowed and the folder is pinned even if no
    // listing came.
    const bool held = drive_.WaitHeld(1, gateRequired ? 60000 : 20000);
    const bool pinned = (held || !gateRequired) && KeepOnDevice(options.syncFolder);
    // The gates open before the results are judged, so a failure here does not leave the engine
    // waiting for its listing.
    drive_.OpenGates();
    if (!held && gateRequired) {
      error_ = "the engine's first listing (" + std::string(kFirstListingRoute) + ") did not come in time";
      return false;
    }
    if (!pinned) {
      error_ = "the sync folder " + options_.syncFolder + " cannot be pinned";
      return false;
    }
  }
  return true;
}

// Ends the sync program with no chance to clean up, as a crash would. False means that none was
// started or that it was still there after 30 seconds. syncPid_ stays set, and RestartMain or Stop
// clears it later.
bool System::KillSync() {
  if (syncPid_ <= 0) return false;
  ::kill(syncPid_, SIGKILL);
  return WaitFor([&] { return ProcessEnded(syncPid_); }, std::chrono::milliseconds(30000));
}

bool System::RestartMain() {
  // The personal root keeps a pin of its own: the provider's connect unpins
  // the sync folder at every start.
  std::error_code ec;
  const bool rootPinned = options_.keepOnDevice && fs::is_directory(PersonalRoot(), ec) &&
                          KeepOnDevice(options_.syncFolder + "\\. Personal_Root");
  if (main_.Pid() > 0) main_.Quit();
  // The old sync program gets 30 seconds to end by itself after the main program has quit, and is
  // killed only then. Clearing the pid keeps a failed restart from leaving a stale one behind.
  if (syncPid_ > 0) {
    WaitFor([&] { return ProcessEnded(syncPid_); }, std::chrono::milliseconds(30000));
    if (!ProcessEnded(syncPid_)) ::kill(syncPid_, SIGKILL);
    syncPid_ = -1;
  }
  // The account's folder keeps a pin of its own, and the sync folder is
  // pinned again while the first listing waits at the gate (a later run
  // need not list every folder first: the gate is only waited for a while).
  // Without the gate, a file another client adds while the restarted
  // engine's first build runs has been seen to stay without its bytes under
  // load (no fetch asked for it).
  const bool gated = options_.keepOnDevice;
  (void)rootPinned;
  if (gated && !drive_.AddGate({"", "", kFirstListingRoute, 1})) {
    error_ = "the drive service stand-in refused a gate";
    return false;
  }
  // The gate is optional here, and the restart-only arguments are added.
  return StartMainProgram(gated, false, true);
}

bool System::KeepOnDevice(const std::string& windowsPath) {
  const std::u16string path = plat::Utf8To16(windowsPath);
  const uint32_t attributes = plat::GetFileAttributes(path);
  // The other attributes are kept. Unpinned is cleared as pinned is set because the two are
  // opposite requests. The test for the invalid value comes first, since that value must not be
  // treated as a set of bits and written back.
  return attributes != plat::kInvalidFileAttributes &&
         plat::SetFileAttributes(path, (attributes & ~plat::fattr::kUnpinned) | plat::fattr::kPinned);
}

void System::Stop() {
  // The main program goes first, then the sync program, and the drive service last, so both still
  // have their service while they shut down.
  if (main_.Pid() > 0) main_.Quit();
  // The sync program ends with the main program; wait for it so that the
  // next test's machine root sees no writer of this one.
  if (syncPid_ > 0) {
    WaitFor([&] { return ProcessEnded(syncPid_); }, std::chrono::milliseconds(30000));
    if (!ProcessEnded(syncPid_)) ::kill(syncPid_, SIGKILL);
    syncPid_ = -1;
  }
  drive_.Stop();
}

bool System::ProcessEnded(int pid) {
  // Signal 0 is not delivered and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = ReadAll(proc + "/stat");
  // The program name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // is taken. The state letter comes two places later: in "42 (sync) Z 1" the parenthesis is at 8
  // and the Z at 10. An unreadable stat file counts as not ended, and the next poll asks again.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') return false;
  // The first thread turns zombie as soon as it has exited, while the
  // process's other threads may still be on their way out holding its open
  // files and their locks (a program started now would find its single
  // instance object still held): ended once the first thread is all that
  // is left of it.
  std::error_code ec;
  size_t threads = 0;
  // Each entry under task is one thread. If the folder has already gone, the count stays 0 and the
  // process counts as ended.
  for (fs::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  return threads <= 1;
}

// The condition is tested before the clock, so it is asked at least once even with a zero timeout,
// and once more after the last sleep. The timeout does not interrupt a slow condition.
bool System::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The engine's log line is the sign waited for. All logs under the machine root are searched, so a
// line from an earlier run that is still there counts too.
bool System::WaitForFolderApplied() const {
  return WaitFor([] { return LogText().find(": sync SetAutoSyncList begin") != std::string::npos; });
}

bool System::StartSettled(const Options& options) {
  return Start(options) && WaitForPushSubscribed() && WaitForFolderApplied() && WaitFor([&] {
           return ReadAll(PersonalRoot() / "Documents" / "welcome.txt") == "Welcome to the demo drive.\n";
         });
}

bool System::WaitForPushSubscribed() const {
  auto& drive = const_cast<drivetest::DriveServer&>(drive_);
  // With its quotes the name matches only as a complete JSON string, so account kim is not found
  // inside "kimberly".
  const std::string account = "\"" + options_.account + "\"";
  return WaitFor([&] {
    const std::string events = drive.PushEvents().value_or("");
    return events.find("\"subscribe\"") != std::string::npos && events.find(account) != std::string::npos;
  });
}

std::string System::LogText() {
  std::string all;
  std::error_code ec;
  // Files can come and go while the programs run, so errors do not throw: the walk stops and the
  // text gathered so far is returned. The order of the files is the order of the directory walk,
  // not of time.
  for (fs::recursive_directory_iterator it(plat::MachineRoot(), fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".log") all += LogFileText(it->path());
  }
  return all;
}

std::string System::Diagnostics() const {
  std::string text = "--- logs (last lines)\n" + Tail(LogText(), 40) + "\n--- stand-in main program\n";
  for (const Json::Value& e : main_.All()) text += Compact(e) + "\n";
  text += "--- calls the drive stand-in served (last 20)\n";
  auto& drive = const_cast<drivetest::DriveServer&>(drive_);
  const std::vector<drivetest::RecordedRequest> calls = drive.Requests();
  // Checking the size first avoids an unsigned wrap: 50 calls start at index 30, and 5 calls start
  // at 0.
  for (size_t i = calls.size() > 20 ? calls.size() - 20 : 0; i < calls.size(); ++i)
    text += calls[i].method + " " + calls[i].path + " " + calls[i].route + " " + std::to_string(calls[i].status) + "\n";
  // The cut is made from the front, so with many events the log lines are lost first and the calls
  // at the end remain.
  return Tail(text, 100);
}

// Copies the logs and .jsonl files into a new folder under QUENBOX_E2E_KEEP, or under the
// temporary folder when that is unset or empty. The path returned is empty if the folder cannot be
// made.
fs::path System::KeepLogs(const std::string& tag) const {
  const char* under = std::getenv("QUENBOX_E2E_KEEP");
  std::error_code ec;
  if (under && *under) fs::create_directories(under, ec);
  std::string tmpl = ((under && *under ? fs::path(under) : fs::temp_directory_path()) / ("qbx-kept-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  const fs::path kept(tmpl);
  for (fs::recursive_directory_iterator it(plat::MachineRoot(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Separate from ec, which ends the loop: a single file that cannot be copied does not stop the
    // rest.
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || (p.extension() != ".log" && p.extension() != ".jsonl")) continue;
    // The path below the machine root is kept, so logs with the same name in different folders do
    // not overwrite each other.
    const fs::path to = kept / p.lexically_relative(plat::MachineRoot());
    fs::create_directories(to.parent_path(), fileEc);
    fs::copy_file(p, to, fs::copy_options::overwrite_existing, fileEc);
  }
  auto& drive = const_cast<drivetest::DriveServer&>(drive_);
  std::ofstream calls(kept / "drive-calls.txt");
  for (const drivetest::RecordedRequest& c : drive.Requests())
    calls << c.method << " " << c.path << (c.query.empty() ? "" : "?" + c.query) << " " << c.route << " " << c.status << "\n";
  std::ofstream(kept / "diagnostics.txt") << Diagnostics();
  return kept;
}

std::optional<std::string> System::KeyOf(const std::string& path) { return drive_.KeyOf(options_.account, path); }

// Reads through the control interface, past the sync engine and its local files. An empty file
// gives an empty string, while nullopt means no such path or a refused call.
std::optional<std::string> System::ServerContent(const std::string& path) {
  const std::optional<std::string> key = KeyOf(path);
  if (!key) return std::nullopt;
  const drivetest::HttpAnswer a = drive_.Control("GET", "content?key=" + *key);
  if (a.status != 200) return std::nullopt;
  return a.body;
}

// An upload takes two calls: the POST announces name and size under the parent folder and returns
// uploadUrl and fileId, then the PUT sends the bytes. The id is returned only once both have
// succeeded.
std::optional<std::string> System::UploadAsOtherClient(const std::string& parentPath, const std::string& name,
                                                       const std::string& content, bool overwrite,
                                                       const std::string& modifiedTime) {
  const std::optional<std::string> parent = KeyOf(parentPath);
  if (!parent) return std::nullopt;
  Json::Value body;
  body["addonKey"] = "OTHERCLIENT";
  body["fileName"] = name;
  body["fileSize"] = Json::Int64(content.size());
  body["modifiedTime"] = modifiedTime;
  body["overwrite"] = overwrite;
  const drivetest::HttpAnswer check = RestCall(
      "POST", "/rl/" + std::to_string(location_) + "/v1/files/" + *parent + "?service=drive", Compact(body),
      "application/json");
  if (check.status != 200) return std::nullopt;
  const std::optional<Json::Value> v = ParseJson(check.body);
  if (!v) return std::nullopt;
  const drivetest::HttpAnswer put =
      RestCall("PUT", PathOfUrl((*v)["uploadUrl"].asString()) + (overwrite ? "&writeMode=overwrite" : "&writeMode=none"),
               content, "application/octet-stream");
  if (put.status != 200) return std::nullopt;
  return (*v)["fileId"].asString();
}

bool System::RenameAsOtherClient(const std::string& path, const std::string& newName) {
  const std::optional<std::string> key = KeyOf(path);
  if (!key) return false;
  Json::Value body;
  body["fileName"] = newName;
  const auto a = RestCall("POST", "/rl/" + std::to_string(location_) + "/v1/files/" + *key + "/rename",
                          Compact(body), "application/json");
  // Any 2xx status is success, since a rename is answered with 204 and no body.
  return a.status >= 200 && a.status < 300;
}

bool System::MoveAsOtherClient(const std::string& path, const std::string& toFolderPath) {
  const std::optional<std::string> key = KeyOf(path);
  const std::optional<std::string> target = KeyOf(toFolderPath);
  if (!key || !target) return false;
  Json::Value body;
  body["toParentFileId"] = *target;
  const auto a = RestCall("POST", "/rl/" + std::to_string(location_) + "/v1/files/" + *key + "/move",
                          Compact(body), "application/json");
  return a.status >= 200 && a.status < 300;
}

std::optional<std::vector<std::string>> System::ListAsOtherClient(const std::string& path) {
  const std::optional<std::string> key = KeyOf(path);
  if (!key) return std::nullopt;
  std::vector<std::string> names;
  std::string cursor;
  // Each answer's nextCursor asks for the next page, and an empty one ends the list. The limit of
  // 1000 pages turns a cursor that never runs out into nullopt instead of an endless loop.
  for (int page = 0; page < 1000; ++page) {
    const auto a = RestCall("GET",
                            "/service/rl/" + std::to_string(location_) + "/sync/resource/list?resourceKey=" + *key +
                                "&cursor=" + cursor + "&limit=2000&service=drive",
                            "", "application/json");
    const std::optional<Json::Value> v = a.status == 200 ? ParseJson(a.body) : std::nullopt;
    if (!v || (*v)["code"].asString() != "0") return std::nullopt;
    for (const Json::Value& r : (*v)["result"]["resources"]) {
      std::string p = r["resourcePath"].asString();
      // A folder's path ends in '/', which is taken off to find the last name and then put back as
      // a mark: "/Docs/Sub/" gives "Sub/", and "/Docs/a.txt" gives "a.txt".
      const bool folder = !p.empty() && p.back() == '/';
      if (folder) p.pop_back();
      names.push_back(p.substr(p.rfind('/') + 1) + (folder ? "/" : ""));
    }
    cursor = (*v)["result"]["nextCursor"].asString();
    if (cursor.empty()) return names;
  }
  return std::nullopt;
}

bool System::DeleteAsOtherClient(const std::string& path) {
  const std::optional<std::string> key = KeyOf(path);
  if (!key) return false;
  // The command API's delete: its answer is the code envelope.
  const auto a = RestCall("GET", "/rl/" + std::to_string(location_) + "/file/delete.api?resourceKey=" + *key, "",
                          "application/x-www-form-urlencoded");
  // Status 200 alone does not mean the file was deleted. The code in the body must be "0" as well.
  if (a.status != 200) return false;
  const std::optional<Json::Value> v = ParseJson(a.body);
  return v && (*v)["code"].asString() == "0";
}

// Uses the session of the account being synced, so the changes made as another client land in the
// drive that the engine is watching.
drivetest::HttpAnswer System::RestCall(const std::string& method, const std::string& pathAndQuery,
                                       const std::string& body, const std::string& contentType) {
  return drive_.Call(method, pathAndQuery, {"Cookie: " + cookie_, "Content-Type: " + contentType}, body,
                     "api.quenbox.example");
}

}  // namespace qbx::e2e
