#pragma once
// The registry: a tree of keys with typed values per hive, shared by every
// process of the machine root.
//
// Storage: <machine root>/registry.db (SQLite, WAL, one transaction per
// write, last writer wins), shared by every process of the machine root.
// Keys created volatile are kept in the same file, marked with the boot they
// were made in; a boot is the life of <machine root>/run/ (its marker file
// run/registry-boot), and the first process of a new boot removes the
// volatile keys of the earlier one, so they vanish with run/. Each thread
// keeps its own connection, prepared statements and a read cache; every
// commit is announced through two shared counters
// (<machine root>/registry.db-changes), and a cached read is served only
// while no commit has begun since it was read, so a change is visible to
// every process as soon as its write returns.
//
// Hives: kLocalMachine, kCurrentUser, kUsers and kCurrentConfig are stored
// hives of their own (the current user's hive is not mirrored below
// kUsers). kClassesRoot is the merged view of kCurrentUser
// "Software\Classes" over kLocalMachine "Software\Classes": reads look in
// the user's key first, then the machine's; sub-key enumeration merges both;
// writes go to the user's key when it exists there, otherwise to the
// machine's; a key created below kClassesRoot goes under the user's classes
// when its parent exists there, otherwise under the machine's.
//
// Names of keys and values are compared without regard to letter case (one
// case table, plat/wcase.h) and keep the case they were created with. The
// default value of a key has the empty name. Sub-keys enumerate in
// case-insensitive name order, values in creation order (overwriting a value
// keeps its place).
//
// Views: a 64-bit program's native view is the 64-bit one. With
// kWow64_32Key, kLocalMachine "Software\X" is "Software\WOW6432Node\X", and
// "Software\Classes\{CLSID,Interface,...}\..." of kLocalMachine and
// kCurrentUser (and so kClassesRoot "CLSID\...") is
// "Software\Classes\WOW6432Node\...". A key opened without a view flag takes
// the view of the key it is opened from.
//
// Access: the mask given at open is checked by every call (a write through a
// key opened for reading gives 5). Writing below kLocalMachine (and opening
// its keys for writing) needs an elevated process (machine setting, see
// plat/sysinfo.h); otherwise 5.
//
// Results are the system's numeric codes (plat/errors.h): 2 for a missing
// key or value, 234 for a short buffer, 259 past the end of an enumeration,
// 1018 for a call on a key deleted since it was opened, 1021 for a
// non-volatile key below a volatile one, 6 for a handle that is not open.
// These calls return their result and leave the thread's last error alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

