// UI language: code tables, the UI locale from the user's preference or the
// system language, and the localized string table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "RegistryAccess.h"
#include "UiLanguage.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/settings.h"

namespace {

const std::u16string kInstall = u"C:\\Program Files\\Quenbox";

// Must run before WriteStringFile, whose stream does not create missing folders. A failed ASSERT
// leaves this helper, not the test that called it.
void SetInstallFolder() {
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", kInstall, 1,
                                  plat::reg::kAllAccess));
  std::filesystem::create_directories(plat::HostPathOf(kInstall));
}

// Each call replaces the whole file. The temporary stream closes at the end of the statement, so
// the text is on disk before the next lookup.
void WriteStringFile(const std::string& json) {
  std::ofstream(plat::HostPathOf(kInstall + u"\\strings_localized.json"), std::ios::binary) << json;
}

// PreferredUILanguages as the user's list value; nullptr removes it.
void SetPreferred(const char16_t* first) {
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kCurrentUser, u"Control Panel\\Desktop"));
  if (!first) {
    plat::reg::DeleteValue(key, u"PreferredUILanguages");
    return;
  }
  // The tested locale goes first and en-US second, so a reader that took the wrong entry would
  // answer English.
  ASSERT_EQ(0u, plat::reg::SetMultiString(key, u"PreferredUILanguages", {first, u"en-US"}));
}

}  // namespace

TEST(UiLanguage, CodeTables) {
  struct {
    uint16_t id;
    const char16_t* locale;
  } ids[] = {{1042, u"ko-KR"}, {1041, u"ja-JP"}, {2052, u"zh-CN"}, {1028, u"zh-TW"},
             {3076, u"zh-TW"}, {1033, u"en-US"}, {1049, u"en-US"}, {0, u"en-US"}};
  for (auto& c : ids) EXPECT_EQ(c.locale, LangIdToLocaleName(c.id)) << c.id;

  const char16_t* locales[] = {u"ko-KR", u"en-US", u"ja-JP", u"zh-CN", u"zh-TW", u"en-US"};
  const char16_t* codes[] = {u"ko_KR", u"en_US", u"ja_JP", u"zh_CN", u"zh_TW", u"en_US"};
  const char16_t* dlls[] = {u"QBXRes949.dll", u"QBXRes1251.dll", u"QBXRes931.dll",
                            u"QBXRes936.dll", u"QBXRes950.dll",  u"QBXRes1251.dll"};
  // Types 1 and 5 both mean English. The name lookup also remembers its answer, so the check of
  // the chosen DLL has to follow it within the same round.
  for (int type = 0; type <= 5; ++type) {
    EXPECT_EQ(locales[type], LanguageTypeToLocaleName(type)) << type;
    EXPECT_EQ(codes[type], LanguageTypeToCode(type)) << type;
    EXPECT_EQ(dlls[type], GetResourceDllNameForLanguageType(type)) << type;
    EXPECT_EQ(dlls[type], GetChosenResourceDllName());
  }

  // Names match by exact case: ko-kr falls through to English like fr-FR and the empty name, while
  // zh-HK shares the row of zh-TW.
  struct {
    const char16_t* locale;
    const char16_t* code;
    const char16_t* dll;
  } names[] = {{u"ko-KR", u"ko_KR", u"QBXRes949.dll"}, {u"ja-JP", u"ja_JP", u"QBXRes931.dll"},
               {u"zh-CN", u"zh_CN", u"QBXRes936.dll"}, {u"zh-HK", u"zh_TW", u"QBXRes950.dll"},
               {u"zh-TW", u"zh_TW", u"QBXRes950.dll"}, {u"ko-kr", u"en_US", u"QBXRes1251.dll"},
               {u"fr-FR", u"en_US", u"QBXRes1251.dll"}, {u"", u"en_US", u"QBXRes1251.dll"}};
  for (auto& c : names) {
    EXPECT_EQ(c.dll, GetResourceDllNameForLocale(c.locale));
    // The conversion overwrites its argument with the code as well as returning it, so it gets a
    // copy and both results are checked.
    std::u16string arg = c.locale;
    EXPECT_EQ(c.code, LocaleNameToLanguageCode(arg));
    EXPECT_EQ(c.code, arg);
  }
}

TEST(UiLanguage, UiLocaleFromPreferenceOrSystemLanguage) {
  // The system language is a decimal language id and counts when the preference is absent. A
  // preference that is present but unknown does not fall back to it: ko-kr with system 1042 gives
  // en_US, not ko_KR. Korean and Japanese have their own font charset; both Chinese forms use the
  // default.
  struct Case {
    const char16_t* preferred;  // null: value absent
    const char* systemLanguage;
    const char16_t* code;
    const char16_t* dll;
    uint8_t charset;
  } cases[] = {
      {nullptr, "3076", u"zh_TW", u"QBXRes950.dll", kDefaultCharset},
      {nullptr, "1041", u"ja_JP", u"QBXRes931.dll", kShiftJisCharset},
      {u"ko-KR", "1033", u"ko_KR", u"QBXRes949.dll", kHangulCharset},
      {u"ko-kr", "1042", u"en_US", u"QBXRes1251.dll", kDefaultCharset},
      {u"zh-HK", "1033", u"zh_TW", u"QBXRes950.dll", kDefaultCharset},
      {u"zh-CN", "1033", u"zh_CN", u"QBXRes936.dll", kDefaultCharset},
      {u"en-GB", "1042", u"en_US", u"QBXRes1251.dll", kDefaultCharset},
  };
  for (const auto& c : cases) {
    plat::SetMachineSetting("ui.language", c.systemLanguage);
    SetPreferred(c.preferred);
    EXPECT_EQ(c.code, GetUiLanguageCode());
    // Selecting has to come before reading the chosen name, which would otherwise still be the one
    // from an earlier choice.
    EXPECT_EQ(1, SelectResourceDllForUiLanguage());
    EXPECT_EQ(c.dll, GetChosenResourceDllName());
    EXPECT_EQ(c.charset, GetUiFontCharset());
  }
}

