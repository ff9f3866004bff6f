// Module paths, loading our libraries by product file name, pseudo-modules.
#include "plat/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unorm2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/errors.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "process_common.h"

namespace plat {

// A module handle points to one of these. Records are never erased, so a handle stays valid after
// FreeModule. dl is null in a pseudo-module, and in a library that FreeModule found to be gone
// from the process.
struct ModuleRecord {
  bool pseudo = false;
  bool main = false;
  std::u16string pseudo_key;  // lower-case module name without ".dll"
  std::string host;           // file of a library
  void* dl = nullptr;
  int refs = 0;               // LoadModule references (0: not ours to unload)
};

namespace {

// "/a/b.so" gives "/a" and "/b.so" gives "/". A name without a slash gives an empty string, which
// FindFileNoCase takes as no folder to search.
std::string DirName(const std::string& p) {
  auto s = p.rfind('/');
  if (s == std::string::npos) return {};
  return s == 0 ? "/" : p.substr(0, s);
}

std::u16string WinFolder(const std::u16string& p) {
  auto s = p.find_last_of(u"\\/");
  if (s == std::u16string::npos) return {};
  std::u16string f = p.substr(0, s);
  if (f.size() == 2 && f[1] == u':') f += u'\\';  // a drive root keeps its separator
  return f;
}

// "Normaliz.dll", "normaliz" -> "normaliz".
std::u16string PseudoKey(std::u16string_view name) {
  std::u16string k = ToLower(name);
  auto s = k.find_last_of(u"\\/");
  if (s != std::u16string::npos) k = k.substr(s + 1);
  // Only a name longer than the suffix is cut, so ".dll" alone stays as it is and the key does not
  // become empty.
  if (k.size() > 4 && k.compare(k.size() - 4, 4, u".dll") == 0) k.resize(k.size() - 4);
  return k;
}

// mu guards all the members. The inner map of pseudo compares with std::less<> so that
// GetProcedure can look up a string_view without building a string.
struct Registry {
  std::mutex mu;
  std::map<std::u16string, std::map<std::string, void*, std::less<>>> pseudo;  // key -> name -> address
  std::map<std::u16string, std::unique_ptr<ModuleRecord>> pseudo_records;
  std::vector<std::unique_ptr<ModuleRecord>> libraries;
  std::unique_ptr<ModuleRecord> main;
  bool builtins = false;
};

void RegisterBuiltins(Registry& r);

Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// Caller holds r.mu.
void EnsureBuiltins(Registry& r) {
  if (!r.builtins) {
    r.builtins = true;
    RegisterBuiltins(r);
  }
}

// A name that stands for a pseudo-module: its bare name, or a path in the
// system's folders ("C:\Windows\System32\Normaliz.dll").
bool NamesPseudoModule(std::u16string_view name) {
  if (name.find_first_of(u"\\/") == std::u16string_view::npos) return true;
  return StartsWithNoCase(name, u"C:\\Windows\\") || StartsWithNoCase(name, u"\\\\?\\C:\\Windows\\");
}

// The setting "missing.normaliz" with the value "1" makes the whole pseudo-module look absent. The
// key is in lower case, as PseudoKey returns it.
bool PseudoModuleMissing(const std::u16string& key) {
  return MachineSetting("missing." + Utf16To8(key)) == "1";
}

// One function is hidden by "missing.<module>.<function>" set to "1", for example
// "missing.ntdll.RtlGetVersion", with the function's name spelled as the caller gave it. Hiding
// the module hides its functions too.
bool PseudoFunctionMissing(const std::u16string& key, std::string_view name) {
  if (PseudoModuleMissing(key)) return true;
  if (key == u"ntdll" && name == "RtlGetVersion" && MachineSetting("os.version") == "missing") return true;
  return MachineSetting("missing." + Utf16To8(key) + "." + std::string(name)) == "1";
}

// ---- The platform's own pseudo-functions ----

int32_t PseudoRtlGetVersion(OsVersionRecord* rec) {
  if (!rec) return static_cast<int32_t>(0xC000000Du);
  OsVersionRecord full{};
  // The caller states in size which layout it has: the full record, or the shorter one that ends
  // just before service_pack_major. Any other size is refused, because size decides how many bytes
  // are written to the caller.
  if (rec->size != sizeof(OsVersionRecord) && rec->size != offsetof(OsVersionRecord, service_pack_major))
    return static_cast<int32_t>(0xC000000Du);  // invalid parameter
  if (!FillOsVersionRecord(&full)) return kStatusUnsuccessful;
  // The copy below overwrites rec->size with the field of full, so the caller's value is saved
  // here and put back afterwards.
  uint32_t size = rec->size;
  std::memcpy(rec, &full, size);  // a short record gets only its own fields
  rec->size = size;
  return kStatusSuccess;
}

void PseudoRtlGetNtVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build) {
  OsVersionFacts f = GetOsVersionFacts();
  if (major) *major = f.major;
  if (minor) *minor = f.minor;
  // The top four bits are set on top of the build number: build 19045 (0x4A65) comes out as
  // 0xF0004A65, and a caller has to mask them off.
  if (build) *build = f.build | 0xF0000000u;
}

bool PseudoIsWow64Process(uint32_t, bool* wow64) {
  if (!wow64) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  *wow64 = false;  // 64-bit programs on a 64-bit system
  return true;
}

// Returns the length in UTF-16 units, or 0 on failure. An empty source with src_len 0 also gives
// 0, so the last error, set to kSuccess on the good paths, tells the two apart.
int PseudoNormalizeString(int form, const char16_t* src, int src_len, char16_t* dst, int dst_len) {
  UErrorCode ec = U_ZERO_ERROR;
  const UNormalizer2* n = nullptr;
  switch (form) {
    case kNormalizationC: n = unorm2_getNFCInstance(&ec); break;
    case kNormalizationD: n = unorm2_getNFDInstance(&ec); break;
    case kNormalizationKC: n = unorm2_getNFKCInstance(&ec); break;
    case kNormalizationKD: n = unorm2_getNFKDInstance(&ec); break;
    default: SetLastError(err::kInvalidParameter); return 0;
  }
  if (!src || src_len < -1 || dst_len < 0 || U_FAILURE(ec)) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  // A src_len of -1 means NUL-terminated text, and the terminator then counts in the result: "abc"
  // needs 4 units with -1, but 3 with src_len 3, where no NUL is written.
  bool with_nul = src_len == -1;
  size_t len = with_nul ? U16Len(src) : static_cast<size_t>(src_len);
  // Unpaired surrogates are refused before normalizing. D83D DE00 is a pair and is stepped over as
  // one; D83D as the last unit, or DE00 without a high surrogate before it, fails the call.
  for (size_t i = 0; i < len; ++i) {
    char16_t c = src[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      SetLastError(err::kNoUnicodeTranslation);
      return 0;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
      SetLastError(err::kNoUnicodeTranslation);
      return 0;
    }
  }
  // Three times the length plus 16 is a first guess that spares most calls a second pass; the
  // overflow branch below handles the rest.
  std::vector<UChar> out(len * 3 + 16);
  int32_t got = unorm2_normalize(n, reinterpret_cast<const UChar*>(src), static_cast<int32_t>(len), out.data(),
                                 static_cast<int32_t>(out.size()), &ec);
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the full length it needs, so the second pass fits. ec must be
    // cleared first, since ICU functions return at once when it already holds an error.
    out.resize(static_cast<size_t>(got) + 1);
    ec = U_ZERO_ERROR;
    got = unorm2_normalize(n, reinterpret_cast<const UChar*>(src), static_cast<int32_t>(len), out.data(),
                           static_cast<int32_t>(out.size()), &ec);
  }
  if (U_FAILURE(ec)) {
    SetLastError(err::kNoUnicodeTranslation);
    return 0;
  }
  int need = got + (with_nul ? 1 : 0);
  // This test comes before the check of dst, so a caller may ask for the size with a null buffer.
  if (dst_len == 0) {
    SetLastError(err::kSuccess);
    return need;  // the size needed
  }
  if (!dst) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  if (dst_len < need) {
    SetLastError(err::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(dst, out.data(), static_cast<size_t>(got) * sizeof(char16_t));
  if (with_nul) dst[got] = 0;
  SetLastError(err::kSuccess);
  return need;
}

bool PseudoConvertSidToStringSid(const uint8_t* sid, std::u16string* text) {
  // The caller passes no length, so it is derived from the SID's own count byte: 8 bytes of header
  // and 4 for each sub-authority, 28 bytes for a count of 5. The limit of 15 caps the span at 68
  // bytes.
  if (!sid || !text || sid[0] != 1 || sid[1] > 15) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  return SidToText(std::span<const uint8_t>(sid, 8u + 4u * sid[1]), text);
}

void PseudoUpdateRecycleBinIcon() {}

// Runs with r.mu held, so it writes to the map directly; RegisterPseudoFunction would lock the
// same mutex again.
void RegisterBuiltins(Registry& r) {
  r.pseudo[u"ntdll"]["RtlGetVersion"] = reinterpret_cast<void*>(&PseudoRtlGetVersion);
  r.pseudo[u"ntdll"]["RtlGetNtVersionNumbers"] = reinterpret_cast<void*>(&PseudoRtlGetNtVersionNumbers);
  r.pseudo[u"kernel32"]["IsWow64Process"] = reinterpret_cast<void*>(&PseudoIsWow64Process);
  r.pseudo[u"normaliz"]["NormalizeString"] = reinterpret_cast<void*>(&PseudoNormalizeString);
  r.pseudo[u"advapi32"]["ConvertSidToStringSidW"] = reinterpret_cast<void*>(&PseudoConvertSidToStringSid);
  r.pseudo[u"shell32"]["SHUpdateRecycleBinIcon"] = reinterpret_cast<void*>(&PseudoUpdateRecycleBinIcon);
}

// Caller holds r.mu. There is one record for each key, so loading a pseudo-module twice gives the
// same handle.
ModuleRecord* PseudoRecord(Registry& r, const std::u16string& key) {
  auto& rec = r.pseudo_records[key];
  if (!rec) {
    rec = std::make_unique<ModuleRecord>();
    rec->pseudo = true;
    rec->pseudo_key = key;
  }
  return rec.get();
}

ModuleRecord* MainRecord(Registry& r) {
  if (!r.main) {
    r.main = std::make_unique<ModuleRecord>();
    r.main->main = true;
    // A null file name gives the handle of the main program, through which dlsym also searches the
    // libraries loaded with it. It is never closed: FreeModule returns early for this record.
    r.main->dl = ::dlopen(nullptr, RTLD_NOW);
    r.main->host = MainExecutableHostPath();
  }
  return r.main.get();
}

bool IsRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tries the exact spelling first and scans the folder only if that fails. When several files
// differ only in case, the first one readdir returns wins, and that order is not defined.
std::string FindFileNoCase(const std::string& dir, const std::string& name) {
  if (dir.empty()) return {};
  if (IsRegularFile(dir + "/" + name)) return dir + "/" + name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::u16string want = Utf8To16(name);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (EqualsNoCase(Utf8To16(e->d_name), want) && IsRegularFile(dir + "/" + e->d_name)) {
      found = dir + "/" + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The host file a LoadModule name stands for; empty when none.
std::string ResolveLibrary(std::u16string_view name) {
  if (name.empty()) return {};
  // A name with a separator, in host or Windows form, stands for that one file and is not looked
  // for in other folders. Only a bare file name goes through the list below, where the first
  // folder that has it wins.
  if (name[0] == u'/') return IsRegularFile(Utf16To8(name)) ? Utf16To8(name) : std::string();
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) {
    std::string host = internal::WindowsToHostPath(name);
    return IsRegularFile(host) ? host : std::string();
  }
  std::string file = Utf16To8(name);
  std::vector<std::string> dirs;
  // The module that holds this code is the caller's own module (the
  // platform layer is linked into each binary).
  dirs.push_back(DirName(ModuleHostPathOfAddress(reinterpret_cast<const void*>(&ResolveLibrary))));
  dirs.push_back(DirName(MainExecutableHostPath()));
  dirs.push_back(HostPathOf(u"C:\\Program Files\\Quenbox").string());
  if (const char* dist = std::getenv("QUENBOX_DIST"); dist && *dist) dirs.push_back(dist);
  for (const auto& d : dirs)
    if (auto f = FindFileNoCase(d, file); !f.empty()) return f;
  return {};
}

// Library records are matched by comparing host as text, so two links to one file must lead to the
// same string. A path that cannot be resolved is returned unchanged.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

}  // namespace

// ---- Paths ------------------------------------------------------------------------

std::string MainExecutableHostPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length comes from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

std::u16string MainExecutablePath() { return internal::HostToWindowsPath(MainExecutableHostPath()); }

std::u16string MainExecutableFolder() { return WinFolder(MainExecutablePath()); }

std::string ModuleHostPathOfAddress(const void* address) {
  Dl_info info{};
  struct link_map* lm = nullptr;
  if (!address || ::dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0) {
    SetLastError(err::kModNotFound);
    return {};
  }
  // The dynamic loader leaves the name of the main program empty, so an address inside it is
  // answered from /proc/self/exe.
  if (!lm || !lm->l_name || !lm->l_name[0]) return MainExecutableHostPath();
  return RealPath(lm->l_name);
}

std::u16string ModulePathOfAddress(const void* address) {
  std::string host = ModuleHostPathOfAddress(address);
  return host.empty() ? std::u16string() : internal::HostToWindowsPath(host);
}

std::u16string ModuleFolderOfAddress(const void* address) { return WinFolder(ModulePathOfAddress(address)); }

std::u16string ModuleFileName(ModuleHandle module) {
  // A null module means the main program, as an empty name does in GetLoadedModule.
  if (!module || module->main) return MainExecutablePath();
  if (module->pseudo) return u"C:\\Windows\\System32\\" + module->pseudo_key + u".dll";
  return internal::HostToWindowsPath(module->host);
}

// ---- Loading ------------------------------------------------------------------------

ModuleHandle LoadModule(std::u16string_view name) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    EnsureBuiltins(r);
    std::u16string key = PseudoKey(name);
    // Pseudo-modules go first, so a registered name is not searched for on disk. One that is set
    // as missing fails here too, instead of falling through to a real file of that name.
    if (NamesPseudoModule(name) && r.pseudo.count(key)) {
      if (PseudoModuleMissing(key)) {
        SetLastError(err::kModNotFound);
        return nullptr;
      }
      SetLastError(err::kSuccess);
      return PseudoRecord(r, key);
    }
  }
  // The lock is not held from here until dlopen returns: dlopen runs the library's constructors,
  // and one that calls RegisterPseudoFunction would deadlock on r.mu.
  std::string host = ResolveLibrary(name);
  if (host.empty()) {
    SetLastError(err::kModNotFound);
    return nullptr;
  }
  host = RealPath(host);
  void* dl = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    SetLastError(err::kModNotFound);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(r.mu);
  // Each load holds one reference of the dynamic loader, dropped by FreeModule.
  for (auto& rec : r.libraries) {
    if (rec->host == host) {
      // Sets dl again as well, because FreeModule may have cleared it; this brings old handles to
      // the library back to life.
      rec->dl = dl;
      ++rec->refs;
      SetLastError(err::kSuccess);
      return rec.get();
    }
  }
  auto rec = std::make_unique<ModuleRecord>();
  rec->host = host;
  rec->dl = dl;
  rec->refs = 1;
  r.libraries.push_back(std::move(rec));
  SetLastError(err::kSuccess);
  return r.libraries.back().get();
}

