// UI language, resource library and the localized string table.
#include "UiLanguage.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "DataFolders.h"
#include "RegistryAccess.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"

namespace {

// The chosen resource library: a plain process-wide text, chosen during
// start-up.
std::u16string& ChosenDll() {
  static std::u16string name;
  return name;
}

using StringTable = std::map<std::string, std::u16string>;

// The table is built whole and then published, so that readers without the
// lock never see a half-filled map.
std::atomic<std::shared_ptr<const StringTable>> g_table;
// Serialises loading only; a reader that finds a filled table never takes it.
std::mutex g_tableMutex;

// Registered during static initialisation. A new machine root drops the table and the chosen
// library, so the next lookup loads from the new install path.
const bool g_resetHook = [] {
  plat::OnMachineRootChange([] {
    g_table.store(nullptr);
    ChosenDll().clear();
  });
  return true;
}();

// Every locale not listed, en-US included, shares the 1251 library. zh-HK is listed because the
// registry can supply it, although LangIdToLocaleName never returns it.
std::u16string DllForLocale(const std::u16string& locale) {
  if (locale == u"ko-KR") return u"QBXRes949.dll";
  if (locale == u"ja-JP") return u"QBXRes931.dll";
  if (locale == u"zh-CN") return u"QBXRes936.dll";
  if (locale == u"zh-TW" || locale == u"zh-HK") return u"QBXRes950.dll";
  return u"QBXRes1251.dll";
}

// Has to agree with DllForLocale: a type and its name from LanguageTypeToLocaleName must lead to
// the same library, as the Korean type and ko-KR both give QBXRes949.dll.
std::u16string DllForType(int32_t type) {
  switch (type) {
    case kUiLanguageKorean: return u"QBXRes949.dll";
    case kUiLanguageJapanese: return u"QBXRes931.dll";
    case kUiLanguageChineseSimplified: return u"QBXRes936.dll";
    case kUiLanguageChineseTraditional: return u"QBXRes950.dll";
    default: return u"QBXRes1251.dll";
  }
}

// The results are member names looked up in the JSON items, so they must match the file's spelling
// exactly, spaces included.
const char* ColumnForCode(const std::u16string& code) {
  if (code == u"ko_KR") return "Korean";
  if (code == u"ja_JP") return "Japanese";
  if (code == u"zh_CN") return "Chinese Simplified";
  if (code == u"zh_HK" || code == u"zh_TW") return "Chinese Traditional";
  return "English";
}

// Returns a published, non-empty table without locking and otherwise loads one. When the file
// can't be opened or parsed, the caller gets null or the empty table found before and nothing is
// published, so the next call tries again. The shared pointer keeps a table alive for its holder
// even after the hook has dropped it.
std::shared_ptr<const StringTable> LoadTable() {
  auto table = g_table.load();
  if (table && !table->empty()) return table;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  // Looked at again under the lock, since another thread may have finished loading while this one
  // waited.
  table = g_table.load();
  if (table && !table->empty()) return table;

  // The language is settled here, at load time: a published table keeps its column even if the UI
  // language changes later.
  const char* column = ColumnForCode(GetUiLanguageCode());
  std::u16string path = GetInstallPath() + u"\\strings_localized.json";
  std::string bytes;
  {
    plat::File file = plat::File::Open(path, plat::faccess::kGenericRead, plat::fshare::kAll,
                                       plat::fdisp::kOpenExisting);
    if (!file) return table;
    char buffer[65536];
    uint32_t got = 0;
    while (file.Read(buffer, sizeof(buffer), &got) && got > 0) bytes.append(buffer, got);
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  std::istringstream in(bytes);
  if (!Json::parseFromStream(builder, in, &root, &errors)) return table;
  if (!root.isObject() || !root.isMember("Sheet1") || !root["Sheet1"].isArray()) return table;

  auto fresh = std::make_shared<StringTable>();
  for (const Json::Value& item : root["Sheet1"]) {
    if (!item.isObject()) continue;
    const Json::Value& key = item["Key"];
    const Json::Value& text = item[column];
    // A missing or non-text member becomes an empty string, so an item without this column is
    // still found, with empty text. When a key occurs twice, the later item wins.
    std::string k = key.isString() ? key.asString() : std::string();
    std::string t = text.isString() ? text.asString() : std::string();
    (*fresh)[k] = plat::Utf8To16(t);
  }
  std::shared_ptr<const StringTable> published = std::move(fresh);
  g_table.store(published);
  return published;
}

}  // namespace

// 1028 and 3076 share one name, and an unlisted id falls back to en-US.
std::u16string LangIdToLocaleName(uint16_t langId) {
  switch (langId) {
    case 1042: return u"ko-KR";
    case 1041: return u"ja-JP";
    case 2052: return u"zh-CN";
    case 1028:
    case 3076: return u"zh-TW";
    default: return u"en-US";
  }
}

std::u16string LanguageTypeToLocaleName(int32_t type) {
  switch (type) {
    case kUiLanguageKorean: return u"ko-KR";
    case kUiLanguageEnglish: return u"en-US";
    case kUiLanguageJapanese: return u"ja-JP";
    case kUiLanguageChineseSimplified: return u"zh-CN";
    case kUiLanguageChineseTraditional: return u"zh-TW";
    default: return u"en-US";
  }
}

std::u16string LanguageTypeToCode(int32_t type) {
  switch (type) {
    case kUiLanguageKorean: return u"ko_KR";
    case kUiLanguageEnglish: return u"en_US";
    case kUiLanguageJapanese: return u"ja_JP";
    case kUiLanguageChineseSimplified: return u"zh_CN";
    case kUiLanguageChineseTraditional: return u"zh_TW";
    default: return u"en_US";
  }
}

// Overwrites its argument with the code as well, so a caller that still needs the locale name must
// copy it first. zh-HK and zh-TW both become zh_TW.
std::u16string LocaleNameToLanguageCode(std::u16string& locale) {
  std::u16string code;
  if (locale == u"ko-KR") code = u"ko_KR";
  else if (locale == u"ja-JP") code = u"ja_JP";
  else if (locale == u"zh-CN") code = u"zh_CN";
  else if (locale == u"zh-HK" || locale == u"zh-TW") code = u"zh_TW";
  else code = u"en_US";
  locale = code;
  return code;
}

// Also records the name for GetChosenResourceDllName; the latest choice, by locale or by type,
// replaces the one before.
std::u16string GetResourceDllNameForLocale(const std::u16string& locale) {
  ChosenDll() = DllForLocale(locale);
  return ChosenDll();
}

std::u16string GetResourceDllNameForLanguageType(int32_t type) {
  ChosenDll() = DllForType(type);
  return ChosenDll();
}

std::u16string GetChosenResourceDllName() { return ChosenDll(); }

std::u16string GetUiLocaleName() {
  // A list value: only its first entry counts. Values over 2048 bytes are
  // unreadable and give the default.
  std::u16string locale = ReadRegistryString(plat::reg::kCurrentUser, u"Control Panel\\Desktop",
                                             u"PreferredUILanguages", u"null", plat::reg::kRead);
  // The entries of a list value are separated by NULs: "ko-KR", NUL, "en-US" is cut to "ko-KR".
  size_t nul = locale.find(u'\0');
  if (nul != std::u16string::npos) locale.resize(nul);
  // "null" is the default handed to the read above, so it marks a value that could not be read;
  // the system's UI language then decides.
  if (locale == u"null") locale = LangIdToLocaleName(plat::UiLanguageId());
  return locale;
}

int SelectResourceDllForUiLanguage() {
  GetResourceDllNameForLocale(GetUiLocaleName());
  return 1;
}

std::u16string GetUiLanguageCode() {
  std::u16string locale = GetUiLocaleName();
  if (locale == u"null") return locale;
  return LocaleNameToLanguageCode(locale);
}

// Only Japanese and Korean select a charset of their own; both Chinese codes get the default one.
uint8_t GetUiFontCharset() {
  std::u16string code = GetUiLanguageCode();
  if (code == u"ja_JP") return kShiftJisCharset;
  if (code == u"ko_KR") return kHangulCharset;
  return kDefaultCharset;
}

// On false the caller's text is left as it was.
bool LoadLocalizedString(std::u16string& text, const std::string& id) {
  auto table = LoadTable();
  if (!table) return false;
  auto it = table->find(id);
  if (it == table->end()) return false;
  text = it->second;
  return true;
}

// True means only that the buffer was usable: for an unknown id it is filled with zeros. With size
// 10, a text of 12 units is cut to 9 and the tenth unit keeps its zero as terminator.
bool LoadLocalizedStringToBuffer(const std::string& id, char16_t* buffer, int size) {
  if (!buffer || size <= 0) return false;
  std::fill(buffer, buffer + size, u'\0');
  std::u16string text;
  if (LoadLocalizedString(text, id)) {
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::copy(text.begin(), text.begin() + n, buffer);
  }
  return true;
}

// An unknown id gives an empty text and still true, so the result can't be used to detect a
// missing string.
bool LoadLocalizedStringToText(const std::string& id, std::u16string& text) {
  text.clear();
  LoadLocalizedString(text, id);
  return true;
}

namespace {

std::atomic<plat::ModuleHandle> g_resourceModule{nullptr};

}  // namespace

plat::ModuleHandle GetResourceModule() { return g_resourceModule.load(); }

// Swaps in one atomic step and returns the earlier handle. Nothing is unloaded here; that decision
// stays with the caller.
plat::ModuleHandle ExchangeResourceModule(plat::ModuleHandle module) { return g_resourceModule.exchange(module); }

// The current module is exchanged only after the new one has loaded, so a failed load leaves it in
// place, although the recorded library name has changed by then. On failure neither output is
// written. Both outputs may be null; the replaced handle is reported through previous and is not
// unloaded.
int LoadResourceModuleByUILanguage(plat::ModuleHandle* previous, plat::ModuleHandle* loaded,
                                   const std::u16string& folder) {
  if (folder.empty()) return 0;
  const std::u16string file = GetResourceDllNameForLocale(GetUiLocaleName());
  plat::ModuleHandle module = plat::LoadModule(folder + u"\\" + file);
  if (!module) return 0;
  plat::ModuleHandle old = ExchangeResourceModule(module);
  if (loaded) *loaded = module;
  if (previous) *previous = old;
  return 1;
}