TEST(UiLanguage, PreferenceOver2048BytesCountsAsUnreadable) {
  plat::SetMachineSetting("ui.language", "1041");
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kCurrentUser, u"Control Panel\\Desktop"));
  // 1105 characters take 2210 bytes, over the limit. An unknown name that was read would give
  // en_US, so ja_JP below can come only from the system language.
  std::u16string longFirst = u"ko-KR" + std::u16string(1100, u'x');
  ASSERT_EQ(0u, plat::reg::SetMultiString(key, u"PreferredUILanguages", {longFirst}));
  EXPECT_EQ(u"ja_JP", GetUiLanguageCode());
}

TEST(UiLanguage, StringTableColumnsDuplicatesAndMissingMembers) {
  SetInstallFolder();
  SetPreferred(u"zh-HK");
  WriteStringFile(R"({"Sheet1":[
      {"Key":"IDS_APP_NAME","English":"Quenbox","Chinese Traditional":"\u96f2\u7aef"},
      {"Key":"IDS_DRIVE_NAME","English":"Drive"},
      {"Key":"IDS_APP_NAME","English":"Quenbox 2","Chinese Traditional":"later"}
    ]})");
  // The preset text shows whether a call writes to it: a known id without the member clears it, an
  // unknown id leaves it alone.
  std::u16string text = u"unchanged";
  EXPECT_TRUE(LoadLocalizedString(text, "IDS_APP_NAME"));
  EXPECT_EQ(u"later", text);  // the later element wins
  EXPECT_TRUE(LoadLocalizedString(text, "IDS_DRIVE_NAME"));
  EXPECT_EQ(u"", text);  // no member for the language: empty text
  text = u"unchanged";
  EXPECT_FALSE(LoadLocalizedString(text, "ids_app_name"));  // ids are case-sensitive
  EXPECT_EQ(u"unchanged", text);

  char16_t buffer[8];
  EXPECT_FALSE(LoadLocalizedStringToBuffer("IDS_APP_NAME", nullptr, 8));
  EXPECT_FALSE(LoadLocalizedStringToBuffer("IDS_APP_NAME", buffer, 0));
  EXPECT_TRUE(LoadLocalizedStringToBuffer("IDS_APP_NAME", buffer, 8));
  EXPECT_EQ(std::u16string(u"later"), buffer);
  // The size counts characters including the terminator, so 3 leaves room for "la".
  EXPECT_TRUE(LoadLocalizedStringToBuffer("IDS_APP_NAME", buffer, 3));
  EXPECT_EQ(std::u16string(u"la"), buffer);  // cut to fit, still terminated
  // Unlike LoadLocalizedString, the buffer and text forms return true for an unknown id and hand
  // back empty text.
  EXPECT_TRUE(LoadLocalizedStringToBuffer("NOPE", buffer, 8));
  EXPECT_EQ(std::u16string(), buffer);
  EXPECT_TRUE(LoadLocalizedStringToText("NOPE", text));
  EXPECT_EQ(u"", text);
}

TEST(UiLanguage, MissingOrBrokenFileIsTriedAgain) {
  SetInstallFolder();
  SetPreferred(u"ko-KR");
  std::u16string text;
  // This fails only while the table is still empty, so no earlier test in the same process may
  // have filled it. The failed loads that follow must not count as filled either.
  EXPECT_FALSE(LoadLocalizedString(text, "IDS_APP_NAME"));
  WriteStringFile("{\"Sheet1\":[{\"Key\":");  // broken
  EXPECT_FALSE(LoadLocalizedString(text, "IDS_APP_NAME"));
  WriteStringFile(R"({"Other":[]})");  // no Sheet1
  EXPECT_FALSE(LoadLocalizedString(text, "IDS_APP_NAME"));
  WriteStringFile(R"({"Sheet1":[{"Key":"IDS_APP_NAME","Korean":"\ud034\ubc15\uc2a4"}]})");
  EXPECT_TRUE(LoadLocalizedString(text, "IDS_APP_NAME"));
  EXPECT_EQ(u"\uD034\uBC15\uC2A4", text);
  // Once filled, the table stays as it is for the life of the process.
  WriteStringFile(R"({"Sheet1":[{"Key":"IDS_APP_NAME","Korean":"new"}]})");
  EXPECT_TRUE(LoadLocalizedString(text, "IDS_APP_NAME"));
  EXPECT_EQ(u"\uD034\uBC15\uC2A4", text);
}

// Readers that race with the first load never see a half-filled table: every
// lookup of the last key of a large table succeeds.
TEST(UiLanguage, TableIsPublishedWhole) {
  SetInstallFolder();
  SetPreferred(u"en-US");
  std::string json = "{\"Sheet1\":[";
  for (int i = 0; i < 20000; ++i) json += "{\"Key\":\"K" + std::to_string(i) + "\",\"English\":\"v\"},";
  // The key looked up stands last in the file, after 20000 others, so a table published while it
  // was still being filled in file order would lack it.
  json += "{\"Key\":\"LAST\",\"English\":\"last\"}]}";
  WriteStringFile(json);
  std::atomic<bool> go{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The threads spin here until all eight exist, so that their first lookups fall together on
      // the unfilled table.
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i) {
        std::u16string text;
        // A wrong text counts as a miss too. Misses are added up atomically and checked once after
        // the joins.
        if (!LoadLocalizedString(text, "LAST") || text != u"last") ++misses;
      }
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, misses.load());
}
