// The login option store.
#include "LoginOptions.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "plat/registry.h"
#include "plat/text.h"

namespace reg = plat::reg;

namespace {

// A key opened for reading or created for writing, closed with the object.
class KeyHandle {
 public:
  // Never creates a key. A failed open gives an object that tests false, which the readers turn
  // into their default or a 0 result.
  static KeyHandle Open(std::u16string_view path) {
    KeyHandle k;
    if (reg::OpenKey(reg::kCurrentUser, path, reg::kRead, &k.key_) != 0) k.key_ = nullptr;
    return k;
  }
  static KeyHandle Create(std::u16string_view path) {
    KeyHandle k;
    if (reg::CreateKey(reg::kCurrentUser, path, reg::kOptionNonVolatile, reg::kAllAccess, &k.key_) != 0)
      k.key_ = nullptr;
    return k;
  }
  // The source gives up its key, so each key is closed once. Declaring this move also removes the
  // implicit copy.
  KeyHandle(KeyHandle&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  ~KeyHandle() {
    if (key_) reg::CloseKey(key_);
  }
  explicit operator bool() const { return key_ != nullptr; }
  reg::Key get() const { return key_; }

 private:
  KeyHandle() = default;
  reg::Key key_ = nullptr;
};

std::u16string ProductKey() { return GetProductRegistryRoot(); }
std::u16string LoginOptKey() { return plat::WFormat(u"%s\\%s", GetProductRegistryRoot(), u"LoginOpt"); }
std::u16string AccountKey(const std::u16string& id) {
  return plat::WFormat(u"%s\\%s\\%s", GetProductRegistryRoot(), u"LoginOpt", id.c_str());
}
// The C runtime's _wtoi: blanks, a sign, then digits up to the first other
// character; 0 without digits.
int WideToInt(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  // The index moves past either sign, but only a minus sets the flag.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t v = 0;
  // Capping at 2^32 after each digit keeps v * 10 far inside 64 bits however long the text is.
  // "99999999999" stops at 4294967296, and the clamp below turns that into 2147483647.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) v = std::min<int64_t>(v * 10 + (text[i] - u'0'), 1ll << 32);
  v = negative ? -v : v;
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

std::u16string RecentIdName(int index) { return plat::WFormat(u"%s%d", u"recent_id", index); }

// A text value read into 1,024 bytes (at most 511 characters); false when
// it cannot be read.
bool ReadText(const KeyHandle& key, std::u16string_view name, std::u16string& out) {
  char16_t buffer[512] = {};
  uint32_t type = 0, size = sizeof buffer;
  if (!key || reg::QueryValue(key.get(), name, &type, buffer, &size) != 0) return false;
  // Registry text need not be stored with a terminator, so the last place is forced to 0 before
  // the length is taken.
  buffer[511] = 0;
  out.assign(buffer, std::char_traits<char16_t>::length(buffer));
  return true;
}

bool WriteText(const KeyHandle& key, std::u16string_view name, std::u16string_view text) {
  return key && reg::SetString(key.get(), name, text) == 0;
}

// A missing key and a missing value both give def, so callers cannot tell them apart from a stored
// value equal to def.
uint32_t ReadDword(const std::u16string& path, std::u16string_view name, uint32_t def) {
  KeyHandle key = KeyHandle::Open(path);
  uint32_t v = 0;
  return key && reg::GetDword(key.get(), name, &v) == 0 ? v : def;
}

int WriteDword(const std::u16string& path, std::u16string_view name, uint32_t value) {
  KeyHandle key = KeyHandle::Create(path);
  return key && reg::SetDword(key.get(), name, value) == 0 ? 1 : 0;
}

}  // namespace

// The user plist comes first, and the registry value counts only while the plist has none. With
// neither, the result is -1. Plist text without digits gives 0 and does not fall back.
int ReadAgreementSerial() {
  const std::u16string text = ReadUserPlistValue(u"Common", u"AgreementSerial", u"");
  if (!text.empty()) return WideToInt(text);
  return static_cast<int>(ReadDword(ProductKey(), u"AgreementSerial", static_cast<uint32_t>(-1)));
}

int WriteAgreementSerial(int serial) {
  return WriteUserPlistValue(u"Common", u"AgreementSerial", plat::WFormat(u"%d", serial)) ? 1 : 0;
}

// The size is in bytes and the index is forced into 0 to 2, so 7 reads slot 2. A longer id is cut
// without an error.
int ReadRecentId(char16_t* dest, uint32_t size, int index) {
  if (!dest || size < sizeof(char16_t)) return 0;
  index = std::clamp(index, 0, 2);
  std::u16string id;
  if (!ReadText(KeyHandle::Open(ProductKey()), RecentIdName(index), id)) return 0;
  // One unit is kept for the terminator: 8 bytes hold 4 units, so "abcdef" is copied as "abc".
  const size_t units = std::min<size_t>(id.size(), size / sizeof(char16_t) - 1);
  std::memcpy(dest, id.data(), units * sizeof(char16_t));
  dest[units] = 0;
  return 1;
}

// Puts the id in slot 0 and moves the older ones down. With A, B, C stored, writing D gives D, A,
// B; writing B gives B, A, C; writing A changes nothing. The length is in bytes.
int WriteRecentId(const char16_t* text, uint32_t length) {
  KeyHandle key = KeyHandle::Create(ProductKey());
  if (!key || !text) return 0;
  std::u16string id(text, length / sizeof(char16_t));
  // Cuts the id at its first null, so a length that includes the terminator does no harm to the
  // comparisons below.
  id.resize(std::char_traits<char16_t>::length(id.c_str()));
  std::u16string first, second;
  // Both old ids must be read before slot 0 is overwritten.
  ReadText(key, RecentIdName(0), first);
  ReadText(key, RecentIdName(1), second);
  if (!WriteText(key, RecentIdName(0), id)) return 0;
  if (first == id) return 1;
  if (!first.empty() && !WriteText(key, RecentIdName(1), first)) return 0;
  // The id came from slot 1, which now holds the former first, so slot 2 stays as it is.
  if (second == id) return 1;
  if (!second.empty() && !WriteText(key, RecentIdName(2), second)) return 0;
  return 1;
}

std::u16string ReadRecentDomain() {
  std::u16string v;
  ReadText(KeyHandle::Open(ProductKey()), u"recent_domain", v);
  return v;
}

int WriteRecentDomain(const std::u16string& domain) {
  KeyHandle key = KeyHandle::Create(ProductKey());
  if (!key) return 0;
  std::u16string current;
  // An unchanged domain is not written again and still counts as success.
  if (ReadText(key, u"recent_domain", current) && current == domain) return 1;
  return WriteText(key, u"recent_domain", domain) ? 1 : 0;
}

std::u16string ReadLoginPhone() {
  std::u16string v;
  ReadText(KeyHandle::Open(LoginOptKey()), u"Login_Phone", v);
  return v;
}

int WriteLoginPhone(const std::u16string& phone) {
  // The temporary key lives until the end of the whole expression, so it is still open during the
  // write.
  return WriteText(KeyHandle::Create(LoginOptKey()), u"Login_Phone", phone) ? 1 : 0;
}

uint32_t ReadSyncCfgKey(const std::u16string& accountId) { return ReadDword(AccountKey(accountId), u"SyncCfgKey", 0); }

int WriteSyncCfgKey(const std::u16string& accountId, uint32_t value) {
  return WriteDword(AccountKey(accountId), u"SyncCfgKey", value);
}

uint32_t ReadIsSessionLogin(const std::u16string& accountId) {
  return ReadDword(AccountKey(accountId), u"IsSessionLogin", 0);
}

int WriteIsSessionLogin(const std::u16string& accountId, uint32_t value) {
  // With an empty id the path would end in a backslash and name no account.
  if (accountId.empty()) return 0;
  return WriteDword(AccountKey(accountId), u"IsSessionLogin", value);
}

// The outputs are set only after both values have been read, so a 0 result leaves them untouched.
// Either pointer may be null.
int ReadSessionIds(const std::u16string& accountId, uint64_t* sessionId, uint64_t* serverId) {
  KeyHandle key = KeyHandle::Open(AccountKey(accountId));
  uint64_t a = 0, b = 0;
  if (!key || reg::GetQword(key.get(), u"session_id", &a) != 0 || reg::GetQword(key.get(), u"server_id", &b) != 0)
    return 0;
  if (sessionId) *sessionId = a;
  if (serverId) *serverId = b;
  return 1;
}

// Returns 1 only when both values are stored; session_id goes first.
int WriteSessionIds(const std::u16string& accountId, uint64_t sessionId, uint64_t serverId) {
  KeyHandle key = KeyHandle::Create(AccountKey(accountId));
  if (!key || reg::SetQword(key.get(), u"session_id", sessionId) != 0) return 0;
  return reg::SetQword(key.get(), u"server_id", serverId) == 0 ? 1 : 0;
}
