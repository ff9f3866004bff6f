// Data folders and install locations.
#include "DataFolders.h"

#include <cstring>
#include <vector>

#include "FileOps.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "ShellProcess.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/text.h"
#include "plat/version.h"
#include "plat/wcase.h"

namespace {

// The classic Windows path limit, terminating zero included.
constexpr size_t kMaxPathUnits = 260;

// Asks for the 64-bit registry view, so that a 32-bit process reads the same value as a 64-bit
// one.
std::u16string InstallPathValue(std::u16string_view def) {
  return ReadRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", def,
                            plat::reg::kQueryValue | plat::reg::kWow64_64Key);
}

// The path without its last component, as the shell's
// file-name removal does: "C:\a\b" -> "C:\a", "C:\b" -> "C:\", "b" -> "".
bool RemoveLastComponent(std::u16string& path) {
  size_t pos = path.find_last_of(u"\\/");
  if (pos == std::u16string::npos) {
    if (path.empty()) return false;
    path.clear();
    return true;
  }
  size_t keep = pos;
  // In "C:\b" the separator is at 2, and keeping 3 characters leaves the root "C:\" instead of
  // "C:", which would mean the current folder of that drive.
  if (pos == 2 && path.size() > 1 && path[1] == u':') keep = 3;  // keep "C:\"
  else if (pos == 0) keep = 1;                                  // keep "\"
  // A bare root has nothing to remove. A closing separator counts as the last component, so
  // "C:\a\" only becomes "C:\a".
  if (keep >= path.size()) return false;
  path.resize(keep);
  return true;
}

// Falls back to the data root when there is no documents folder; that fallback may create the data
// root, even when only a path is asked for.
std::u16string DocumentsSubfolderPath(std::u16string_view name) {
  std::u16string base = GetSpecialFolderPath(kCsidlPersonal);
  if (base.empty()) base = GetDataRootFolder();
  if (base.empty()) return {};
  return base + u"\\" + std::u16string(name);
}

}  // namespace

// An existing Kastelo folder wins over an existing Harnwick one, and only the Harnwick one is
// created when neither is there. So even a plain query can create a folder. The result has no
// closing backslash and is empty on failure, which callers must check before they append to it.
std::u16string GetDataRootFolder() {
  std::u16string base = plat::KnownFolderPath(plat::KnownFolder::kLocalAppData);
  if (base.empty()) return {};
  std::u16string appname = ReadPlistValue(u"AppModuleInfo", u"Appname", u"");
  std::u16string a = base + u"\\Kastelo\\" + appname;
  std::u16string b = base + u"\\Harnwick\\" + appname;
  if (plat::PathFileExists(a)) return a;
  if (plat::PathFileExists(b)) return b;
  // Created for the user alone: it holds the logs and the sync database.
  if (CreateDirectoryTree(b.c_str()) && plat::PathFileExists(b)) {
    // Applied only to a folder created here; one found above keeps the permissions it has.
    plat::RestrictToOwner(b);
    return b;
  }
  return {};
}

std::u16string GetDataRootFolderPath() { return GetDataRootFolder(); }

bool CopyDataRootFolder(char16_t* dst, size_t count) {
  std::u16string root = GetDataRootFolder();
  if (root.empty()) return false;
  return BoundedCopy(dst, count, root);
}

bool CopyDataRootFolderWithSlash(char16_t* dst, size_t count) {
  std::u16string root = GetDataRootFolder();
  if (root.empty()) return false;
  root += u'\\';
  return BoundedCopy(dst, count, root);
}

bool GetTempFolder(char16_t* dst, size_t count) {
  std::u16string root = GetDataRootFolder();
  // The limit applies to the root before "\Temp" is added; whether the full path fits is left to
  // BoundedCopy, after the folder has been created.
  if (root.empty() || root.size() >= kMaxPathUnits) return false;
  root += u"\\Temp";
  plat::CreateDirectory(root);  // an existing folder is fine
  return BoundedCopy(dst, count, root);
}

// As GetTempFolder but without a length limit; out keeps its old value on failure.
bool GetTempFolderPath(std::u16string& out) {
  std::u16string root = GetDataRootFolder();
  if (root.empty()) return false;
  root += u"\\Temp";
  plat::CreateDirectory(root);
  out = std::move(root);
  return true;
}

// Creates the Temp folder but not the backup folder itself: 3 gives the path "Temp\Backup3" below
// the data root.
std::u16string GetBackupFolder(int32_t n) {
  char16_t temp[kMaxPathUnits];
  if (!GetTempFolder(temp, kMaxPathUnits)) return {};
  return std::u16string(temp) + u"\\Backup" + Utf8ToWide(std::to_string(n));
}

// Returns the path only once the folder is really there, otherwise an empty string.
std::u16string CreateDocumentsSubfolder(std::u16string_view name) {
  std::u16string path = DocumentsSubfolderPath(name);
  if (path.empty()) return {};
  if (!CreateDirectoryTree(path.c_str()) || !plat::PathFileExists(path)) return {};
  return path;
}

std::u16string GetDocumentsSubfolderPath(std::u16string_view name) { return DocumentsSubfolderPath(name); }

