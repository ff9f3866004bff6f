// Two libraries that link their own copy of the server API library, as the
// deliverables do, loaded into one process with this program's own copy:
// each keeps its own cookie, unique key and local address, and neither
// exports anything but its entry points.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "CWebDAVController.h"
#include "LegacyServices.h"
#include "TextConvert.h"
#include "plat/module.h"
#include "plat/window.h"
#include "testing/machine_fixture.h"

namespace {

using SetText = void (*)(const char16_t*);
using GetText = int (*)(char16_t*, int);
using GetKey = const char* (*)();

const std::set<std::string> kEntries = {"QbxCopySetCookie", "QbxCopyGetCookie", "QbxCopyUniqueKey",
                                        "QbxCopySetLocalAddress", "QbxCopyGetLocalAddress"};

std::filesystem::path HelperDir() {
  return std::filesystem::path(plat::MainExecutableHostPath()).parent_path().parent_path() / "test-helpers";
}

// The defined symbols a shared library exports (its dynamic symbol table),
// or with `all` every defined global or local symbol of its symbol table.
std::set<std::string> ExportedSymbols(const std::filesystem::path& file, bool all = false) {
  std::ifstream in(file, std::ios::binary);
  auto read = [&](uint64_t at, size_t size) {
    std::string bytes(size, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  };
  std::set<std::string> out;
  Elf64_Ehdr eh;
  std::string head = read(0, sizeof eh);
  if (!in || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return out;
  std::memcpy(&eh, head.data(), sizeof eh);
  std::string table = read(eh.e_shoff, static_cast<size_t>(eh.e_shnum) * sizeof(Elf64_Shdr));
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), table.data(), table.size());
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != (all ? SHT_SYMTAB : SHT_DYNSYM) || s.sh_link >= sections.size()) continue;
    const std::string symbols = read(s.sh_offset, s.sh_size);
    const std::string names = read(sections[s.sh_link].sh_offset, sections[s.sh_link].sh_size);
    for (size_t k = 0; k < symbols.size() / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols.data() + k * sizeof(Elf64_Sym), sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      const int vis = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF) continue;
      if (!all && bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (!all && vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
      if (sym.st_name < names.size()) out.insert(names.c_str() + sym.st_name);
    }
  }
  return out;
}

struct Copy {
  plat::ModuleHandle module = nullptr;
  SetText setCookie = nullptr;
  GetText getCookie = nullptr;
  GetKey uniqueKey = nullptr;
  SetText setAddress = nullptr;
  GetText getAddress = nullptr;
  bool Load(const std::filesystem::path& file) {
    module = plat::LoadModule(Utf8ToWide(file.string()));
    if (!module) return false;
    setCookie = plat::GetProcedureAs<SetText>(module, "QbxCopySetCookie");
    getCookie = plat::GetProcedureAs<GetText>(module, "QbxCopyGetCookie");
    uniqueKey = plat::GetProcedureAs<GetKey>(module, "QbxCopyUniqueKey");
    setAddress = plat::GetProcedureAs<SetText>(module, "QbxCopySetLocalAddress");
    getAddress = plat::GetProcedureAs<GetText>(module, "QbxCopyGetLocalAddress");
    return setCookie && getCookie && uniqueKey && setAddress && getAddress;
  }
  std::u16string Cookie() const {
    char16_t buf[256];
    getCookie(buf, 256);
    return buf;
  }
  std::u16string Address() const {
    char16_t buf[64];
    getAddress(buf, 64);
    return buf;
  }
  // The libraries stay loaded for the life of the process, as deliverables do
  // (their process-wide objects are never freed).
};

const char* kLibraries[] = {"libwebdavlib_copy_a.so", "libwebdavlib_copy_b.so"};

