// plist.ini, userplist.ini, the per-program value, the login-flag event and
// the server phase with its host prefixes.
#include "PlistConfig.h"

#include <atomic>
#include <mutex>
#include <re2/re2.h>

#include "DataFolders.h"
#include "FileOps.h"
#include "PathUtil.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "plat/ini.h"
#include "plat/kobj.h"
#include "plat/machine.h"
#include "plat/module.h"
#include "plat/wcase.h"

namespace {

constexpr size_t kValueBufferUnits = 512;
constexpr size_t kOwnValueBufferUnits = 260;
constexpr size_t kUserPlistPathUnits = 1024;

// The views are copied first because the profile call needs terminated strings, which a view does
// not promise. A value longer than the buffer is cut to buffer_units - 1 units.
std::u16string ReadIni(std::u16string_view file, std::u16string_view section, std::u16string_view key,
                       std::u16string_view def, size_t buffer_units) {
  std::u16string s(section), k(key), d(def), f(file);
  std::u16string buffer(buffer_units, u'\0');
  uint32_t n = plat::GetPrivateProfileString(s.c_str(), k.c_str(), d.c_str(), buffer.data(),
                                             static_cast<uint32_t>(buffer_units), f.c_str());
  if (n > buffer_units - 1) n = static_cast<uint32_t>(buffer_units - 1);
  buffer.resize(n);
  return buffer;
}

// The running program's file name: the key of its own userplist.ini value.
std::u16string OwnModuleKey() {
  std::u16string exe = plat::MainExecutablePath();
  // The cut comes before the file name is taken, so a very long path yields a shortened name.
  // Reading and writing both use this key and therefore still agree.
  if (exe.size() > 259) exe.resize(259);
  return GetLastPathComponent(exe);
}

// ---- Host prefixes -----------------------------------------------------------------

struct HostPrefixes {
  std::u16string api, web, admin, push, click;
  // The UTF-8 copy of api. LoadHostConfig derives it, and the two must change together.
  std::string api_a;
};

struct PhaseRow {
  // Accepted spellings in lower case, since the setting is lowered before the comparison. The
  // second is null when there is just one.
  const char16_t* names[2];
  const char16_t* api;
  const char16_t* web;
  const char16_t* admin;
  const char16_t* push;
  const char16_t* click;
};

// In the order they are compared; the first row that matches wins.
const PhaseRow kPhaseRows[] = {
    {{u"real", nullptr}, u"", u"", u"", u"", u""},
    {{u"stage", nullptr}, u"stage-", u"stage.", u"stage-", u"stage-", u""},
    {{u"alpha", nullptr}, u"alpha-", u"alpha.", u"alpha-", u"alpha-", u"alpha-"},
    {{u"kr1-alpha", u"kr-alpha"}, u"kr1-alpha-", u"kr1-alpha.", u"alpha-", u"alpha-", u""},
    {{u"jp1-alpha", u"jp-alpha"}, u"jp1-alpha-", u"jp1-alpha.", u"alpha-", u"alpha-", u""},
    {{u"de1-alpha", u"de-alpha"}, u"de1-alpha-", u"de1-alpha.", u"alpha-", u"alpha-", u""},
    {{u"kr1-stage", u"kr-stage"}, u"kr1-stage-", u"kr1-stage.", u"kr1-stage-", u"stage-", u""},
    {{u"jp1-stage", u"jp-stage"}, u"jp1-stage-", u"jp1-stage.", u"jp1-stage-", u"stage-jp1-", u""},
    {{u"jp2-stage", nullptr}, u"jp1-stage-", u"jp1-stage.", u"jp1-stage-", u"stage-jp2-", u""},
    {{u"de1-stage", u"de-stage"}, u"de1-stage-", u"de1-stage.", u"stage-", u"stage-", u""},
    {{u"kr1-real", u"kr-real"}, u"kr1-", u"kr1-", u"", u"", u""},
    {{u"jp1-real", u"jp-real"}, u"jp1-", u"jp1-", u"", u"", u""},
    {{u"de1-real", u"de-real"}, u"de1-", u"de1-", u"", u"", u""},
    {{u"xxx-real", nullptr}, u"ob1-", u"ob1-", u"", u"", u""},
};

// The lock covers loading and resetting. The prefixes hold default-constructed strings until
// LoadHostConfig has run.
struct HostConfigState {
  std::mutex lock;
  bool loaded = false;
  HostPrefixes prefixes;
};

// -1 means not read yet, 0 off and 1 on.
std::atomic<int> g_full_log{-1};

// The host prefixes and the full-log flag are fixed for the life of a
// process; a test that switches to another machine root starts afresh.
HostConfigState& HostState() {
  // Built once, on first use, and never deleted, so the reset callback and the references given
  // out by the prefix functions stay valid until the process ends.
  static HostConfigState* state = [] {
    auto* s = new HostConfigState;
    plat::OnMachineRootChange([s] {
      std::lock_guard<std::mutex> guard(s->lock);
      s->loaded = false;
      s->prefixes = HostPrefixes{};
      g_full_log.store(-1);
    });
    return s;
  }();
  return *state;
}

}  // namespace