std::u16string GetModuleFolder() {
  // Looking up the address of this very function finds the module that contains this code, which
  // need not be the main executable.
  std::u16string file = plat::ModulePathOfAddress(reinterpret_cast<const void*>(&GetModuleFolder));
  if (file.size() > 1023) file.resize(1023);
  return GetParentPathBackslash(file);
}

bool GetExecutablePath(char16_t* dst, size_t count, bool folder_only) {
  std::u16string exe = plat::MainExecutablePath();
  if (exe.empty() || !dst || count == 0) return false;
  BoundedCopy(dst, count, exe);  // a long path is cut, as the system's copy would
  if (!folder_only) return true;
  std::u16string folder(dst);
  bool removed = RemoveLastComponent(folder);
  BoundedCopy(dst, count, folder);
  // With folder_only the result is false when there was no component to remove, although dst has
  // been written.
  return removed;
}

std::u16string GetTestDataFolder() {
  std::vector<std::u16string> parts;
  std::u16string folder = GetModuleFolder();
  // Keeps what stands before "SRC": "C:\work\SRC\bin\" gives "C:\work\" and so "C:\work\Test\".
  SplitString(std::u16string_view(folder), std::u16string_view(u"SRC"), parts);
  // Without a module folder there is no first part: "Test\" alone.
  std::u16string first = parts.empty() ? std::u16string() : parts.front();
  return first + u"Test\\";
}

// An empty value is logged but still returned, so paths built from it then start with a backslash.
std::u16string GetInstallPath() {
  std::u16string path = InstallPathValue(u"");
  if (path.empty()) WriteLog(LogCategoryGeneral, LogLevelError, u"InstallPath empty", kLogOutputFile);
  return path;
}

// Hands the module folder over as the default, so a missing value is not logged as in
// GetInstallPath.
std::u16string GetInstallPathOrModuleFolder() { return InstallPathValue(GetModuleFolder()); }

std::u16string GetResourceDllPath() { return GetInstallPath() + u"\\" + GetChosenResourceDllName(); }

namespace {

bool ReadFixedVersion(std::u16string_view file, plat::FixedFileInfo* fixed) {
  uint32_t size = plat::GetFileVersionInfoSize(file);
  if (size == 0) return false;
  std::vector<uint8_t> block(size, 0);
  if (!plat::GetFileVersionInfo(file, size, block.data())) return false;
  const void* value = nullptr;
  uint32_t len = 0;
  // The query for "\" yields the fixed part of the version data. The pointer leads into block, so
  // the content is copied out before block goes away.
  if (!plat::VerQueryValue(block.data(), u"\\", &value, &len) || !value || len < sizeof(plat::FixedFileInfo))
    return false;
  std::memcpy(fixed, value, sizeof(plat::FixedFileInfo));
  return true;
}

}  // namespace

std::u16string GetMainProgramVersion() {
  std::u16string file = GetInstallPath() + u"\\" + ReadPlistValue(u"AppModuleInfo", u"FILENAME_MAIN", u"");
  plat::FixedFileInfo fixed{};
  if (!ReadFixedVersion(file, &fixed)) return {};
  return plat::WFormat(u"%d.%d.%d.%d", static_cast<int>(fixed.file_version_ms >> 16),
                       static_cast<int>(fixed.file_version_ms & 0xFFFF),
                       static_cast<int>(fixed.file_version_ls >> 16),
                       static_cast<int>(fixed.file_version_ls & 0xFFFF));
}

// Every output is optional and may be null; when false is returned none of them has been written.
bool GetFileVersionNumbers(std::u16string_view file, char16_t* text, size_t text_count, uint16_t* major,
                           uint16_t* minor, uint16_t* build, uint16_t* revision) {
  plat::FixedFileInfo fixed{};
  if (!ReadFixedVersion(file, &fixed)) return false;
  uint16_t v[4] = {static_cast<uint16_t>(fixed.file_version_ms >> 16),
                   static_cast<uint16_t>(fixed.file_version_ms & 0xFFFF),
                   static_cast<uint16_t>(fixed.file_version_ls >> 16),
                   static_cast<uint16_t>(fixed.file_version_ls & 0xFFFF)};
  if (major) *major = v[0];
  if (minor) *minor = v[1];
  if (build) *build = v[2];
  if (revision) *revision = v[3];
  if (text && text_count > 0)
    plat::WFormatTo(text, text_count, u"%d.%d.%d.%d", static_cast<int>(v[0]), static_cast<int>(v[1]),
                    static_cast<int>(v[2]), static_cast<int>(v[3]));
  return true;
}

bool IsProductDiskDrive(char16_t letter) {
  // The device query wants the bare "X:" without a backslash.
  char16_t device[3] = {letter, u':', u'\0'};
  std::u16string target;
  if (!plat::QueryDosDevice(device, target)) return false;
  if (target.size() > 4095) target.resize(4095);
  std::u16string name = ReadPlistValue(u"FILESYSTEM", u"DiskDeviceName", u"");
  // Compares only as many characters as the configured name has, so a target that goes on with,
  // say, an instance number still matches.
  return plat::CompareNoCaseN(target, name, name.size()) == 0;
}
