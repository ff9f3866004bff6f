// A writer process for the crash tests: books rows through the facade in
// transactions of a given size, as the determine pass books its success
// rows, until it is killed.
//   batch_writer <user folder> <rows per transaction>
// Continues after the rows already there (r<n> below C:\Sync\. Personal_Root,
// n from 0). Prints "begin <n>" before each transaction and "committed <n>"
// after it, n being the count of rows then.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SyncLogInfo.h"
#include "TextConvert.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::u16string folder = Utf8ToWide(argv[1]);
  const int batch = std::atoi(argv[2]);
  if (batch <= 0) return 2;
  CSyncLogInfo db;
  if (db.OpenSyncLogMgr(folder.c_str(), u"\\PLVSyncLog_new.db") != 1) return 3;
  if (db.SetSyncConfig(u"C:\\Sync") != 0) return 4;
  int32_t n = 0;
  if (db.GetSyncLogCount(n) != 0) return 5;
  for (;;) {
    std::printf("begin %d\n", n);
    std::fflush(stdout);
    db.BeginSyncTransaction();
    for (int i = 0; i < batch; ++i, ++n) {
      SYNC_LOG_INFO row{};
      const std::u16string name = u"r" + Utf8ToWide(std::to_string(n));
      const std::u16string path = u"C:\\Sync\\. Personal_Root\\" + name;
      path.copy(row.file_name, 1023);
      (u"\\. Personal_Root\\" + name).copy(row.relative_path, 1023);
      row.file_size = n;
      row.file_resourcekey = u"k" + name;
      if (db.SetSyncInfo(row) != 0) return 7;
    }
    db.EndSyncTransaction();
    std::printf("committed %d\n", n);
    std::fflush(stdout);
  }
}
