/*
 * Registers a folder as a cloud sync root and publishes it to the shell: a record below the sync
 * root manager key in HKLM, the cloud-files registration, and a per-user shell class for the
 * navigation pane. An id built from the folder name and the current user names the record, and the
 * record's NamespaceCLSID value names the class. The record therefore has to exist before the pane
 * functions run, since they return silently without that value. Checking needs both the platform's
 * answer and the record, and registration is retried until they agree or the attempts run out.
 */
#include "SyncRootRegistration.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "OsInfo.h"
#include "PathUtil.h"
#include "RegistryAccess.h"
#include "VeskLogger.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/errtext.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/registry.h"
#include "plat/syncrootmgr.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace reg = plat::reg;
namespace cf = plat::cf;

namespace hybrid {

namespace {

constexpr char16_t kProviderModule[] = u"QBXSyncHybrid.dll";
constexpr char16_t kResourceLibrary[] = u"QBXRes949.dll";
constexpr char16_t kThumbnailProgram[] = u"QuenboxThumbnail.exe";
// Negative because in a "file,number" icon reference the shell reads a negative number as a
// resource id and any other as an index.
constexpr int kIconResourceId = -711;
constexpr int kMaxRegistrations = 3;
constexpr int kRegistrationPauseMs = 500;

CVeskLogger& Log() { return CVeskLogger::GetInstance(); }

// Looks at the last path component only, ignoring case: "D:\Workgroup" matches, "D:\Group\Docs"
// does not.
bool ContainsGroup(std::u16string_view path) {
  return plat::ToLower(RootFolderName(path)).find(u"group") != std::u16string::npos;
}
bool NameIs(std::u16string_view path, std::u16string_view name) {
  return plat::ToLower(RootFolderName(path)) == plat::ToLower(name);
}

std::u16string ManagerKeyOf(std::u16string_view id) { return std::u16string(kSyncRootManagerKey) + u"\\" + std::u16string(id); }

// The native view of this build: 64-bit.
uint32_t NativeView() { return Is64BitBuild() ? reg::kWow64_64Key : reg::kWow64_32Key; }
// RegisterNavigationPaneFolder's views.
uint32_t PaneView(int view) { return view == 1 ? reg::kWow64_32Key : NativeView(); }

// Any failure to open counts as missing, so a key that exists but refuses the requested access
// also gives false.
bool KeyExists(reg::Key hive, std::u16string_view key, uint32_t access) {
  reg::RegKey k;
  return k.Open(hive, key, access) == 0;
}

// Opens the key, creating it volatile when missing.
bool EnsureVolatileKey(std::u16string_view key) {
  // An existing key is accepted as it is, volatile or not. Windows refuses a stable subkey under a
  // volatile parent, so keys created below one made here have to be volatile too.
  if (KeyExists(reg::kLocalMachine, key, reg::kRead)) return true;
  reg::RegKey k;
  return k.Create(reg::kLocalMachine, key, reg::kAllAccess, reg::kOptionVolatile) == 0;
}

std::u16string HresultText(int32_t hr) {
  std::string text;
  // The low 16 bits of an HRESULT that wraps a Win32 error are that error: 0x80070005 gives 5,
  // access denied. Without a system message the text is empty and the log line still goes out.
  if (!plat::SystemErrorMessage(static_cast<uint32_t>(hr) & 0xFFFF, &text)) return {};
  return plat::Utf8To16(text);
}

std::u16string ThumbnailServerPath() {
  std::u16string exe = plat::ModuleFileName(nullptr);
  if (exe.empty()) return {};
  size_t cut = exe.find_last_of(u"\\/");
  std::u16string folder = cut == std::u16string::npos ? std::u16string() : exe.substr(0, cut);
  std::u16string server = folder + u"\\" + kThumbnailProgram;
  // 259 characters is MAX_PATH less its terminator.
  if (server.size() > 259) server.resize(259);
  return server;
}

}  // namespace

// Trailing separators go first, otherwise "C:\Users\me\Drive\" would yield an empty name instead
// of "Drive". A bare "C:\" yields "C:".
std::u16string RootFolderName(std::u16string_view path) {
  std::u16string s(path);
  while (!s.empty() && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  size_t cut = s.find_last_of(u"\\/");
  return cut == std::u16string::npos ? s : s.substr(cut + 1);
}

// The result reads "Quenbox!<SID>!<user>" or "QuenboxGroup!<SID>!<user>". The path counts only
// through the word "group" in its last component, so two ordinary folders of one user share an id
// and the later registration overwrites the record of the earlier.
std::u16string MakeSyncRootId(std::u16string_view path) {
  std::u16string base = u"Quenbox";
  if (ContainsGroup(path)) base += u"Group";
  std::u16string user = plat::UserName();
  if (user.size() > 255) user.resize(255);
  return base + u"!" + plat::UserSidText() + u"!" + user;
}

// A folder named "Tevrin Olbrix Drive - Group" becomes "KASTELO OLBRIX Drive - Group", and
// "KASTELO OLBRIX Drive" keeps its name. Other folders show as "Tevrin Olbrix Drive", with " -
// Group" added when their name contains "group".
std::u16string MakeSyncRootDisplayName(std::u16string_view path) {
  std::u16string name = NameIs(path, u"Tevrin Olbrix Drive - Group") || NameIs(path, u"KASTELO OLBRIX Drive")
                            ? u"KASTELO OLBRIX Drive"
                            : u"Tevrin Olbrix Drive";
  if (ContainsGroup(path)) name += u" - Group";
  return name;
}

// Compares the whole folder name, unlike the id, which only looks for "group" somewhere in it.
std::u16string SelectNamespaceClsid(std::u16string_view path) {
  return NameIs(path, u"Tevrin Olbrix Drive - Group") ? kGroupClsid : kPersonalClsid;
}

// Callers take an empty result to mean that no usable record exists for this folder's id.
std::u16string ReadNamespaceClsid(std::u16string_view path) {
  std::u16string id = MakeSyncRootId(path);
  if (id.empty()) return {};
  return ReadRegistryString(reg::kLocalMachine, ManagerKeyOf(id), u"NamespaceCLSID", u"", reg::kRead);
}

// Finds the module only if this process has already loaded it; it is not loaded here. The icon
// path is derived from it, so in a process without the module that path is empty as well.
std::u16string GetProviderModulePath() {
  plat::ModuleHandle m = plat::GetLoadedModule(kProviderModule);
  if (!m) return {};
  std::u16string p = plat::ModuleFileName(m);
  if (p.size() > 1022) p.resize(1022);
  return p;
}

std::u16string GetResourceLibraryPath() {
  std::u16string provider = GetProviderModulePath();
  if (provider.empty()) return {};
  size_t cut = provider.find_last_of(u"\\/");
  std::u16string folder = cut == std::u16string::npos ? provider : provider.substr(0, cut);
  return folder + u"\\" + kResourceLibrary;
}

// Gives "<provider folder>\QBXRes949.dll,-711". When the provider module isn't loaded the result
// is empty, and the callers pass that empty string on as the icon value.
std::u16string MakeIconResource() {
  std::u16string library = GetResourceLibraryPath();
  if (library.empty()) return {};
  return library + u"," + plat::Utf8To16(std::to_string(kIconResourceId));
}

// The UserSyncRoots key holds one value per user, named by the SID, with the root path as its
// data. Only case is evened out in the comparison, so a trailing separator makes the same folder
// count as different.
bool IsUserSyncRootRegistered(std::u16string_view path) {
  std::u16string key = ManagerKeyOf(MakeSyncRootId(path)) + u"\\UserSyncRoots";
  reg::RegKey k;
  if (k.Open(reg::kLocalMachine, key, reg::kRead) != 0) return false;
  std::u16string value;
  if (reg::GetString(k, plat::UserSidText(), &value) != 0) return false;
  return plat::ToLower(value) == plat::ToLower(path);
}

namespace {
// The check of IsSyncRootFolder; its warnings only with `say`.
bool SyncRootFolderCheck(std::u16string_view path, bool say) {
  std::u16string p(path);
  // The buffer has to stay at least as large as SyncRootStandardInfo, because the copy below takes
  // that many bytes whatever the call reported in `got`.
  std::vector<uint8_t> buf(1064);
  uint32_t got = 0;
  cf::HResult hr = cf::GetSyncRootInfoByPath(p, cf::kSyncRootInfoStandard, buf.data(),
                                             static_cast<uint32_t>(buf.size()), &got);
  if (cf::Failed(hr)) {
    if (say)
      Log().WarningF(u"IsSyncRootFolder for syncPath=(%s) failed, HRESULT code: %08x, error: %s", p.c_str(), hr,
                     HresultText(hr).c_str());
    return false;
  }
  // The platform's answer alone is not enough: the manager record must also name this very path
  // for the current user. A root registered without that record fails here and gets registered
  // again by EnsureSyncRootRegistered.
  if (!IsUserSyncRootRegistered(p)) {
    if (say)
      Log().WarningF(u"IsHybridRootFolder for syncPath=(%s) failed. don't find syncroot item under SyncRootManager",
                     p.c_str());
    return false;
  }
  cf::SyncRootStandardInfo info;
  std::memcpy(&info, buf.data(), sizeof info);
  if (say)
    Log().WarningF(u"IsSyncRootFolder for syncPath=(%s) sucessful. syncprovide status=%d", p.c_str(),
                   static_cast<int>(info.provider_status));
  return true;
}
}  // namespace

// Logs on success as well as on failure, which is why the polling in EnsureSyncRootRegistered uses
// the quiet form between attempts.
bool IsSyncRootFolder(std::u16string_view path) { return SyncRootFolderCheck(path, true); }

bool WriteSyncRootManagerKey(std::u16string_view path) {
  // The short form serves the existence test only; the record stores the path as the caller
  // spelled it, which is what the later comparison expects.
  if (path.empty() || !plat::PathFileExists(ToShortPathName(path))) return false;
  std::u16string id = MakeSyncRootId(path);
  std::u16string key = ManagerKeyOf(id);
  // Parent before child: the id's key is created only once the manager key is there.
  if (!EnsureVolatileKey(kSyncRootManagerKey) || !EnsureVolatileKey(key)) return false;
  std::u16string clsid = SelectNamespaceClsid(path);
  WriteRegistryString(reg::kLocalMachine, key, u"DisplayNameResource", MakeSyncRootDisplayName(path),
                      kRegistryVolatile, reg::kAllAccess);
  WriteRegistryDword(reg::kLocalMachine, key, u"Flags", 0x22, kRegistryPersistent, false, reg::kAllAccess);
  WriteRegistryString(reg::kLocalMachine, key, u"IconResource", MakeIconResource(), kRegistryVolatile,
                      reg::kAllAccess);
  WriteRegistryString(reg::kLocalMachine, key, u"NamespaceCLSID", clsid, kRegistryVolatile, reg::kAllAccess);
  std::u16string users = key + u"\\UserSyncRoots";
  if (!EnsureVolatileKey(users)) return false;
  // The result is that of this write alone, the value IsUserSyncRootRegistered reads back. The
  // outcomes of the writes above are not looked at.
  return WriteRegistryString(reg::kLocalMachine, users, plat::UserSidText(), path, kRegistryVolatile,
                             reg::kSetValue);
}

bool RegisterSyncRoot(const char16_t* path) {
  if (!path) return false;
  std::u16string p(path);
  if (!plat::PathFileExists(ToShortPathName(p))) return false;
  // Comes before the pane registration at the end, which takes its class id from this record.
  if (!WriteSyncRootManagerKey(p)) {
    Log().WarningF(u"Write HKLM SyncRootManager failed, Error code:%d\n", static_cast<int>(plat::LastError()));
    return false;
  }
  // A named local keeps the characters alive through the registration call, since provider_name is
  // set from its c_str().
  std::u16string display = MakeSyncRootDisplayName(p);
  cf::SyncRegistration registration;
  registration.provider_name = display.c_str();
  registration.provider_version = u"1.0.0";
  cf::SyncPolicies policies;
  policies.hydration_primary = cf::kHydrationPolicyFull;
  policies.hydration_modifier = 0x0006;
  policies.population_primary = 3;
  policies.population_modifier = 0;
  policies.in_sync = 0x11;
  policies.hard_link = 1;
  // The update flag lets a root the platform already knows be registered again with these
  // policies, as happens on a retry where only the manager record was missing.
  cf::HResult hr = cf::RegisterSyncRoot(p, registration, policies, cf::kRegisterFlagUpdate);
  if (cf::Failed(hr)) {
    Log().WarningF(u"CfRegisterSyncRoot register the sync root failed, hr %08x\n", hr);
    return false;
  }
  RegisterNavigationPaneFolder(p, 0);
  // CLSID keys are kept apart for 32-bit and 64-bit programs, so a 64-bit build writes both views.
  // In a 32-bit build view 1 is the native view and a second call would repeat the first.
  if (Is64BitBuild()) RegisterNavigationPaneFolder(p, 1);
  return true;
}

bool EnsureSyncRootRegistered(std::u16string_view path) {
  std::u16string p(path);
  for (int attempt = 1;; ++attempt) {
    if (IsSyncRootFolder(p)) return true;
    // The return value is ignored: the check at the top of the next round decides, and the warning
    // below is written either way.
    RegisterSyncRoot(p.c_str());
    Log().WarningF(u"Register SyncRootFolder for syncPath=(%s) failed. retry time=%d", p.c_str(), attempt);
    // The pause gives the registration time to take; it ends at once when
    // the registration took already (this layer registers before it
    // returns), and the check that follows finds it. The last one waits it
    // out: no check follows it.
    if (attempt == kMaxRegistrations || !SyncRootFolderCheck(p, false))
      std::this_thread::sleep_for(std::chrono::milliseconds(kRegistrationPauseMs));
    // In the worst case this makes three logged checks, three registrations and three pauses of
    // 500 ms. The third registration yields false whatever came of it.
    if (attempt == kMaxRegistrations) return false;
  }
}

void RegisterNavigationPaneFolder(std::u16string_view path, int view) {
  std::u16string display = MakeSyncRootDisplayName(path);
  std::u16string icon = MakeIconResource();
  std::u16string id = MakeSyncRootId(path);
  std::u16string ns = ReadNamespaceClsid(path);
  if (ns.empty()) return;
  const uint32_t access = reg::kAllAccess | PaneView(view);
  // Written under HKEY_CURRENT_USER, this class also appears in the merged HKEY_CLASSES_ROOT,
  // where the thumbnail and removal functions look for it as "CLSID\<id>".
  const std::u16string cls = u"Software\\Classes\\CLSID\\" + ns;
  // Opens or creates one key and hands it to `write`. Only a failure to create the key gives
  // false; results of setting values are dropped.
  auto step = [&](const std::u16string& key, auto&& write) {
    reg::RegKey k;
    if (k.Create(reg::kCurrentUser, key, access, reg::kOptionNonVolatile) != 0) return false;
    write(k);
    return true;
  };
  // The && chain stops at the first key that can't be created and leaves the earlier ones in
  // place. The class is filled in before the namespace entry that refers to it, so the shell isn't
  // pointed at an unfinished class.
  step(cls, [&](reg::Key k) { reg::SetString(k, u"", display); }) &&
      step(cls + u"\\DefaultIcon", [&](reg::Key k) { reg::SetString(k, u"", icon, reg::kTypeExpandSz); }) &&
      step(cls, [&](reg::Key k) { reg::SetDword(k, kPinnedValue, 1); }) &&
      step(cls, [&](reg::Key k) { reg::SetDword(k, u"SortOrderIndex", 0x42); }) &&
      step(cls + u"\\InProcServer32",
           [&](reg::Key k) { reg::SetString(k, u"", u"%systemroot%\\system32\\shell32.dll", reg::kTypeExpandSz); }) &&
      step(cls + u"\\Instance",
           [&](reg::Key k) { reg::SetString(k, u"CLSID", u"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"); }) &&
      step(cls + u"\\Instance\\InitPropertyBag",
           [&](reg::Key k) {
             reg::SetDword(k, u"Attributes", 0x11);
             // The folder that the pane entry opens. RegisterThumbnailProvider reads this value
             // back to tell whether the entry already points at its path.
             reg::SetString(k, u"TargetFolderPath", path, reg::kTypeExpandSz);
           }) &&
      step(cls + u"\\ShellFolder",
           [&](reg::Key k) {
             reg::SetDword(k, u"FolderValueFlags", 0x28);
             reg::SetDword(k, u"Attributes", 0xF080004D);
           }) &&
      step(std::u16string(kNameSpaceKey) + u"\\" + ns, [&](reg::Key k) { reg::SetString(k, u"", id); }) &&
      step(kNewStartPanelKey, [&](reg::Key k) { reg::SetDword(k, ns, 1); });
}

void RegisterThumbnailProvider(std::u16string_view path) {
  std::u16string id = MakeSyncRootId(path);
  if (id.empty()) return;
  std::u16string key = ManagerKeyOf(id);
  std::u16string ns = ReadNamespaceClsid(path);
  // A missing record is written once and read again; if the class id is still empty, nothing
  // further is registered.
  if (ns.empty()) {
    WriteSyncRootManagerKey(path);
    ns = ReadNamespaceClsid(path);
    if (ns.empty()) return;
  }
  // Replaces the 0x22 that WriteSyncRootManagerKey stores, so it has to stay after the fallback
  // call above.
  WriteRegistryDword(reg::kLocalMachine, key, u"Flags", 2, kRegistryPersistent, false, reg::kAllAccess);
  WriteRegistryString(reg::kLocalMachine, key, u"ThumbnailProvider", kThumbnailClsid, kRegistryVolatile,
                      reg::kAllAccess);
  std::u16string server = ThumbnailServerPath();
  if (!server.empty())
    WriteRegistryString(reg::kClassesRoot, u"CLSID\\" + std::u16string(kThumbnailClsid) + u"\\LocalServer32", u"",
                        server, kRegistryVolatile, reg::kAllAccess);
  std::u16string target = ReadRegistryString(reg::kClassesRoot, u"CLSID\\" + ns + u"\\Instance\\InitPropertyBag",
                                             u"TargetFolderPath", u"", reg::kRead);
  // The entry already shows this folder, so its class is left alone.
  if (!target.empty() && plat::ToLower(target) == plat::ToLower(path)) return;
  // The class still points at another folder. With "C:\A" stored and "C:\B" passed, the old entry
  // is unpinned first, then the registration below rewrites the target and pins it again. An empty
  // target skips straight to the registration.
  if (!target.empty())
    WriteRegistryDword(reg::kClassesRoot, u"CLSID\\" + ns, kPinnedValue, 0, kRegistryPersistent, false,
                       reg::kAllAccess);
  RegisterNavigationPaneFolder(path, 0);
  if (Is64BitBuild()) RegisterNavigationPaneFolder(path, 1);
}

// Needs the id's record to be present still, because the class id is read from it.
void RemoveNavigationPaneFolder(std::u16string_view id) {
  std::u16string ns = ReadRegistryString(reg::kLocalMachine, ManagerKeyOf(id), u"NamespaceCLSID", u"", reg::kRead);
  if (ns.empty()) return;
  std::u16string cls = u"CLSID\\" + ns;
  if (!KeyExists(reg::kClassesRoot, cls, reg::kRead)) return;
  // Unpinning first takes the entry out of the pane even if the tree can't be deleted afterwards.
  WriteRegistryDword(reg::kClassesRoot, cls, kPinnedValue, 0, kRegistryPersistent, false, reg::kAllAccess);
  DeleteRegistryTree(reg::kClassesRoot, cls);
}

namespace {
// The class of a stored namespace id removed, the id's record untouched.
void RemoveClassOf(const std::u16string& ns) {
  // Without this return an empty id would make the key "CLSID\", and the delete would be aimed at
  // the parent of all classes.
  if (ns.empty()) return;
  std::u16string cls = u"CLSID\\" + ns;
  if (!KeyExists(reg::kClassesRoot, cls, reg::kRead)) return;
  WriteRegistryDword(reg::kClassesRoot, cls, kPinnedValue, 0, kRegistryPersistent, false, reg::kAllAccess);
  DeleteRegistryTree(reg::kClassesRoot, cls);
}
}  // namespace

bool UnregisterSyncRoot(std::u16string_view path) {
  std::u16string id = MakeSyncRootId(path);
  // The namespace class is read before the unregistration, which drops the
  // id's record together with the value that names the class.
  std::u16string ns = ReadRegistryString(reg::kLocalMachine, ManagerKeyOf(id), u"NamespaceCLSID", u"", reg::kRead);
  int32_t hr = plat::syncroots::UnregisterById(id);
  // Runs before the result is examined, so the pane class goes even when the unregistration failed
  // and false is returned.
  RemoveClassOf(ns);
  if (hr < 0) {
    std::u16string p(path);
    Log().WarningF(u"Could not unregister the sync root: %s, HRESULT code: %08x, error: %s\n", p.c_str(), hr,
                   HresultText(hr).c_str());
    return false;
  }
  return true;
}

}  // namespace hybrid