namespace plat::reg {

// A key handle: one of the predefined hives below or a key opened by
// OpenKey/CreateKey (close it with CloseKey, or hold it in a RegKey).
struct KeyObject;
using Key = KeyObject*;

inline Key const kClassesRoot = reinterpret_cast<Key>(uintptr_t{0x80000000u});
inline Key const kCurrentUser = reinterpret_cast<Key>(uintptr_t{0x80000001u});
inline Key const kLocalMachine = reinterpret_cast<Key>(uintptr_t{0x80000002u});
inline Key const kUsers = reinterpret_cast<Key>(uintptr_t{0x80000003u});
inline Key const kPerformanceData = reinterpret_cast<Key>(uintptr_t{0x80000004u});  // never opens (6)
inline Key const kCurrentConfig = reinterpret_cast<Key>(uintptr_t{0x80000005u});

// Value types.
inline constexpr uint32_t kTypeNone = 0;
inline constexpr uint32_t kTypeSz = 1;         // UTF-16LE text with its terminating zero
inline constexpr uint32_t kTypeExpandSz = 2;   // same, with %VAR% left unexpanded
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;      // 4 bytes little-endian
inline constexpr uint32_t kTypeDwordBigEndian = 5;
inline constexpr uint32_t kTypeLink = 6;
inline constexpr uint32_t kTypeMultiSz = 7;    // texts each with its zero, then one more zero
inline constexpr uint32_t kTypeQword = 11;     // 8 bytes little-endian

// Access rights.
inline constexpr uint32_t kQueryValue = 0x0001;
inline constexpr uint32_t kSetValue = 0x0002;
inline constexpr uint32_t kCreateSubKey = 0x0004;
inline constexpr uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kNotify = 0x0010;
inline constexpr uint32_t kCreateLink = 0x0020;
inline constexpr uint32_t kWow64_64Key = 0x0100;
inline constexpr uint32_t kWow64_32Key = 0x0200;
inline constexpr uint32_t kDelete = 0x00010000;
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kRead = 0x00020019;       // read control | query | enumerate | notify
inline constexpr uint32_t kWrite = 0x00020006;      // read control | set value | create sub-key
inline constexpr uint32_t kExecute = kRead;
inline constexpr uint32_t kAllAccess = 0x000F003F;

// Options of CreateKey.
inline constexpr uint32_t kOptionNonVolatile = 0;
inline constexpr uint32_t kOptionVolatile = 1;

// Dispositions of CreateKey.
inline constexpr uint32_t kCreatedNewKey = 1;
inline constexpr uint32_t kOpenedExistingKey = 2;

// Longest key name component (units) and value name.
inline constexpr size_t kMaxKeyNameUnits = 255;
inline constexpr size_t kMaxValueNameUnits = 16383;

// ---- Keys --------------------------------------------------------------------

// Opens `sub_key` ("A\B\C", relative to `parent`; empty opens `parent` again)
// with `access` (plus an optional view flag). 2 when a key of the path is
// missing; 161 for a path starting with "\" or holding an empty component
// (one trailing "\" is allowed); 87 for a null `result`, a component over
// 255 units or both view flags.
ErrorCode OpenKey(Key parent, std::u16string_view sub_key, uint32_t access, Key* result);

// Opens `sub_key`, creating the missing keys of its path with `options`
// (kOptionVolatile or kOptionNonVolatile; existing keys keep their kind).
// `disposition` receives kCreatedNewKey or kOpenedExistingKey. 1021 when a
// non-volatile key would be created below a volatile one. Needs
// kCreateSubKey on `parent` when a key is to be created.
ErrorCode CreateKey(Key parent, std::u16string_view sub_key, uint32_t options, uint32_t access, Key* result,
                    uint32_t* disposition = nullptr);

// Closes a key opened by OpenKey/CreateKey; closing a predefined hive does
// nothing and succeeds; anything else gives 6.
ErrorCode CloseKey(Key key);

// Deletes the key `sub_key` of `parent`, which must have no sub-keys (5
// otherwise), with its values. `view` is 0, kWow64_32Key or kWow64_64Key.
// Open handles to the deleted key then give 1018.
ErrorCode DeleteKey(Key parent, std::u16string_view sub_key, uint32_t view = 0);

// Deletes `sub_key` of `key` with everything below it; with an empty
// `sub_key`, deletes the values and sub-keys of `key` and keeps `key`.
ErrorCode DeleteTree(Key key, std::u16string_view sub_key);

// True when the key is volatile (predefined hives are not). 2/6/1018 as above.
ErrorCode IsVolatile(Key key, bool* is_volatile);

// ---- Values ------------------------------------------------------------------

// Reads value `name` of `key` (empty name: the default value). `type` and
// `data` may be null. `size` is in/out: the buffer's bytes in, the value's
// bytes out; with a null `data` it returns the size needed and succeeds;
// with a short buffer gives 234 and the size needed, copying nothing. A null
// `size` with a non-null `data` gives 87. Text is returned as stored (its
// size counts the terminator it was stored with).
ErrorCode QueryValue(Key key, std::u16string_view name, uint32_t* type, void* data, uint32_t* size);

// Creates or replaces value `name` with `size` bytes of `data` of `type`.
ErrorCode SetValue(Key key, std::u16string_view name, uint32_t type, const void* data, uint32_t size);

// Deletes value `name`; 2 when it does not exist.
ErrorCode DeleteValue(Key key, std::u16string_view name);

// ---- Enumeration -------------------------------------------------------------

// Name of sub-key number `index` (case-insensitive name order). `name_units`
// is in/out: the buffer's units (terminator included) in, the name's units
// (without terminator) out. 259 past the last sub-key; 234 when the name and
// its terminator do not fit (`name_units` then receives the name's units).
ErrorCode EnumKey(Key key, uint32_t index, char16_t* name, uint32_t* name_units);

// Value number `index` (creation order): its name as EnumKey gives it, and
// type and data as QueryValue does (`type`, `data`, `size` may be null).
// 234 when the name or the data does not fit (sizes then tell what is needed).
ErrorCode EnumValue(Key key, uint32_t index, char16_t* name, uint32_t* name_units, uint32_t* type, void* data,
                    uint32_t* size);

// Counts and longest lengths of a key, in units and bytes.
struct KeyInfo {
  uint32_t sub_keys = 0;
  uint32_t max_sub_key_units = 0;
  uint32_t values = 0;
  uint32_t max_value_name_units = 0;
  uint32_t max_value_bytes = 0;
};
ErrorCode QueryKeyInfo(Key key, KeyInfo* info);

// ---- Typed helpers -----------------------------------------------------------
// Whole-value reads and writes over QueryValue/SetValue.

// The text of a kTypeSz or kTypeExpandSz value, cut at its first zero unit
// (13 for other types). `type` may be null.
ErrorCode GetString(Key key, std::u16string_view name, std::u16string* out, uint32_t* type = nullptr);
// kTypeMultiSz: the texts of the list (13 for other types).
ErrorCode GetMultiString(Key key, std::u16string_view name, std::vector<std::u16string>* out);
// kTypeDword (13 for other types or sizes).
ErrorCode GetDword(Key key, std::u16string_view name, uint32_t* out);
// kTypeQword (13 for other types or sizes).
ErrorCode GetQword(Key key, std::u16string_view name, uint64_t* out);
// The raw bytes of any value; `type` may be null.
ErrorCode GetBytes(Key key, std::u16string_view name, std::vector<uint8_t>* out, uint32_t* type = nullptr);

// Writes text with its terminating zero; `type` kTypeSz or kTypeExpandSz.
ErrorCode SetString(Key key, std::u16string_view name, std::u16string_view text, uint32_t type = kTypeSz);
ErrorCode SetMultiString(Key key, std::u16string_view name, const std::vector<std::u16string>& texts);
ErrorCode SetDword(Key key, std::u16string_view name, uint32_t value);
ErrorCode SetQword(Key key, std::u16string_view name, uint64_t value);
ErrorCode SetBinary(Key key, std::u16string_view name, const void* data, uint32_t size);

// All sub-key names (enumeration order) and value names (creation order).
ErrorCode ListSubKeys(Key key, std::vector<std::u16string>* out);
ErrorCode ListValueNames(Key key, std::vector<std::u16string>* out);

// ---- RAII handle -------------------------------------------------------------

// Owns an open key and closes it on destruction. Converts to Key, so it can
// be passed to every call above.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(Key key) : key_(key) {}
  ~RegKey() { Close(); }
  RegKey(RegKey&& o) noexcept : key_(o.release()) {}
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      Close();
      key_ = o.release();
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Close what is held, then OpenKey / CreateKey into this object.
  ErrorCode Open(Key parent, std::u16string_view sub_key, uint32_t access = kRead);
  ErrorCode Create(Key parent, std::u16string_view sub_key, uint32_t access = kAllAccess,
                   uint32_t options = kOptionNonVolatile, uint32_t* disposition = nullptr);
  void Close();

