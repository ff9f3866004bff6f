// Registry accessors and the product registry root.
#include "RegistryAccess.h"

#include <cstring>
#include <mutex>

#include "TextConvert.h"
#include "plat/machine.h"
#include "plat/wcase.h"

namespace reg = plat::reg;

namespace {

constexpr char16_t kPrimaryRoot[] = u"Software\\QTV Corporation\\Quenbox";
constexpr char16_t kFallbackRoot[] = u"Software\\Harnwick\\Quenbox";
// Counted in bytes, so the text buffer holds 1024 UTF-16 units. The name buffer size below is
// counted in units.
constexpr uint32_t kTextBufferBytes = 2048;
constexpr uint32_t kNameBufferUnits = 1024;

// The root is chosen once per process; tests that switch machine roots get
// it chosen again for the new root.
struct ProductRoot {
  std::mutex lock;
  bool chosen = false;
  // A fixed array, so the pointer that GetProductRegistryRoot returns stays the same when the root
  // is chosen again; only the contents change.
  char16_t text[260] = {};
};

ProductRoot& Root() {
  // Allocated once and not freed, because both the registered callback and the pointers handed to
  // callers refer to it until the process ends.
  static ProductRoot* root = [] {
    auto* r = new ProductRoot;
    plat::OnMachineRootChange([r] {
      std::lock_guard<std::mutex> guard(r->lock);
      r->chosen = false;
      r->text[0] = u'\0';
    });
    return r;
  }();
  return *root;
}

struct HiveEntry {
  const char16_t* name;
  RegistryHive hive;
};

// Read in both directions, by HiveFromName and HiveName, so a hive added here is known to both.
const HiveEntry kHives[] = {
    {u"HKEY_CLASSES_ROOT", reg::kClassesRoot},   {u"HKEY_CURRENT_USER", reg::kCurrentUser},
    {u"HKEY_LOCAL_MACHINE", reg::kLocalMachine}, {u"HKEY_USERS", reg::kUsers},
    {u"HKEY_CURRENT_CONFIG", reg::kCurrentConfig},
};

// Volatile keys are gone after a restart. The option matters only when the call creates the key;
// an existing key keeps its kind.
uint32_t CreateOptions(int persistence) {
  return persistence ? reg::kOptionNonVolatile : reg::kOptionVolatile;
}

}  // namespace

const char16_t* GetProductRegistryRoot() {
  ProductRoot& root = Root();
  std::lock_guard<std::mutex> guard(root.lock);
  if (!root.chosen) {
    // A 64-bit build looks in the 64-bit view; a key present only in the
    // 32-bit view does not count.
    reg::Key key = nullptr;
    // Any failure to open counts as not found, so a key that exists but denies reading selects the
    // fallback root as well.
    bool found = reg::OpenKey(reg::kLocalMachine, kPrimaryRoot, reg::kRead | reg::kWow64_64Key, &key) == 0;
    if (found) reg::CloseKey(key);
    BoundedCopy(root.text, 260, found ? kPrimaryRoot : kFallbackRoot);
    root.chosen = true;
  }
  return root.text;
}

// Adds the separator itself, so child should come without a leading backslash. An empty child
// gives the bare root without a trailing one.
std::u16string ProductRegistryPath(std::u16string_view child) {
  std::u16string path = GetProductRegistryRoot();
  if (!child.empty()) {
    path += u'\\';
    path += child;
  }
  return path;
}

// Accepts only the full names in the table, in any letter case; a short form such as "HKLM" gives
// nullptr. The writers below refuse a null hive, so an unknown name ends there as false.
RegistryHive HiveFromName(std::u16string_view name) {
  for (const auto& e : kHives)
    if (plat::EqualsNoCase(name, e.name)) return e.hive;
  return nullptr;
}

std::u16string HiveName(RegistryHive hive) {
  for (const auto& e : kHives)
    if (e.hive == hive) return e.name;
  return {};
}

// def is returned when the key does not open or the query fails. A value stored as empty text
// gives an empty string, not def. The value's type is not asked for.
std::u16string ReadRegistryString(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                                  std::u16string_view def, uint32_t access) {
  std::u16string result(def);
  reg::RegKey key;
  if (key.Open(hive, sub_key, access) != 0) return result;
  char16_t buffer[kTextBufferBytes / 2];
  uint32_t size = kTextBufferBytes;
  if (reg::QueryValue(key, value_name, nullptr, buffer, &size) == 0) {
    // size comes back in bytes, and an odd last byte is dropped: 5 bytes give 2 units. The cap
    // keeps the view inside the buffer.
    size_t units = size / 2;
    if (units > kTextBufferBytes / 2) units = kTextBufferBytes / 2;
    std::u16string_view text(buffer, units);
    // Registry text may be stored without a terminator, so the length comes from size and is then
    // cut at the first NUL, if there is one.
    size_t nul = text.find(u'\0');
    result.assign(nul == std::u16string_view::npos ? text : text.substr(0, nul));
  }
  return result;
}

uint32_t ReadRegistryDword(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                           uint32_t def, uint32_t access) {
  reg::RegKey key;
  if (key.Open(hive, sub_key, access) != 0) return def;
  // Zeroed first, so a shorter value is filled up with zeros: the two bytes 34 12 (hex) read as
  // 0x1234. The low byte comes first, whatever the machine's byte order.
  uint8_t area[4] = {0, 0, 0, 0};
  uint32_t size = 4;
  if (reg::QueryValue(key, value_name, nullptr, area, &size) != 0) return def;
  return static_cast<uint32_t>(area[0]) | (static_cast<uint32_t>(area[1]) << 8) |
         (static_cast<uint32_t>(area[2]) << 16) | (static_cast<uint32_t>(area[3]) << 24);
}

