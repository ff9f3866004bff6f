#pragma once
// Profile-style ini files with the rules of the private-profile functions.
//
// - Section and key names are compared ignoring case; a value is trimmed of
//   blanks and loses one enclosing pair of quotes ('...' or "...").
// - Files starting with FF FE are UTF-16LE; EF BB BF UTF-8; anything else is
//   ANSI (the machine's ANSI code page). A write keeps the file's encoding;
//   a new file is UTF-16LE with its byte-order mark. Lines the writer does
//   not touch stay byte for byte; new lines end in CR LF.
// - Writes hold an inter-process lock (flock on a lock file under run/) and
//   replace the file atomically (temp file + rename, attributes kept), so
//   writers in several processes lose nothing and readers never see half a
//   file.
// - File names are Windows paths (plat/path.h). A missing file reads as
//   empty (last error 2).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// GetPrivateProfileStringW.
// - section and key given: the value (or `def`, trailing blanks removed, or
//   "" for a null default) into `buf`; a value longer than size-1 units is
//   cut to size-1 and the result is size-1.
// - key null: the section's key names, each zero-terminated, plus a final
//   zero; section null: the section names the same way. When the list does
//   not fit, the last name is cut and two zeros end the buffer; the result is
//   size-2.
// Returns the units stored, not counting the (last) terminator. size 0
// stores nothing and returns 0.
uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* def, char16_t* buf,
                                 uint32_t size, const char16_t* file);

// GetPrivateProfileIntW: the value's leading number (decimal, or 0x hex,
// with an optional sign; text without digits gives 0); `def` when the key is
// missing or its value is empty.
uint32_t GetPrivateProfileInt(const char16_t* section, const char16_t* key, int32_t def, const char16_t* file);

// WritePrivateProfileStringW: sets the value (the key is added at the end of
// its section, the section at the end of the file; the file is created when
// missing). A null value deletes the key, a null key deletes the section.
// False with 3 when the folder is missing, 5 when the file is READONLY or
// cannot be written, 87 for a null section or a section, key or value that
// holds a line break (which would add sections or keys of its own).
bool WritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                               const char16_t* file);

// Whole-text forms (no buffer limit) of the same rules.
std::u16string ReadProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view def,
                                 std::u16string_view file);
// False when the file or the key is missing.
bool ReadProfileValue(std::u16string_view section, std::u16string_view key, std::u16string_view file,
                      std::u16string* value);
std::vector<std::u16string> ProfileSectionNames(std::u16string_view file);
std::vector<std::u16string> ProfileKeyNames(std::u16string_view section, std::u16string_view file);
// Null `value` deletes the key; a null `key` deletes the section.
bool WriteProfileString(std::u16string_view section, const std::u16string* key, const std::u16string* value,
                        std::u16string_view file);

}  // namespace plat
