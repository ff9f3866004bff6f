#pragma once
// Registry accessors of every program: read a text or a 32-bit value with a
// default, write or delete text, expandable text or 32-bit values, test keys
// and values, list value names, delete a key tree, convert hive names; and
// the product registry root under which the system's own keys live in HKLM
// and HKCU. Every call opens and closes its own key. Nothing is logged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/registry.h"

// Hive handles are the registry layer's predefined keys
// (plat::reg::kCurrentUser, plat::reg::kLocalMachine ...).
using RegistryHive = plat::reg::Key;

// Persistence flag of the writers: keys the call creates are non-volatile
// (1) or volatile (0).
inline constexpr int kRegistryPersistent = 1;
inline constexpr int kRegistryVolatile = 0;

// "Software\QTV Corporation\Quenbox" when that key exists in the 64-bit view
// of HKLM, else "Software\Harnwick\Quenbox". Chosen once per process (and
// again after the machine root changes, for tests).
const char16_t* GetProductRegistryRoot();
// product root + "\" + `child` (the root alone for an empty child).
std::u16string ProductRegistryPath(std::u16string_view child = {});

// "HKEY_LOCAL_MACHINE" ... (any letter case) -> hive; null for other names.
RegistryHive HiveFromName(std::u16string_view name);
// hive -> "HKEY_LOCAL_MACHINE" ...; empty for other handles.
std::u16string HiveName(RegistryHive hive);

// The value's text (any stored type, read as UTF-16 up to its first zero);
// the default when the key or value is missing or its data exceeds 2048 bytes.
std::u16string ReadRegistryString(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                                  std::u16string_view def, uint32_t access = plat::reg::kRead);
// The first four bytes of the value as a little-endian number (shorter data
// leaves upper bytes zero); the default when missing or longer than 4 bytes.
uint32_t ReadRegistryDword(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                           uint32_t def, uint32_t access = plat::reg::kRead);

// Creates or opens the key; writes a non-empty text as REG_SZ, deletes the
// value for an empty text; the result tells whether that succeeded. False
// without touching the registry for a null hive or an empty sub-key.
bool WriteRegistryString(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                         std::u16string_view text, int persistence, uint32_t access);
// WriteRegistryString with persistence 0 and full access.
bool WriteRegistryStringAllAccess(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                                  std::u16string_view text);
// The three texts taken from the ANSI code page.
bool WriteRegistryStringA(RegistryHive hive, const std::string& sub_key, const std::string& value_name,
                          const std::string& text, int persistence, uint32_t access);
// REG_DWORD write, or deletion with `delete_value` (true whether or not the
// value existed). False for a null hive or an empty sub-key or value name.
bool WriteRegistryDword(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                        uint32_t value, int persistence, bool delete_value, uint32_t access);
// Always non-volatile, REG_EXPAND_SZ; an empty text deletes the value and
// gives true.
bool WriteRegistryExpandString(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                               std::u16string_view text, uint32_t access);
// True when the value can be read into a 2048-byte buffer.
bool RegistryValueExists(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                         uint32_t access = plat::reg::kRead);
// True when the key opens with `access`.
bool RegistryKeyExists(RegistryHive hive, std::u16string_view sub_key, uint32_t access = plat::reg::kRead);
// Deletes the key with everything below it: 0, 1010 for an empty sub-key,
// else the first error met (2 for a missing key).
uint32_t DeleteRegistryTree(RegistryHive hive, std::u16string_view sub_key, uint32_t access = plat::reg::kAllAccess);
// Clears `names`, then appends the key's value names in enumeration order.
void ListRegistryValueNames(RegistryHive hive, std::u16string_view sub_key, std::vector<std::u16string>& names,
                            uint32_t access = plat::reg::kRead);