std::u16string GetPlistPath() { return GetInstallPathOrModuleFolder() + u"\\" + u"plist.ini"; }

// An empty result means that the data root folder could not be found. The functions below test for
// it before they touch the file.
std::u16string GetUserPlistPath() {
  char16_t buffer[kUserPlistPathUnits];
  if (!CopyDataRootFolderWithSlash(buffer, kUserPlistPathUnits)) return {};
  std::u16string path(buffer);
  path += u"userplist.ini";
  if (path.size() > kUserPlistPathUnits - 1) path.resize(kUserPlistPathUnits - 1);
  return path;
}

std::u16string ReadPlistValue(std::u16string_view section, std::u16string_view key, std::u16string_view def) {
  // The volume name comes from the localized strings and not from plist.ini; section and def are
  // ignored for it.
  if (key == u"VolumeName") {
    std::u16string text;
    LoadLocalizedString(text, "IDS_DRIVE_NAME");
    return text;
  }
  return ReadIni(GetPlistPath(), section, key, def, kValueBufferUnits);
}

// Without a data root the result is empty and not def. The default applies only when the file path
// is known but the value is missing.
std::u16string ReadUserPlistValue(std::u16string_view section, std::u16string_view key,
                                  std::u16string_view def) {
  std::u16string path = GetUserPlistPath();
  if (path.empty()) return {};
  return ReadIni(path, section, key, def, kValueBufferUnits);
}

bool WriteUserPlistValue(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  std::u16string path = GetUserPlistPath();
  if (path.empty()) return false;
  std::u16string s(section), k(key), v(value);
  return plat::WritePrivateProfileString(s.c_str(), k.c_str(), v.c_str(), path.c_str());
}

bool PlistExists() { return FileExists(GetPlistPath()) != 0; }

bool UserPlistExists() {
  std::u16string path = GetUserPlistPath();
  return !path.empty() && FileExists(path) != 0;
}

std::u16string GetLoginFlagEventName() {
  return ReadPlistValue(u"AppModuleInfo", u"AppName", u"") + u"_APP_LOGIN_FLAG";
}

// Mere existence is the signal; whether the event is set does not matter.
bool IsLoginFlagEventPresent() {
  plat::KHandle event = plat::OpenEventObject(GetLoginFlagEventName(), plat::kEventAllAccess);
  if (!event) return false;
  // A named event lives as long as any handle to it is open. Keeping this one would make the event
  // seem present after its creator has gone.
  plat::CloseKHandle(event);
  return true;
}

// The setting is read once and then cached, so an edit to plist.ini shows only after a restart or
// a change of machine root. Two threads may both do the first read, which is harmless as each
// stores what it read.
bool IsFullLogEnabled() {
  HostState();  // registers the reset of the cached flag
  int state = g_full_log.load(std::memory_order_acquire);
  if (state == -1) {
    std::u16string value = plat::ToLower(ReadPlistValue(u"AppModuleInfo", u"FullLog", u""));
    state = value == u"on" ? 1 : 0;
    g_full_log.store(state, std::memory_order_release);
  }
  return state == 1;
}

std::u16string GetDriveServicePath() {
  return GetInstallPath() + u"\\" + ReadPlistValue(u"AppModuleInfo", u"FILENAME_DRIVESERVICE", u"");
}

// Stores one value per program, under the program's file name, so several programs can share
// userplist.ini. GetOwnModulePlistValue reads it back, at most 259 units.
void SetOwnModulePlistValue(const std::string& ansi_text) {
  std::u16string path = GetUserPlistPath();
  if (path.empty()) return;
  std::u16string key = OwnModuleKey();
  std::u16string value = AnsiToWide(ansi_text);
  plat::WritePrivateProfileString(u"AppModuleInfo", key.c_str(), value.c_str(), path.c_str());
}