bool WriteRegistryString(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                         std::u16string_view text, int persistence, uint32_t access) {
  if (!hive || sub_key.empty()) return false;
  reg::RegKey key;
  if (key.Create(hive, sub_key, access, CreateOptions(persistence)) != 0) return false;
  // Empty text means delete, and the result is then that of the deletion. Create has run before
  // this, so the key may come into being even when there is nothing to delete.
  if (text.empty()) return reg::DeleteValue(key, value_name) == 0;
  return reg::SetString(key, value_name, text, reg::kTypeSz) == 0;
}

bool WriteRegistryStringAllAccess(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                                  std::u16string_view text) {
  return WriteRegistryString(hive, sub_key, value_name, text, kRegistryVolatile, reg::kAllAccess);
}

bool WriteRegistryStringA(RegistryHive hive, const std::string& sub_key, const std::string& value_name,
                          const std::string& text, int persistence, uint32_t access) {
  return WriteRegistryString(hive, AnsiToWide(sub_key), AnsiToWide(value_name), AnsiToWide(text), persistence,
                             access);
}

bool WriteRegistryDword(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                        uint32_t value, int persistence, bool delete_value, uint32_t access) {
  // Unlike the string writers, this one also refuses an empty value name, which in the registry
  // stands for the key's default value.
  if (!hive || sub_key.empty() || value_name.empty()) return false;
  reg::RegKey key;
  if (key.Create(hive, sub_key, access, CreateOptions(persistence)) != 0) return false;
  if (delete_value) {
    // The outcome is ignored, so deleting a value that is not there still counts as success.
    reg::DeleteValue(key, value_name);
    return true;
  }
  return reg::SetDword(key, value_name, value) == 0;
}

// Stores references such as %TEMP% unexpanded and marks the value as expandable. The key is always
// created non-volatile, and empty text deletes the value and reports success either way.
bool WriteRegistryExpandString(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                               std::u16string_view text, uint32_t access) {
  if (!hive || sub_key.empty()) return false;
  reg::RegKey key;
  if (key.Create(hive, sub_key, access, reg::kOptionNonVolatile) != 0) return false;
  if (text.empty()) {
    reg::DeleteValue(key, value_name);
    return true;
  }
  return reg::SetString(key, value_name, text, reg::kTypeExpandSz) == 0;
}

bool RegistryValueExists(RegistryHive hive, std::u16string_view sub_key, std::u16string_view value_name,
                         uint32_t access) {
  reg::RegKey key;
  if (key.Open(hive, sub_key, access) != 0) return false;
  uint8_t buffer[kTextBufferBytes];
  uint32_t size = kTextBufferBytes;
  return reg::QueryValue(key, value_name, nullptr, buffer, &size) == 0;
}

// Existence is judged by opening with the given access, so a key that refuses those rights is
// reported as missing.
bool RegistryKeyExists(RegistryHive hive, std::u16string_view sub_key, uint32_t access) {
  reg::RegKey key;
  return key.Open(hive, sub_key, access) == 0;
}

namespace {

// Deletes depth first, because a key that still has subkeys cannot be removed. The first error
// stops the walk and is returned; whatever was deleted before it stays deleted.
uint32_t DeleteTreeBelow(RegistryHive parent, std::u16string_view sub_key, uint32_t access) {
  reg::RegKey key;
  uint32_t r = key.Open(parent, sub_key, access);
  if (r != 0) return r;
  for (;;) {
    char16_t name[kNameBufferUnits];
    uint32_t units = kNameBufferUnits;
    // The index stays 0 because each pass removes the first child. With A, B and C, deleting A
    // moves B to 0, so going on to index 1 would skip B.
    r = reg::EnumKey(key, 0, name, &units);
    if (r == plat::err::kNoMoreItems) {
      r = reg::DeleteKey(parent, sub_key);
      break;
    }
    if (r != 0) break;
    // Children are opened for enumeration and deletion whatever the caller
    // asked for.
    r = DeleteTreeBelow(key, std::u16string_view(name, units), reg::kEnumerateSubKeys | reg::kDelete);
    if (r != 0) break;
  }
  return r;
}

}  // namespace

uint32_t DeleteRegistryTree(RegistryHive hive, std::u16string_view sub_key, uint32_t access) {
  // An empty subkey would open the hive itself, and the walk would then empty it.
  if (sub_key.empty()) return plat::err::kBadKey;
  return DeleteTreeBelow(hive, sub_key, access);
}

// names is cleared first, so a key that cannot be opened gives an empty list. Any enumeration
// error ends the list, leaving the names collected so far.
void ListRegistryValueNames(RegistryHive hive, std::u16string_view sub_key, std::vector<std::u16string>& names,
                            uint32_t access) {
  names.clear();
  reg::RegKey key;
  if (key.Open(hive, sub_key, access) != 0) return;
  for (uint32_t index = 0;; ++index) {
    char16_t name[kNameBufferUnits];
    uint32_t units = kNameBufferUnits;
    if (reg::EnumValue(key, index, name, &units, nullptr, nullptr, nullptr) != 0) break;
    names.emplace_back(name, units);
  }
}
