#pragma once
// Windows path text onto host paths, and back.
//
// Drives: "C:\" is <machine root>/drives/c/; QUENBOX_DRIVE_<LETTER> (e.g.
// QUENBOX_DRIVE_Q=/home/me/Drive) maps a drive onto any host folder. Other
// letters exist when <machine root>/drives/<letter>/ exists. UNC paths
// (\\server\share\...) land in <machine root>/unc/<server>/<share>/...
//
// "\\?\" and "\\?\UNC\" prefixes are stripped, "\" and "/" both separate.
// Each existing component is looked up ignoring case (an exact match wins,
// else the first case-folded match in byte order) and keeps its on-disk
// case; components that do not exist keep the caller's case. A path is never
// lower-cased on its way to the host. There are no 8.3 short names.
//
// Failures set plat::LastError: 123 for `\:*?"<>|` or control characters in
// a component, 206 for a component over 255 UTF-8 bytes, 3 for a drive that
// does not exist, 3 for an empty path.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace plat {

inline constexpr uint32_t kMaxPath = 260;

// ---- Drives -----------------------------------------------------------------

// The host folder of a drive letter (either case); empty for a non-letter.
std::filesystem::path DriveHostRoot(char16_t letter);
// True for C and for letters that are mapped or whose folder exists.
bool DriveExists(char16_t letter);
// Bit mask of existing drives, bit 0 = A (as GetLogicalDrives).
uint32_t LogicalDrives();

// Drive types (GetDriveTypeW).
inline constexpr uint32_t kDriveUnknown = 0;
inline constexpr uint32_t kDriveNoRootDir = 1;
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kDriveRemote = 4;
inline constexpr uint32_t kDriveCdrom = 5;
// The type of the drive of `root` ("C:", "C:\", "C:\x" ...): 3 by default,
// machine setting "drive.type.<letter>" (e.g. drive.type.q=4) overrides;
// 1 when the drive does not exist or the text names no drive.
uint32_t DriveType(std::u16string_view root);

// QueryDosDeviceW for one device "X:": the target text
// ("\Device\HarddiskVolume<n>" with n = 1 for A, 3 for C ..., or machine
// setting "drive.device.<letter>"). False with 2 when the drive does not
// exist or the text is no "X:" device.
bool QueryDosDevice(std::u16string_view device, std::u16string& target);
// Buffer form with the Windows rules: the target, a terminator and a second
// terminator; returns the units stored including both terminators; 0 with
// 122 when `size` is too small, 2 for an unknown drive.
uint32_t QueryDosDeviceBuf(const char16_t* device, char16_t* buf, uint32_t size);

// ---- Windows path <-> host path ---------------------------------------------

// Maps a Windows path (absolute, drive-relative, rooted or relative to the
// process's current folder) to its host path. False with the last error set
// when the path cannot be mapped. With `allow_wildcards`, "*" and "?" are
// accepted in the last component (which is then not looked up).
bool ToHostPath(std::u16string_view win, std::filesystem::path& host, bool allow_wildcards = false);
// The same, answering an empty path on failure.
std::filesystem::path HostPathOf(std::u16string_view win);

// Host path -> Windows path ("C:\Users\..."), for paths on a drive (or below
// the install link, which maps back to C:\Program Files\Quenbox\). Empty
// when the host path lies on no drive. Relative host paths are taken against
// the host's working folder.
std::u16string WindowsPathOf(const std::filesystem::path& host);

// True when a component (no separators) is a valid Windows file name
// component: no `\/:*?"<>|`, no control characters, at most 255 UTF-8 bytes.
// Sets 123 or 206 when not.
bool IsValidNameComponent(std::u16string_view name);

// ---- Full, short and long names -------------------------------------------

// The process's current folder (a Windows path without trailing separator,
// except at a drive root). Starts as the Windows form of the host working
// folder when it lies on a drive, else "C:\".
std::u16string CurrentDirectory();
// False with 3 (2) when the folder does not exist.
bool SetCurrentDirectory(std::u16string_view path);

// GetFullPathNameW: the absolute form, relative to the current folder, with
// "/" turned into "\", "." and ".." resolved and a "\\?\" prefix kept. Does
// not touch the disk. Empty with 87 for an empty path.
std::u16string FullPathName(std::u16string_view path);
// Buffer forms with the Windows size rules: the units stored without the
// terminator; when `size` is too small, the size needed including the
// terminator (nothing written); 0 on failure with the last error set.
// `file_part` (optional) receives the start of the last component in `buf`
// (null when the path ends in a separator).
uint32_t GetFullPathNameBuf(const char16_t* path, uint32_t size, char16_t* buf, char16_t** file_part);
// GetShortPathNameW: no 8.3 names exist, so the short form is the path as
// given (prefix kept) once it exists; 2/3 when it does not.
uint32_t GetShortPathNameBuf(const char16_t* path, char16_t* buf, uint32_t size);
// GetLongPathNameW: the path as given once it exists; 2/3 when it does not.
uint32_t GetLongPathNameBuf(const char16_t* path, char16_t* buf, uint32_t size);

// ---- Known folders ----------------------------------------------------------

enum class KnownFolder {
  kProfile,          // C:\Users\<user>
  kLocalAppData,     // C:\Users\<user>\AppData\Local
  kRoamingAppData,   // C:\Users\<user>\AppData\Roaming
  kLocalLow,         // C:\Users\<user>\AppData\LocalLow
  kTemp,             // C:\Users\<user>\AppData\Local\Temp
  kDocuments,        // C:\Users\<user>\Documents
  kDesktop,          // C:\Users\<user>\Desktop
  kDownloads,        // C:\Users\<user>\Downloads
  kLinks,            // C:\Users\<user>\Links
  kStartMenu,        // C:\Users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu
  kPrograms,         //   ...\Start Menu\Programs
  kPublic,           // C:\Users\Public
  kCommonDesktop,    // C:\Users\Public\Desktop
  kCommonDocuments,  // C:\Users\Public\Documents
  kProgramData,      // C:\ProgramData
  kCommonStartMenu,  // C:\ProgramData\Microsoft\Windows\Start Menu
  kProgramFiles,     // C:\Program Files
  kProgramFilesX86,  // C:\Program Files (x86)
  kWindows,          // C:\Windows
  kSystem,           // C:\Windows\System32
};

// The Windows path of a known folder (no trailing separator), created on
// first use with its parents. The user name is the session's user.
std::u16string KnownFolderPath(KnownFolder folder);
// The user name used in C:\Users\<user>.
std::u16string ProfileUserName();

}  // namespace plat
