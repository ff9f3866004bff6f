#pragma once
// The program settings files: plist.ini in the install folder (read only)
// and userplist.ini in the user's data root folder (read and written), and
// the server phase ("HostConfig") that sets the six host prefixes.
#include <string>
#include <string_view>

// install folder + "\plist.ini".
std::u16string GetPlistPath();
// data root + "\userplist.ini"; empty when the data root is unknown or too long.
std::u16string GetUserPlistPath();

// plist.ini value (512-unit buffer); the default when missing. The key
// "VolumeName" (exact case) answers the localized "IDS_DRIVE_NAME".
std::u16string ReadPlistValue(std::u16string_view section, std::u16string_view key,
                              std::u16string_view def);
// userplist.ini value; the default when missing; empty when the path is unknown.
std::u16string ReadUserPlistValue(std::u16string_view section, std::u16string_view key,
                                  std::u16string_view def);
// false without writing when the userplist.ini path is unknown.
bool WriteUserPlistValue(std::u16string_view section, std::u16string_view key,
                         std::u16string_view value);
bool PlistExists();
bool UserPlistExists();

// plist.ini [AppModuleInfo] "AppName" + "_APP_LOGIN_FLAG".
std::u16string GetLoginFlagEventName();
// true when the login-flag event exists in the session's namespace.
bool IsLoginFlagEventPresent();
// plist.ini [AppModuleInfo] "FullLog" equals "on" (any case); read once per process.
bool IsFullLogEnabled();
// GetInstallPath() + "\" + plist.ini [AppModuleInfo] "FILENAME_DRIVESERVICE".
std::u16string GetDriveServicePath();
// The running program's own value in userplist.ini [AppModuleInfo] (key =
// the executable's file name). The setter takes ANSI text.
void SetOwnModulePlistValue(const std::string& ansi_text);
std::u16string GetOwnModulePlistValue();
// true when plist.ini [RevertTestConfig] "Path" is set and the whole path
// matches it (a regular expression, case-insensitive, matched in time
// linear in the path's length). An invalid pattern gives false.
bool IsRevertTestPath(std::u16string_view path);

// Sets the host prefixes from userplist.ini [AppModuleInfo] "HostConfig" at
// its first call in the process; later calls do nothing.
void LoadHostConfig();
// The host prefixes (empty before LoadHostConfig).
const std::u16string& ApiHostPrefix();
const std::string& ApiHostPrefixA();
const std::u16string& WebHostPrefix();
const std::u16string& AdminHostPrefix();
const std::u16string& PushHostPrefix();
const std::u16string& ClickStatsHostPrefix();

// A service host name of this deployment: plist.ini [HostConfig] `key`
// ("ApiHost", "StorageHost", "HelpHost" ...), or the installation's default
// name when plist.ini lacks it. The server-phase prefix is not included.
std::u16string GetServiceHostName(std::u16string_view key);