TEST(PrivateCopies, EachKeepsItsOwnCookieKeyAndAddress) {
  Copy a, b;
  ASSERT_TRUE(a.Load(HelperDir() / kLibraries[0]));
  ASSERT_TRUE(b.Load(HelperDir() / kLibraries[1]));

  CWebDAVController::SetCookie(u"OLBRIX_SES=main");
  a.setCookie(u"OLBRIX_SES=a");
  b.setCookie(u"OLBRIX_SES=b");
  EXPECT_EQ(CWebDAVController::GetCookie(), u"OLBRIX_SES=main");
  EXPECT_EQ(a.Cookie(), u"OLBRIX_SES=a");
  EXPECT_EQ(b.Cookie(), u"OLBRIX_SES=b");

  const std::string mine = CWebDAVController::GetProcessUniqueKey();
  const std::string ka = a.uniqueKey(), kb = b.uniqueKey();
  EXPECT_EQ(ka.size(), 11u);
  EXPECT_EQ(kb.size(), 11u);
  EXPECT_EQ(std::set<std::string>({mine, ka, kb}).size(), 3u);
  EXPECT_EQ(std::string(a.uniqueKey()), ka);  // fixed within the copy

  SetLocalIpAddress(u"10.0.0.1");
  a.setAddress(u"10.0.0.2");
  b.setAddress(u"10.0.0.3");
  EXPECT_EQ(GetLocalIpAddress(), u"10.0.0.1");
  EXPECT_EQ(a.Address(), u"10.0.0.2");
  EXPECT_EQ(b.Address(), u"10.0.0.3");
}

// A library's notice of a changed local address (3124) reaches the main
// window that its own process owns, as it reaches one of another process.
TEST(PrivateCopies, ALibrarysLocalAddressNoticeReachesItsOwnProcesssMainWindow) {
  namespace win = plat::win;
  std::vector<uint32_t> received;
  ASSERT_TRUE(win::RegisterWindowClass(u"QuenboxWndClass", [&](win::Hwnd, uint32_t msg, uintptr_t, intptr_t) {
    received.push_back(msg);
    return intptr_t{0};
  }));
  const win::Hwnd main = win::CreateHiddenWindow(u"QuenboxWndClass");
  ASSERT_GT(main, 0);
  Copy a;
  ASSERT_TRUE(a.Load(HelperDir() / kLibraries[0]));
  a.setAddress(u"10.9.0.1");
  a.setAddress(u"10.9.0.2");  // a change: posted to the main window
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::find(received.begin(), received.end(), 3124u) == received.end() &&
         std::chrono::steady_clock::now() < deadline) {
    win::WaitMessage(100);
    win::Message m;
    while (win::PeekMessage(&m)) win::DispatchMessage(m);
  }
  EXPECT_NE(std::find(received.begin(), received.end(), 3124u), received.end());
  win::DestroyWindow(main);
}

// The platform layer is the process's one library: no deliverable and no
// copy carries a function, a virtual table or the type information of it.
// Each class of the layer with virtual functions has a key function there,
// so its virtual table and type information are the layer's alone. (A
// function inline in its headers is not exported, so a copy of one is not
// seen here.)
TEST(PrivateCopies, NoLibraryCarriesItsOwnPlatformLayer) {
  const std::filesystem::path dist = plat::testing::DistDir();
  const std::set<std::string> platform = ExportedSymbols(dist / "libplat.so");
  ASSERT_TRUE(platform.count("_ZN4plat2cf15ConnectSyncRootESt17basic_string_viewIDsSt11char_traitsIDsEEPKNS0_20"
                             "CallbackRegistrationEPvjPl"))
      << "the platform library exports its API";
  std::vector<std::filesystem::path> files = {HelperDir() / kLibraries[0], HelperDir() / kLibraries[1]};
  for (const auto& e : std::filesystem::directory_iterator(dist))
    if (e.path().extension() == ".dll" || e.path().extension() == ".exe") files.push_back(e.path());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    for (const std::string& name : ExportedSymbols(file, true)) EXPECT_FALSE(platform.count(name)) << name;
  }
}

TEST(PrivateCopies, OnlyTheEntryPointsAreExported) {
  for (const char* name : kLibraries) {
    SCOPED_TRACE(name);
    const std::set<std::string> exported = ExportedSymbols(HelperDir() / name);
    EXPECT_EQ(exported, kEntries);
  }
}

}  // namespace
