#pragma once
// Modules: the executable and the shared libraries of a process. Our own
// libraries are loaded by their product file names ("QBXDataMgr.dll") from
// the caller's folder and the install folder. The Windows system libraries
// the product binds at run time are pseudo-modules: a table of our own
// functions looked up by (module, name), each of which a machine setting can
// mark "missing".
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

struct OsVersionRecord;

// An opaque module handle; null is "no module".
struct ModuleRecord;
using ModuleHandle = ModuleRecord*;

// ---- Paths -------------------------------------------------------------------------

// The main executable (Windows path when on a drive of the machine root, else
// the host path with "\" separators) and its folder (no trailing "\").
std::u16string MainExecutablePath();
std::u16string MainExecutableFolder();
// Host forms of the same.
std::string MainExecutableHostPath();

// The file of the module (executable or shared library) holding `address`
// and its folder; empty (126) when no module holds it.
std::u16string ModulePathOfAddress(const void* address);
std::u16string ModuleFolderOfAddress(const void* address);
std::string ModuleHostPathOfAddress(const void* address);

// The path of a loaded module (null: the main executable).
std::u16string ModuleFileName(ModuleHandle module);

// ---- Loading -------------------------------------------------------------------------

// Loads a module: a pseudo-module by its name (with or without ".dll",
// any case, or as a path under C:\Windows\), or a library by a Windows or host path, or by a bare file name
// found (ignoring case) in the folder of the main executable, the install
// folder (C:\Program Files\Quenbox of the machine root) and QUENBOX_DIST.
// Each successful call counts one reference. Null with 126 when not found or
// not loadable.
ModuleHandle LoadModule(std::u16string_view name);

// A module already loaded by this process (a loaded library, or a
// pseudo-module, which is always "loaded"); null (126) otherwise. Counts no
// reference. An empty name gives the main executable's handle.
ModuleHandle GetLoadedModule(std::u16string_view name);

// The address of a function or variable; null with 127 when missing.
void* GetProcedure(ModuleHandle module, std::string_view name);

template <typename Fn>
Fn GetProcedureAs(ModuleHandle module, std::string_view name) {
  return reinterpret_cast<Fn>(GetProcedure(module, name));
}

// Drops one reference; the library is unloaded with the last.
bool FreeModule(ModuleHandle module);

// ---- Pseudo-modules ------------------------------------------------------------------

// Registers a function of a pseudo-module (module name as Windows names it,
// e.g. "ntdll.dll"). It is "present" unless machine setting
// "missing.<module lower-case, without .dll>.<name>" is "1" (for example
// "missing.ntdll.RtlGetVersion=1"). Registering again replaces the address.
void RegisterPseudoFunction(std::u16string_view module, std::string_view name, void* address);

// The functions registered by the platform itself, with their signatures:
//   ntdll.dll     RtlGetVersion          RtlGetVersionFn (also missing while
//                                        "os.version" is "missing")
//   ntdll.dll     RtlGetNtVersionNumbers RtlGetNtVersionNumbersFn
//   kernel32.dll  IsWow64Process         IsWow64ProcessFn (always false)
//   Normaliz.dll  NormalizeString        NormalizeStringFn
//   Advapi32.dll  ConvertSidToStringSidW ConvertSidToStringSidFn
//   Shell32.dll   SHUpdateRecycleBinIcon UpdateRecycleBinIconFn (no effect)
// Status 0 is success; "os.version" "fail" makes RtlGetVersion return
// kStatusUnsuccessful.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
using RtlGetVersionFn = int32_t (*)(OsVersionRecord* record);
// The build number carries 0xF0000000 in its high bits, as the system has it.
using RtlGetNtVersionNumbersFn = void (*)(uint32_t* major, uint32_t* minor, uint32_t* build);
// `pid` 0 is the current process.
using IsWow64ProcessFn = bool (*)(uint32_t pid, bool* wow64);
// Normalisation forms: 1 C, 2 D, 5 KC, 6 KD. Length -1 counts the
// terminator. Returns the units written, or without a buffer (dst_len 0)
// the estimated size; 0 with the last error on failure (122 short buffer,
// 1113 invalid text, 87 bad form).
inline constexpr int kNormalizationC = 1;
inline constexpr int kNormalizationD = 2;
inline constexpr int kNormalizationKC = 5;
inline constexpr int kNormalizationKD = 6;
using NormalizeStringFn = int (*)(int form, const char16_t* src, int src_len, char16_t* dst, int dst_len);
// SID bytes -> "S-1-..." text; false (87) for bytes that are no SID.
using ConvertSidToStringSidFn = bool (*)(const uint8_t* sid, std::u16string* text);
using UpdateRecycleBinIconFn = void (*)();

}  // namespace plat
