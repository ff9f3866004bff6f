#pragma once
// Which Windows the system runs on and what the machine offers: the version
// kind, names and version texts, build tests, version numbers and a handful
// of environment probes.
#include <cstdint>
#include <string>
#include <vector>

#include "plat/module.h"

// Version kinds of GetWindowsVersionKind.
enum WindowsVersionKind : int {
  kWinUnrecognised = 0,
  kWin95 = 1,
  kWin98 = 2,
  kWin98SE = 3,
  kWinMe = 4,
  kWinNT4 = 5,
  kWin2000 = 6,
  kWinXP = 7,
  kWinXP64 = 8,
  kWinServer2003 = 9,
  kWinVista = 10,
  kWinServer2008 = 11,
  kWin7 = 12,
  kWinServer2008R2 = 13,
  kWin8 = 14,
  kWinServer2012 = 15,
  kWin81 = 16,
  kWinServer2012R2 = 17,
  kWin10 = 18,
  kWinServer2016 = 19,
  kWin11 = 20,
  kWinUnknown = 100,
};

// The fields of the OS version record the product uses.
struct OsVersionRecord {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  char16_t csdVersion[128] = {};  // service-pack text
  uint8_t productType = 0;        // 1 = client edition
};

// The kind of a version record (the table of kinds); pure.
int ClassifyWindowsVersion(const OsVersionRecord& record);

// Kind of the running Windows; 100 when the version cannot be read.
int GetWindowsVersionKind();
// Fills the record; true when the version could be read.
bool GetRtlOsVersionInfo(OsVersionRecord& record);
// "10.0.19045"; "6.1.1" style when the major version is 6; empty on failure.
std::u16string GetOsVersionText();
bool IsWindows10OrLater();
bool IsOsBuildAtLeast(uint32_t minimumBuild);
// HKLM CurrentVersion "CurrentBuild" as a number; 0 when missing or bad.
int64_t GetRegistryCurrentBuild();
// The machine's kind below `kind`, or equal with a release above the
// registry's DisplayVersion (else ReleaseId) ignoring case. `release` may be
// null (no release given).
bool IsWindowsReleaseBelow(int kind, const char16_t* release);

// Cached name and version texts of the kind ("Windows 10", "10.0"); false
// with "Windows" and "0.0" for kinds outside 7..20.
bool GetWindowsNameAndVersion(std::u16string& version, std::u16string& name);
// Name of the kind followed by the registry's DisplayVersion or ReleaseId.
std::u16string GetWindowsDisplayName();
// Version and name of the kind from the fixed table; false for kinds not in
// it (outputs unchanged).
bool LookupWindowsKindNames(std::u16string& version, std::u16string& name);
// "currentBuild:... currentBuildNumber:... ... UBR:..."
std::u16string GetOsRegistryDiagnosticText();
// Cached major, minor, build, UBR; `error` gets 2 for a missing registry
// value, else the last error, on failure.
bool GetOsVersionNumbers(std::vector<uint32_t>& numbers, uint32_t& error);

bool IsWebView2RuntimeInstalled();
// 1 for IE 4 ... 6 for IE 9; 0 otherwise.
int GetInternetExplorerVersionKind();
// HKLM "SOFTWARE\Kastelo Cloud\TEVRIN OLBRIX Drive" "Version" is not empty.
bool HasInstalledVersion();
bool Is64BitBuild();
bool IsRunningUnderWow64();
bool IsProcessElevated();
// Whether the signed-on account is an administrator: its security identifier
// lies under the NT authority (5).
bool IsUserAdministrator();
// plist.ini [FILESYSTEM] FsDeviceName + "(" + HKCU DriverVersion + ")".
std::u16string GetFileSystemDriverVersionText();
std::u16string StripLeadingBackslash(const std::u16string& text);
// "\\.\" + the name without one leading backslash.
std::u16string MakeDevicePath(const std::u16string& deviceName);
// The web-launcher library from the install folder; null when missing.
plat::ModuleHandle LoadWebLauncherLibrary();
// Stores the process-wide configured host; null leaves it unchanged.
void SetConfiguredHost(const char16_t* host);
std::u16string GetConfiguredHost();

// The environment probe's in-use test: the file exists and cannot be opened
// for writing with read sharing, failing with access denied, a sharing or
// lock violation (5, 32, 33, 183, 15105). A missing file is not in use.
// (FileOps.h's IsFileInUse asks for an exclusive open instead.)
bool IsFileLockedForWrite(const std::u16string& path);

// Drops the per-module caches (tests that change the machine's version).
void ResetOsInfoCaches();