std::u16string GetOwnModulePlistValue() {
  std::u16string path = GetUserPlistPath();
  if (path.empty()) return {};
  return ReadIni(path, u"AppModuleInfo", OwnModuleKey(), u"", kOwnValueBufferUnits);
}

// The pattern must match the whole path, ignoring case: .*\.tmp matches C:\a\x.TMP but not
// C:\a\x.tmp.bak. Backslashes that are part of a path must be escaped in the pattern. It is read
// and compiled anew on each call, so edits take effect at once.
bool IsRevertTestPath(std::u16string_view path) {
  std::u16string pattern = ReadPlistValue(u"RevertTestConfig", u"Path", u"");
  if (pattern.empty()) return false;
  RE2::Options options;
  options.set_case_sensitive(false);
  // RE2 would otherwise write an error to its log for each pattern that does not compile.
  options.set_log_errors(false);
  RE2 re(WideToUtf8(pattern), options);
  if (!re.ok()) return false;  // a pattern that does not compile matches nothing
  return RE2::FullMatch(WideToUtf8(path), re);
}

// Needs to run before the prefix functions are used, since they return the stored values without
// loading them. Further calls do nothing until a change of machine root clears the loaded mark.
void LoadHostConfig() {
  HostConfigState& state = HostState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.loaded) return;
  state.loaded = true;
  {
    std::u16string phase = ReadUserPlistValue(u"AppModuleInfo", u"HostConfig", u"");
    if (phase.empty())
      phase = u"real";
    else
      plat::ToLowerInPlace(phase);
    // A phase that is in no row falls back to the first one, "real".
    const PhaseRow* match = &kPhaseRows[0];
    for (const auto& row : kPhaseRows) {
      // The null test must come first, because comparing a string with a null pointer is
      // undefined. For example, JP-Stage is lowered to jp-stage, matches the second name in the
      // jp1-stage row and gives the api prefix jp1-stage- and the push prefix stage-jp1-.
      if (phase == row.names[0] || (row.names[1] && phase == row.names[1])) {
        match = &row;
        break;
      }
    }
    HostPrefixes& p = state.prefixes;
    p.api = match->api;
    p.api_a = WideToUtf8(p.api);
    p.web = match->web;
    p.admin = match->admin;
    p.push = match->push;
    p.click = match->click;
  }
}

// This and the functions after it return references into the shared state. A change of machine
// root replaces the text behind them, so copy a value that has to stay the same.
const std::u16string& ApiHostPrefix() { return HostState().prefixes.api; }
const std::string& ApiHostPrefixA() { return HostState().prefixes.api_a; }
const std::u16string& WebHostPrefix() { return HostState().prefixes.web; }
const std::u16string& AdminHostPrefix() { return HostState().prefixes.admin; }
const std::u16string& PushHostPrefix() { return HostState().prefixes.push; }
const std::u16string& ClickStatsHostPrefix() { return HostState().prefixes.click; }

namespace {
// What the installed plist.ini [HostConfig] names; used when the file or the
// key is missing.
struct DefaultHost {
  // Compared without regard to case by GetServiceHostName, and also the key name looked up in
  // plist.ini.
  const char16_t* key;
  const char16_t* name;
};
constexpr DefaultHost kDefaultHosts[] = {
    {u"ApiHost", u"api.quenbox.example"},
    {u"AuthHost", u"auth.quenbox.example"},
    {u"StorageHost", u"storage.quenbox.example"},
    {u"StatsHost", u"stats.quenbox.example"},
    {u"NotiApiHost", u"noti-api.quenbox.example"},
    {u"ServiceApiHost", u"service-api.quenbox.example"},
    {u"DocViewerHost", u"docviewer.quenbox.example"},
    {u"WebHost", u"drive.quenbox.example"},
    {u"AdminHost", u"admin.quenbox.example"},
    {u"AccessControlHost", u"acl.quenbox.example"},
    {u"PushHost", u"push.quenbox.example"},
    {u"ClickStatsHost", u"click.quenbox.example"},
    {u"HelpHost", u"help.quenbox.example"},
    {u"GuideHost", u"guide.quenbox.example"},
    {u"InternalHost", u"intra.quenbox.example"},
    {u"CollectorHost", u""},
};
}  // namespace

// A name in plist.ini wins over the built-in one. A key that is not in the table has an empty
// default. The result carries no phase prefix; those come from the prefix functions above.
std::u16string GetServiceHostName(std::u16string_view key) {
  std::u16string def;
  for (const auto& d : kDefaultHosts)
    if (plat::EqualsNoCase(key, d.key)) def = d.name;
  return ReadPlistValue(u"HostConfig", key, def);
}
