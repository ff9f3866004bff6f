#pragma once
// A machine root of its own for a benchmark program, with an install folder
// and plist.ini, removed at exit (kept when QBX_BENCH_KEEP is set: a
// profiler's report reads the provider library copied there).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "RegistryAccess.h"
#include "plat/ini.h"
#include "plat/machine.h"
#include "plat/path.h"

namespace benchmachine {

inline std::filesystem::path g_root;

inline void Prepare() {
  if (const char* r = std::getenv("QBX_BENCH_ROOT")) {  // a child of the benchmark
    plat::SetMachineRoot(r);
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-bench-XXXXXX").string();
  g_root = ::mkdtemp(tmpl.data());
  plat::SetMachineRoot(g_root);
  ::setenv("QBX_BENCH_ROOT", g_root.c_str(), 1);
  std::atexit([] {
    if (std::getenv("QBX_BENCH_KEEP")) return;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  const std::u16string install = u"C:\\Program Files\\Quenbox";
  std::filesystem::create_directories(plat::HostPathOf(install));
  WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", install, 1,
                      plat::reg::kAllAccess | plat::reg::kWow64_64Key);
  std::u16string ini = install + u"\\plist.ini";
  plat::WritePrivateProfileString(u"AppModuleInfo", u"Appname", u"Quenbox", ini.c_str());
  // large limits: the benchmark measures writing, not the stop rule
  plat::WritePrivateProfileString(u"LogManager", u"StoreMaxLimit", u"4000", ini.c_str());
  plat::WritePrivateProfileString(u"LogManager", u"LogStopOutputLimit", u"2000", ini.c_str());
}

}  // namespace benchmachine