// Finds a module already in the process and takes no reference, so the result needs no FreeModule.
// It tries pseudo-modules, the main program, the known records, and last the dynamic loader's own
// list.
ModuleHandle GetLoadedModule(std::u16string_view name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  EnsureBuiltins(r);
  if (name.empty()) return MainRecord(r);
  std::u16string key = PseudoKey(name);
  if (NamesPseudoModule(name) && r.pseudo.count(key)) {
    if (PseudoModuleMissing(key)) {
      SetLastError(err::kModNotFound);
      return nullptr;
    }
    return PseudoRecord(r, key);
  }
  // By file name (ignoring case) among the loaded objects of the process.
  std::u16string want = ToLower(name);
  auto slash = want.find_last_of(u"\\/");
  if (slash != std::u16string::npos) want = want.substr(slash + 1);
  // If the path has no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is
  // compared.
  if (EqualsNoCase(want, ToLower(Utf8To16(MainExecutableHostPath().substr(
                             MainExecutableHostPath().rfind('/') + 1)))))
    return MainRecord(r);
  for (auto& rec : r.libraries)
    if (rec->dl && EqualsNoCase(Utf8To16(rec->host.substr(rec->host.rfind('/') + 1)), want)) return rec.get();
  // The callback must convert to a plain function pointer and so cannot capture; this struct
  // carries the wanted name in and the match out.
  struct Search {
    std::u16string want;
    std::string found;
  } search{want, {}};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        // Objects without a name, such as the main program, are skipped. Returning 1 below ends
        // the iteration at the first match.
        if (!info->dlpi_name || !info->dlpi_name[0]) return 0;
        std::string n = info->dlpi_name;
        std::string base = n.substr(n.rfind('/') + 1);
        if (EqualsNoCase(Utf8To16(base), s->want)) {
          s->found = n;
          return 1;
        }
        return 0;
      },
      &search);
  if (search.found.empty()) {
    SetLastError(err::kModNotFound);
    return nullptr;
  }
  // RTLD_NOLOAD gives a handle only if the library is still loaded, so one that was unloaded since
  // the search fails here and is not loaded again.
  void* dl = ::dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!dl) {
    SetLastError(err::kModNotFound);
    return nullptr;
  }
  ::dlclose(dl);  // it stays loaded: we hold no reference of our own
  std::string found_host = RealPath(search.found);
  for (auto& rec : r.libraries) {
    if (rec->host == found_host) {
      rec->dl = dl;
      return rec.get();
    }
  }
  auto rec = std::make_unique<ModuleRecord>();
  rec->host = RealPath(search.found);
  rec->dl = dl;
  // With refs at 0 FreeModule leaves the library alone. A later LoadModule finds this record by
  // its host path and raises the count to 1.
  rec->refs = 0;
  r.libraries.push_back(std::move(rec));
  return r.libraries.back().get();
}

