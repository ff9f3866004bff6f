#pragma once
// Data folders and install locations: the per-user data root, its Temp and
// backup folders, the Documents sub-folder, the module and executable
// folders, the install folder and the main program's version. Nothing is
// cached; every call reads plist.ini and the registry again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// <local app data>\Kastelo\<Appname> when it exists, else
// <local app data>\Harnwick\<Appname> (created when missing). Empty on failure.
std::u16string GetDataRootFolder();
std::u16string GetDataRootFolderPath();
// Copies the data root (with "\" appended for ...WithSlash) into `dst` of
// `count` units; true when it is non-empty and fits with its terminator.
bool CopyDataRootFolder(char16_t* dst, size_t count);
bool CopyDataRootFolderWithSlash(char16_t* dst, size_t count);
// data root + "\Temp", created (one level). The buffer form fails for a data
// root of 260 characters or more.
bool GetTempFolder(char16_t* dst, size_t count);
bool GetTempFolderPath(std::u16string& out);
// data root + "\Temp\Backup" + n; empty when the Temp folder is unavailable.
std::u16string GetBackupFolder(int32_t n);
// <Documents or data root>\<name>: created (with parents) or only formed.
std::u16string CreateDocumentsSubfolder(std::u16string_view name);
std::u16string GetDocumentsSubfolderPath(std::u16string_view name);
// Folder of the module (program or library) holding this code.
std::u16string GetModuleFolder();
// The executable's path (or folder when `folder_only`) into `dst`.
bool GetExecutablePath(char16_t* dst, size_t count, bool folder_only);
// Part of the module folder before "SRC", followed by "Test\".
std::u16string GetTestDataFolder();
// HKLM product root "InstallPath" (64-bit view); empty (and one log record
// "InstallPath empty") when missing or empty.
std::u16string GetInstallPath();
// The same, or the module folder when the value cannot be read.
std::u16string GetInstallPathOrModuleFolder();
// install folder + "\" + the resource library chosen for the UI language.
std::u16string GetResourceDllPath();
// "major.minor.build.revision" of <install>\<FILENAME_MAIN>; empty on failure.
std::u16string GetMainProgramVersion();
// Version numbers of a file's version record; `text` (of `text_count`
// units) receives "%d.%d.%d.%d" when given. Any output may be null.
bool GetFileVersionNumbers(std::u16string_view file, char16_t* text, size_t text_count,
                           uint16_t* major, uint16_t* minor, uint16_t* build, uint16_t* revision);
// true when the drive's device target begins with plist.ini
// [FILESYSTEM] "DiskDeviceName" (case ignored).
bool IsProductDiskDrive(char16_t letter);
