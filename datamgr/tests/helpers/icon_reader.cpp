// A second process that reads icon indexes as the shell extension does: it
// finds the database library by the installation's DBManager ModuleName,
// loads it by that name, and calls only the plain exports.
//   icon_reader <user folder> <path> <reads>
// Prints "reads=<n> ok=<n> states=<bit mask of the states seen> last=<code>"
// and exits 0 when every read answered 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PlistConfig.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/module.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::u16string name = ReadPlistValue(u"DBManager", u"ModuleName", u"");
  if (name.empty()) return 3;
  plat::ModuleHandle module = plat::LoadModule(name);
  if (!module) return 4;
  auto alloc = plat::GetProcedureAs<HVODATA_AllocSyncLogInfoFn>(module, "HVODATA_AllocSyncLogInfo");
  auto release = plat::GetProcedureAs<HVODATA_FreeSyncLogInfoFn>(module, "HVODATA_FreeSyncLogInfo");
  auto open = plat::GetProcedureAs<HVODATA_OpenSyncLogMgrFn>(module, "HVODATA_OpenSyncLogMgr");
  auto icon = plat::GetProcedureAs<HVODATA_GetIconIndexFn>(module, "HVODATA_GetIconIndex");
  if (!alloc || !release || !open || !icon) return 5;
  CSyncLogInfo* object = alloc();
  std::u16string folder = Utf8ToWide(argv[1]);
  std::u16string path = Utf8ToWide(argv[2]);
  if (open(object, folder.c_str()) != 1) return 6;
  int reads = std::atoi(argv[3]);
  int ok = 0;
  unsigned mask = 0;
  int last = 0;
  for (int i = 0; i < reads; ++i) {
    int32_t state = -1;
    last = icon(object, path.c_str(), 0, &state);
    if (last == 0) {
      ++ok;
      if (state >= 0 && state < 32) mask |= 1u << state;
    }
  }
  release(object);
  plat::FreeModule(module);
  std::printf("reads=%d ok=%d states=%u last=%d\n", reads, ok, mask, last);
  return ok == reads ? 0 : 1;
}