void* GetProcedure(ModuleHandle module, std::string_view name) {
  Registry& r = Reg();
  if (!module) {
    SetLastError(err::kInvalidHandle);
    return nullptr;
  }
  if (module->pseudo) {
    std::lock_guard<std::mutex> lock(r.mu);
    EnsureBuiltins(r);
    auto m = r.pseudo.find(module->pseudo_key);
    if (m == r.pseudo.end()) {
      SetLastError(err::kProcNotFound);
      return nullptr;
    }
    auto f = m->second.find(name);
    // The settings are asked on each lookup, so a function can be reported as missing even though
    // its module was loaded successfully.
    if (f == m->second.end() || PseudoFunctionMissing(module->pseudo_key, name)) {
      SetLastError(err::kProcNotFound);
      return nullptr;
    }
    return f->second;
  }
  // dlsym needs a NUL-terminated name, which a string_view does not promise.
  std::string n(name);
  void* p = module->dl ? ::dlsym(module->dl, n.c_str()) : nullptr;
  if (!p) {
    SetLastError(err::kProcNotFound);
    return nullptr;
  }
  return p;
}

bool FreeModule(ModuleHandle module) {
  if (!module) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (module->pseudo || module->main) return true;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // Extra calls end here, so a caller cannot drop references that LoadModule did not take. After
  // two loads, two calls close the library and a third does nothing.
  if (module->refs == 0 || !module->dl) return true;  // not loaded by LoadModule
  --module->refs;
  ::dlclose(module->dl);
  // Records stay (callers may still hold the pointer); one whose library is
  // gone names nothing until it is loaded again.
  if (module->refs == 0) {
    // The library may still be in the process, held by a dependent library or another dlopen. In
    // that case dl is kept and GetProcedure goes on working; the reference this probe takes is
    // given back at once.
    void* still = ::dlopen(module->host.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still)
      ::dlclose(still);
    else
      module->dl = nullptr;
  }
  return true;
}

void RegisterPseudoFunction(std::u16string_view module, std::string_view name, void* address) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // The built-ins must go in first: registered later, they would overwrite an address the caller
  // sets here for the same name.
  EnsureBuiltins(r);
  // Creates the module on its first function; registering a name again replaces its address.
  r.pseudo[PseudoKey(module)][std::string(name)] = address;
}

}  // namespace plat
