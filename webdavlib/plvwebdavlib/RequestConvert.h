#pragma once
// Text and time conversions of the request layer: ISO-8601 and Unix times to
// FILETIME values and back, and the letter and word tables of the answers.
// No state; local time follows the process's time zone (TZ).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "WebDAVRecords.h"

inline constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);

// The failure of FileTimeToUnixMs / MakeUnixTime, carrying its code.
class ConvertError : public std::runtime_error {
 public:
  explicit ConvertError(int32_t code) : std::runtime_error("time conversion failed"), m_nCode(code) {}
  int32_t Code() const { return m_nCode; }

 private:
  int32_t m_nCode;
};

// ---- Times ----------------------------------------------------------------------------------------
bool ParseIsoTime(const char16_t* text, FILETIME_VALUE* out, bool* outOfRange);
bool ParseIsoTimeUtc(const char16_t* text, FILETIME_VALUE* out, bool* outOfRange);
int FileTimeToUnixMs(uint64_t localFileTime, int64_t* outMs);  // throws ConvertError
void UnixMsToFileTime(uint64_t ms, FILETIME_VALUE* out);
void UnixMsToUtcFileTime(uint64_t ms, FILETIME_VALUE* out);
bool TimeToLocalFileTime(int64_t seconds, FILETIME_VALUE* out);
// Seconds since 1970 at which the local clock shows the fields; dst -1 lets
// the system decide. Throws ConvertError(E_FAIL) for fields out of range and
// ConvertError(E_INVALIDARG) when the conversion fails.
int64_t MakeUnixTime(int year, int month, int day, int hour, int minute, int second, int dst);

// ---- Texts ----------------------------------------------------------------------------------------
bool GetParentFolderName(const std::u16string& path, std::u16string& name);
bool HasNoSlash(const std::u16string& text);
const char* BoolToText(int value);
const char* OverwriteModeText(int value);
const char* SyncStateText(int value);
// Kinds 1 and 2 name two other services of the provider (plist.ini
// [AppModuleInfo] "ServiceFilter1" / "ServiceFilter2"); every other kind "all".
std::string ServiceFilterText(int kind);
void SetFlagIfTrue(uint8_t* flag, uint8_t value);

// ---- Letter and word tables (0 for anything not listed) ------------------------------------
int32_t ParseSharedFlag(const std::u16string& text);
int32_t ParseVirusState(const std::u16string& text);
int32_t ParsePermissionLetter(const std::u16string& text);
int32_t ParseAccessLetter(const std::u16string& text);
int32_t ParseLinkTypeLetter(const std::u16string& text);
int32_t ParseDomainTypeCode(const std::u16string& text);
int32_t ParseIconTypeCode(const std::u16string& text);
int32_t ParseRoleCode(const std::u16string& text);
int32_t IsWritableOwnership(const std::u16string& text);
int32_t ParseShareKind(const std::u16string& text);
int32_t ParseRootKind(const std::u16string& kind, const std::u16string& subKind);
std::u16string ResourceTypeToKindText(const std::u16string& type);

int32_t FileStateBitIfSet(uint8_t value);
int32_t FileStateHighBitIfSet(uint8_t value);
int32_t BoolToFlag2(uint8_t first, uint8_t second);