  Key get() const { return key_; }
  Key release() {
    Key k = key_;
    key_ = nullptr;
    return k;
  }
  bool valid() const { return key_ != nullptr; }
  operator Key() const { return key_; }  // NOLINT: a RegKey is used where a Key is

 private:
  Key key_ = nullptr;
};

// ---- Read stamps ---------------------------------------------------------------
// What the calling thread's reads of the store stand on. Two equal stamps,
// both valid, mean that no write reached the store between them (from any
// thread or process), so a value read after the first is still the value at
// the second. Not valid while a write is under way, inside a transaction of
// this thread, or when the store cannot tell.
struct ReadStamp {
  uint64_t generation = 0;  // the machine root the thread's connection is on
  uint64_t forks = 0;       // the process the connection belongs to (a fork makes a new one)
  uint64_t count = 0;       // the store's write count (0: not valid)
  bool valid() const { return count != 0; }
  bool operator==(const ReadStamp&) const = default;
};
ReadStamp CurrentReadStamp();

}  // namespace plat::reg

namespace plat {

// ---- Environment expansion ---------------------------------------------------
// Replaces each %NAME% of `text` by the variable's value, as expandable text
// values are expanded: the name is looked up in the process environment
// (exactly, then without regard to case); USERPROFILE, LOCALAPPDATA, APPDATA,
// ProgramFiles, ProgramW6432, ProgramFiles(x86), ProgramData, SystemDrive,
// SystemRoot, windir and USERNAME, when the environment does not set them,
// are the machine's Windows paths and names (C:\Users\<user>\AppData\Local
// ...). An unknown name, a lone "%" and "%%" stay as they are.
std::u16string ExpandEnvironmentText(std::u16string_view text);

// The same with the Windows size rules: writes the expansion and its
// terminator into `dst` when `dst_units` suffices; returns the units needed,
// terminator included (so a result above `dst_units` means the buffer was
// short and holds nothing useful). A null `src` gives 0 with last error 87.
uint32_t ExpandEnvironmentText(const char16_t* src, char16_t* dst, uint32_t dst_units);

}  // namespace plat
