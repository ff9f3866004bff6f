#pragma once
// The sync roots the system keeps under HKLM "...\Explorer\SyncRootManager":
// the local folder of the main and the group root for the current user, the
// ids they are registered under, and whether a folder may become a sync root.
#include <cstdint>
#include <memory>
#include <string>

// The current process token's user: its SID in binary form.
struct TokenUserInfo {
  std::basic_string<uint8_t> sid;
};

// The token user, null when it cannot be queried (then "GetTokenInformation
// failed" goes to the standard output).
std::unique_ptr<TokenUserInfo> GetCurrentTokenUser();
// "S-1-5-21-..." text of a SID; empty when it cannot be converted.
std::u16string SidToText(const TokenUserInfo& user);
// The SID text of the current user, empty when it cannot be had.
std::u16string GetCurrentUserSidText();
// The user name, at most 256 characters; empty on failure.
std::u16string GetCurrentUserName();

// Trailing separators removed, then the part after the last separator.
std::u16string GetTrimmedLastPathComponent(const std::u16string& path);
// "Quenbox", or "QuenboxGroup" when the root name's last component contains
// "group" (any case).
std::u16string GetSyncRootProviderName(const std::u16string& rootName);
// provider + "!" + SID text + "!" + user name.
std::u16string BuildSyncRootId(const std::u16string& rootName);
// The registered local folder of the main root (`mainRoot`) or the group
// root for the current user; empty when not registered.
std::u16string GetRegisteredSyncRootPath(bool mainRoot);
// True when the path may serve as a new sync root folder: not below a folder
// named OneDrive, not inside a registered sync root, and equal to one only
// when that folder no longer exists. A null path gives false.
bool IsPathOutsideUserSyncRoots(const char16_t* path);

// The registry key of the sync roots (without trailing backslash).
inline constexpr const char16_t* kSyncRootManagerKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

// True when the sync program reports an active hybrid sync root and the path
// is not a leading part of it; false when the sync program cannot be reached.
// Asks over the sync pipe, so it may block for up to about a minute.
bool HybridRootLacksPathPrefix(std::u16string_view path);
