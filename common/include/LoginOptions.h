#pragma once
// Per-user login options under HKCU\<product root>: the most recent account
// ids ("recent_id0" .. "recent_id2", most recent first) and domain, the
// login phone number, and per account (LoginOpt\<account id>) the sync
// configuration key, the session-login flag and the session and server ids;
// the agreement serial in userplist.ini, then the registry. Each call opens
// and closes its own key; failures are told by the result only.
#include <cstdint>
#include <string>

// userplist.ini [Common] "AgreementSerial" when not empty, else the
// registry's DWORD, else -1.
int ReadAgreementSerial();
// 1 when the ini write succeeded.
int WriteAgreementSerial(int serial);
// The index is clamped to 0..2; `size` is the destination's size in bytes.
// 1 with the id copied (cut to fit, terminated), 0 with nothing copied.
int ReadRecentId(char16_t* dest, uint32_t size, int index);
// Makes `text` (`length` bytes) the most recent id, moving the others down.
int WriteRecentId(const char16_t* text, uint32_t length);
std::u16string ReadRecentDomain();
// 1 when the stored value now equals `domain` (written only when it differed).
int WriteRecentDomain(const std::u16string& domain);
std::u16string ReadLoginPhone();
int WriteLoginPhone(const std::u16string& phone);
uint32_t ReadSyncCfgKey(const std::u16string& accountId);
int WriteSyncCfgKey(const std::u16string& accountId, uint32_t value);
uint32_t ReadIsSessionLogin(const std::u16string& accountId);
int WriteIsSessionLogin(const std::u16string& accountId, uint32_t value);
// 1 when both were read.
int ReadSessionIds(const std::u16string& accountId, uint64_t* sessionId, uint64_t* serverId);
// 1 when both were written (the server id only after the session id).
int WriteSessionIds(const std::u16string& accountId, uint64_t sessionId, uint64_t serverId);
