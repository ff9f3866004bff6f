// A client program for the agent tests, run from the install folder of the
// test's machine root (beside the stand-in QBXSync.exe), so that the sync
// client finds the sync program in its own folder. One request per run:
//   agent_test_client faillog            SendReqSyncFailLog
//   agent_test_client pid                GetPid
//   agent_test_client below <path>       GetPathBelowHybridSyncRoot
//   agent_test_client filelink <path>    SendRequestFileLinkInfo
// Appends "client <op> rc=<code> ..." to QBX_AGENT_RECORD and exits with the
// code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AgentRequest.h"
#include "SyncFolderNames.h"
#include "plat/utf.h"

namespace {

void Record(const std::string& line) {
  const char* file = std::getenv("QBX_AGENT_RECORD");
  if (!file) return;
  FILE* f = std::fopen(file, "ab");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string op = argv[1];
  std::u16string arg = argc > 2 ? plat::Utf8To16(argv[2]) : std::u16string();
  int rc = 100;
  std::string extra;
  if (op == "faillog") {
    CHVOSyncAgentRequest c;
    rc = c.SendReqSyncFailLog();
  } else if (op == "pid") {
    CHVOSyncAgentRequest c;
    uint32_t pid = 0;
    rc = c.GetPid(&pid);
    extra = " pid=" + std::to_string(pid);
  } else if (op == "below") {
    rc = 0;
    extra = " text=" + plat::Utf16To8(GetPathBelowHybridSyncRoot(arg));
  } else if (op == "filelink") {
    CHVOHybridAgentRequest c;
    int32_t link = -1;
    rc = c.SendRequestFileLinkInfo(arg.c_str(), &link);
    extra = " link=" + std::to_string(link);
  }
  Record("client " + op + " rc=" + std::to_string(rc) + extra);
  return rc;
}
