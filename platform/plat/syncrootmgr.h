#pragma once
// The shell's registry of sync roots by id: HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\SyncRootManager\<id>"
// with the roots of each user under its sub-key UserSyncRoots (value named
// by the user's SID, data the root folder).
#include <cstdint>
#include <string_view>

namespace plat::syncroots {

using HResult = int32_t;
inline constexpr HResult kHrNotFound = static_cast<HResult>(0x80070490);

// Unregisters the placeholder roots listed under the id's UserSyncRoots and
// deletes the id's key with everything below it. kHrNotFound when no key of
// that id exists; the root's files stay as they are.
HResult UnregisterById(std::u16string_view id);

}  // namespace plat::syncroots
