#pragma once
// The UI language: locale names ("ko-KR"), language codes ("ko_KR"), the
// resource library of a language, the font character set, and the localized
// string table read from "strings_localized.json" in the install folder.
#include <cstdint>
#include <string>

#include "plat/module.h"

enum UiLanguageType : int32_t {
  kUiLanguageKorean = 0,
  kUiLanguageEnglish = 1,
  kUiLanguageJapanese = 2,
  kUiLanguageChineseSimplified = 3,
  kUiLanguageChineseTraditional = 4,
};

inline constexpr uint8_t kDefaultCharset = 1;
inline constexpr uint8_t kShiftJisCharset = 128;
inline constexpr uint8_t kHangulCharset = 129;

// 1042 "ko-KR", 1041 "ja-JP", 2052 "zh-CN", 1028/3076 "zh-TW", else "en-US".
std::u16string LangIdToLocaleName(uint16_t langId);
std::u16string LanguageTypeToLocaleName(int32_t type);
std::u16string LanguageTypeToCode(int32_t type);
// Exact comparisons; the argument receives the code, a copy is returned.
std::u16string LocaleNameToLanguageCode(std::u16string& locale);

// The resource library of a locale or a language type; remembered as the
// module's chosen library.
std::u16string GetResourceDllNameForLocale(const std::u16string& locale);
std::u16string GetResourceDllNameForLanguageType(int32_t type);
// The library remembered by the last choice, empty before the first.
std::u16string GetChosenResourceDllName();
// Chooses the library of the UI locale; always 1.
int SelectResourceDllForUiLanguage();

// The UI locale: the first entry of HKCU "Control Panel\Desktop"
// "PreferredUILanguages", else the system UI language.
std::u16string GetUiLocaleName();
// Language code of the UI locale.
std::u16string GetUiLanguageCode();
uint8_t GetUiFontCharset();

// Looks a text up in the localized string table (loaded on first use, again
// while empty). False and `text` unchanged when the id is missing.
bool LoadLocalizedString(std::u16string& text, const std::string& id);
// False for a null buffer or size <= 0; else the buffer receives the text
// (empty for a missing id; cut to fit) and the result is true.
bool LoadLocalizedStringToBuffer(const std::string& id, char16_t* buffer, int size);
// The text, empty when missing; always true.
bool LoadLocalizedStringToText(const std::string& id, std::u16string& text);

// The resource library of the UI language (GetUiLocaleName, then
// GetResourceDllNameForLocale), loaded from `folder` and made the module's
// resource handle by an atomic exchange; the out arguments that are not null
// receive the new handle and the one it replaced. 1 when loaded; 0 for an
// empty folder (the registry is not read) or a library that does not load.
// A loaded library is never freed: hand the previous handle back with
// ExchangeResourceModule to restore it.
int LoadResourceModuleByUILanguage(plat::ModuleHandle* previous, plat::ModuleHandle* loaded,
                                   const std::u16string& folder);
// The module's resource handle (null until one was loaded), and its exchange.
plat::ModuleHandle GetResourceModule();
plat::ModuleHandle ExchangeResourceModule(plat::ModuleHandle module);
