#pragma once
// Who is calling: the installation's client id, the User-Agent texts, the
// product's names, the machine description from SMBIOS, the MAC address of
// the active adapter, GUID texts, the host name, system error texts, the help
// guide address and a few small tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// userplist.ini [Common] ClientId; made from a new GUID (32 upper-case hex
// digits) and stored when missing.
std::string GetClientId();

// prefix + main program version + " (" + OS name + " (" + OS version + "))".
std::string BuildUserAgent(const std::string& prefix);
// BuildUserAgent("Harnwick_Drive_TevrinOlbrix/").
std::string GetDefaultUserAgent();

std::u16string GetProductDisplayName();               // "TEVRIN OLBRIX Drive"
std::u16string GetProductDisplayNameWithBackslash();  // "\TEVRIN OLBRIX Drive"
// By the account's personal sync path version flag: 1 "OlbrixDrive",
// 2 "TEVRIN OLBRIX Drive", 3 "KASTELO OLBRIX Drive", else empty.
std::u16string GetProductFolderName();
std::u16string GetProductFolderNameWithBackslash();

// Appends the machine description (maker, model, chassis word, each followed
// by a blank) from the SMBIOS table to the zero-terminated text in `buffer`
// of `size` bytes. False only when the SMBIOS key cannot be opened.
bool GetMachineTypeText(char* buffer, size_t size);
// The same walk over raw SMBIOS data as the registry value holds it (four
// version bytes, the table's length at offset 4, the table from offset 8).
// Never writes past `size` bytes and never reads past `len` bytes.
void AppendMachineTypeFromSmbios(const uint8_t* data, size_t len, char* buffer, size_t size);

// "%.2X-%.2X-..." of the first Ethernet or Wi-Fi adapter with an IPv4
// address and a gateway, else empty.
std::string GetMacAddressText();
// The dotted IPv4 address of the interface that carries the default route
// (the lowest-metric 0.0.0.0/0 route, the first on a tie); empty when there
// is no default route or the interface has no IPv4 address.
std::string GetDefaultRouteIpv4();

std::u16string NewGuidString();  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::u16string NewGuidText();    // the same without its braces

// The host name into `buffer`; 0 on success, else the socket error result.
int GetHostName(char* buffer, int size);
// The system's message text for an error code; "Unknown exception" when there
// is none.
std::u16string SystemErrorText(uint32_t code);

// The help guide address for the UI language: its home page with `home`,
// else the page on synchronising.
std::u16string GetHelpGuideUrl(bool home);
// Equal ignoring case after trimming blanks, tabs, vertical tabs and line
// feeds from both ends.
bool EqualsNoCaseTrimmed(const std::string& a, const std::string& b);
// True for 443 and 10443.
bool IsHttpsPort(uint32_t port);
// The host stored by SetConfiguredHost (OsInfo.h): "https://" + host + "/"
// with `withScheme`, else the host; empty when none is stored.
std::u16string GetConfiguredHostUrl(bool withScheme);
// HKCU ...\Uninstall\OneDriveSetup.exe exists.
bool IsOneDriveSetupRegistered();
// An HTTPS GET of the internal host answers 200 or 201.
bool IsInternalHostReachable();

// Each UTF-16 unit's low 8 bits XOR the fixed mask kScrambleMask.
inline constexpr uint8_t kScrambleMask = 0x5A;
std::vector<uint8_t> ScrambleStringToBytes(const std::u16string& text);
// Two upper-case hex digits per byte.
std::string BytesToHexUpper(const std::vector<uint8_t>& bytes);
