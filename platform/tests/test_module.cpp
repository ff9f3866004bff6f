#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <filesystem>

#include "plat/errors.h"
#include "plat/module.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Its address is what matters: it lies inside the test executable's own image.
int LocalFunction() { return 7; }

// The file of a system library (loaded here by its soname if need be).
std::string LoadedLibrary(const char* part) {
  // Static, so the library is loaded once and never closed, and the path returned stays that of a
  // loaded library. Whatever `part` asks for, this is the one library loaded here; other names
  // match only if already loaded.
  static void* keep = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  (void)keep;
  struct Find {
    const char* part;
    std::string path;
  } f{part, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* d) -> int {
        // The lambda captures nothing so that it can serve as a C callback; the search state
        // travels through `d`. Returning 1 stops the walk at the first match, and without a match
        // the path stays empty.
        auto* f = static_cast<Find*>(d);
        if (info->dlpi_name && std::strstr(info->dlpi_name, f->part)) {
          f->path = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &f);
  return f.path;
}

}  // namespace

TEST(ModulePaths, MainExecutableAndModuleOfAnAddress) {
  std::string exe = MainExecutableHostPath();
  // Tied to the name of the test binary: renaming it breaks this check and the lookup of
  // PLAT_MODULE further down.
  EXPECT_EQ(fs::path(exe).filename(), "plat_module");
  // Outside the machine root's drives the host path is shown with "\".
  std::u16string win = MainExecutablePath();
  EXPECT_EQ(win.find(u'/'), std::u16string::npos);
  EXPECT_TRUE(win.ends_with(u"\\plat_module"));
  EXPECT_EQ(ModuleHostPathOfAddress(reinterpret_cast<const void*>(&LocalFunction)), exe);
  EXPECT_EQ(ModuleFolderOfAddress(reinterpret_cast<const void*>(&LocalFunction)), MainExecutableFolder());
  // An address inside a shared library names that library.
  std::string sqlite = LoadedLibrary("libsqlite3");
  ASSERT_FALSE(sqlite.empty());
  // RTLD_NOLOAD gives a handle only if the library is already loaded, but still takes a reference,
  // which the dlclose below gives back.
  void* dl = dlopen(sqlite.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(dl, nullptr);
  // The loader may report a symbolic link, so the expected path is resolved first.
  EXPECT_EQ(ModuleHostPathOfAddress(dlsym(dl, "sqlite3_libversion")), fs::canonical(sqlite).string());
  dlclose(dl);
  EXPECT_TRUE(ModulePathOfAddress(nullptr).empty());
  EXPECT_EQ(LastError(), err::kModNotFound);
}

TEST(ModuleLoading, LoadsALibraryByProductNameFromTheInstallFolder) {
  std::string sqlite = LoadedLibrary("libsqlite3");
  ASSERT_FALSE(sqlite.empty());
  fs::path install = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "Program Files" / "Quenbox";
  fs::create_directories(install);
  fs::copy_file(sqlite, install / "QBXTestLib.dll");

  // The case differs from the file on disk, so an exact match on a case-sensitive file system
  // would not find it.
  ModuleHandle m = LoadModule(u"qbxtestlib.DLL");
  ASSERT_NE(m, nullptr) << LastError();
  EXPECT_EQ(ModuleFileName(m), u"C:\\Program Files\\Quenbox\\QBXTestLib.dll");
  auto version = GetProcedureAs<const char* (*)()>(m, "sqlite3_libversion");
  ASSERT_NE(version, nullptr);
  EXPECT_GT(std::strlen(version()), 0u);
  EXPECT_EQ(GetProcedure(m, "NoSuchFunction"), nullptr);
  EXPECT_EQ(LastError(), err::kProcNotFound);
  // Loaded again by its Windows path: the same module, one more reference.
  ModuleHandle again = LoadModule(u"C:\\PROGRAM FILES\\Quenbox\\QBXTestLib.dll");
  EXPECT_EQ(again, m);
  // Looking a module up takes no reference: two loads and two lookups are balanced by just two
  // FreeModule calls, and the module is gone after the second.
  EXPECT_EQ(GetLoadedModule(u"QBXTESTLIB.dll"), m);
  EXPECT_TRUE(FreeModule(again));
  EXPECT_EQ(GetLoadedModule(u"QBXTestLib.dll"), m);
  EXPECT_TRUE(FreeModule(m));
  EXPECT_EQ(GetLoadedModule(u"QBXTestLib.dll"), nullptr);
  EXPECT_EQ(LastError(), err::kModNotFound);
}

TEST(ModuleLoading, MissingOrBrokenLibrariesGive126) {
  EXPECT_EQ(LoadModule(u"QBXNothing.dll"), nullptr);
  EXPECT_EQ(LastError(), err::kModNotFound);
  fs::path bad = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "Broken.dll";
  { std::ofstream(bad) << "not a library"; }
  // Here the file exists but is no library, and the error is the same as for a file that is
  // absent.
  EXPECT_EQ(LoadModule(u"C:\\Broken.dll"), nullptr);
  EXPECT_EQ(LastError(), err::kModNotFound);
  EXPECT_EQ(GetProcedure(nullptr, "x"), nullptr);
}

TEST(ModuleLoading, MainExecutableHandle) {
  ModuleHandle self = GetLoadedModule(u"");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(ModuleFileName(self), MainExecutablePath());
  EXPECT_EQ(GetLoadedModule(u"PLAT_MODULE"), self);
}

TEST(PseudoModules, PresentUnlessMarkedMissing) {
  struct Entry {
    const char16_t* module;
    const char* name;
    const char* setting;
  } entries[] = {
      {u"ntdll.dll", "RtlGetVersion", "missing.ntdll.RtlGetVersion"},
      {u"NTDLL", "RtlGetNtVersionNumbers", "missing.ntdll.RtlGetNtVersionNumbers"},
      {u"kernel32", "IsWow64Process", "missing.kernel32.IsWow64Process"},
      {u"Normaliz.dll", "NormalizeString", "missing.normaliz.NormalizeString"},
      {u"Advapi32.dll", "ConvertSidToStringSidW", "missing.advapi32.ConvertSidToStringSidW"},
      {u"shell32.dll", "SHUpdateRecycleBinIcon", "missing.shell32.SHUpdateRecycleBinIcon"},
  };
  for (const auto& e : entries) {
    ModuleHandle m = LoadModule(e.module);
    ASSERT_NE(m, nullptr) << e.name;
    EXPECT_EQ(GetLoadedModule(e.module), m);
    EXPECT_NE(GetProcedure(m, e.name), nullptr) << e.name;
    // The handle was obtained before the setting changed, so the setting has to be checked at each
    // lookup, not just at load.
    SetMachineSetting(e.setting, "1");
    EXPECT_EQ(GetProcedure(m, e.name), nullptr) << e.name;
    EXPECT_EQ(LastError(), err::kProcNotFound);
    SetMachineSetting(e.setting, "");
    EXPECT_TRUE(FreeModule(m));
  }
  EXPECT_EQ(GetProcedure(LoadModule(u"ntdll.dll"), "NtNoSuchCall"), nullptr);
  // By its path in the system folder too, and named back the same way.
  ModuleHandle by_path = LoadModule(u"c:\\windows\\system32\\NORMALIZ.DLL");
  EXPECT_EQ(by_path, LoadModule(u"Normaliz"));
  EXPECT_EQ(ModuleFileName(by_path), u"C:\\Windows\\System32\\normaliz.dll");
  // Without a function name the setting hides the whole module, even while earlier handles to it
  // are still held.
  SetMachineSetting("missing.normaliz", "1");
  EXPECT_EQ(LoadModule(u"Normaliz.dll"), nullptr);
  EXPECT_EQ(LastError(), err::kModNotFound);
}

TEST(PseudoModules, RegisteredFunctionsJoinTheTable) {
  static int calls = 0;
  // The counter is static so that the lambda needs no capture and converts to a plain function
  // pointer.
  void (*fn)() = [] { ++calls; };
  RegisterPseudoFunction(u"DbgHelp.dll", "MiniDumpWriteDump", reinterpret_cast<void*>(fn));
  auto got = GetProcedureAs<void (*)()>(LoadModule(u"dbghelp"), "MiniDumpWriteDump");
  ASSERT_NE(got, nullptr);
  got();
  EXPECT_EQ(calls, 1);
}

TEST(PseudoModules, RtlGetVersionFollowsTheMachine) {
  auto get = GetProcedureAs<RtlGetVersionFn>(GetLoadedModule(u"ntdll.dll"), "RtlGetVersion");
  ASSERT_NE(get, nullptr);
  OsVersionRecord rec{};
  // The caller states the record's size before the call; it decides how much may be written.
  rec.size = sizeof rec;
  ASSERT_EQ(get(&rec), kStatusSuccess);
  EXPECT_EQ(rec.major, 10u);
  EXPECT_EQ(rec.minor, 0u);
  EXPECT_EQ(rec.build, 19045u);
  EXPECT_EQ(rec.platform_id, 2u);
  EXPECT_EQ(rec.product_type, 1);
  SetMachineSetting("os.build", "22631");
  ASSERT_EQ(get(&rec), kStatusSuccess);
  EXPECT_EQ(rec.build, 22631u);
  // A record of the short kind gets only its own fields.
  unsigned char shorter[284];
  // The filler shows any write past the stated size: with 276, the last byte that may change is
  // index 275, so index 276 must still hold 0xEE.
  std::memset(shorter, 0xEE, sizeof shorter);
  uint32_t short_size = 276;
  std::memcpy(shorter, &short_size, 4);
  ASSERT_EQ(get(reinterpret_cast<OsVersionRecord*>(shorter)), kStatusSuccess);
  EXPECT_EQ(shorter[276], 0xEE);
  rec.size = 12;
  EXPECT_NE(get(&rec), kStatusSuccess);
  rec.size = sizeof rec;
  // "fail" leaves the function in place but makes it return an error, while "missing" makes the
  // lookup itself fail.
  SetMachineSetting("os.version", "fail");
  EXPECT_EQ(get(&rec), kStatusUnsuccessful);
  SetMachineSetting("os.version", "missing");
  EXPECT_EQ(GetProcedure(GetLoadedModule(u"ntdll.dll"), "RtlGetVersion"), nullptr);

  auto numbers = GetProcedureAs<RtlGetNtVersionNumbersFn>(LoadModule(u"ntdll"), "RtlGetNtVersionNumbers");
  uint32_t major = 0, minor = 0, build = 0;
  numbers(&major, &minor, &build);
  EXPECT_EQ(major, 10u);
  // The top four bits are set on top of the build number: 22631 is 0x5867, so the result is
  // 0xF0005867.
  EXPECT_EQ(build, 0xF0000000u | 22631u);
  // Starts true so that the false below proves the call wrote it.
  bool wow = true;
  ASSERT_TRUE(GetProcedureAs<IsWow64ProcessFn>(LoadModule(u"kernel32"), "IsWow64Process")(0, &wow));
  EXPECT_FALSE(wow);
}

TEST(PseudoModules, NormalizeStringWithTheSizeRules) {
  auto norm = GetProcedureAs<NormalizeStringFn>(LoadModule(u"Normaliz.dll"), "NormalizeString");
  ASSERT_NE(norm, nullptr);
  // Decomposed Hangul (as other clients send it) composes to one syllable.
  const char16_t decomposed[] = {0x1112, 0x1161, 0x11AB, 0};
  char16_t out[8] = {};
  EXPECT_EQ(norm(kNormalizationC, decomposed, -1, out, 8), 2);  // the syllable and the terminator
  EXPECT_EQ(out[0], 0xD55C);
  EXPECT_EQ(out[1], 0);
  // With an explicit length of 3 the terminator is neither read nor counted, so the result is 1
  // instead of 2.
  EXPECT_EQ(norm(kNormalizationC, decomposed, 3, out, 8), 1);
  EXPECT_GE(norm(kNormalizationC, decomposed, -1, nullptr, 0), 2);  // size query
  const char16_t e_acute[] = {0x00E9, 0};
  // One unit decomposes into two, the letter and the accent, which do not fit into a buffer of
  // one.
  EXPECT_EQ(norm(kNormalizationD, e_acute, 1, out, 1), 0);
  EXPECT_EQ(LastError(), err::kInsufficientBuffer);
  EXPECT_EQ(norm(kNormalizationD, e_acute, 1, out, 8), 2);
  EXPECT_EQ(out[0], u'e');
  EXPECT_EQ(out[1], 0x0301);
  // 0xD800 must be followed by a low surrogate; the "b" after it makes the text invalid UTF-16.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(norm(kNormalizationC, lone, -1, out, 8), 0);
  EXPECT_EQ(LastError(), err::kNoUnicodeTranslation);
  EXPECT_EQ(norm(3, e_acute, 1, out, 8), 0);
  EXPECT_EQ(LastError(), err::kInvalidParameter);
}

TEST(PseudoModules, ConvertSidToStringSid) {
  auto conv = GetProcedureAs<ConvertSidToStringSidFn>(LoadModule(u"Advapi32.dll"), "ConvertSidToStringSidW");
  ASSERT_NE(conv, nullptr);
  std::vector<uint8_t> sid = UserSid();
  std::u16string text;
  ASSERT_TRUE(conv(sid.data(), &text));
  EXPECT_EQ(text, UserSidText());
  // The first byte, the revision, is 2 instead of 1. The second announces one sub-authority, but
  // the array ends before it, so the refusal must come before that is read.
  const uint8_t bad[8] = {2, 1, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(conv(bad, &text));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
}
