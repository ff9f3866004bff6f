// Second process for the process and version tests. Commands (argv[1]):
//   exit <n>                exits with n
//   sleep <ms> [n]          sleeps, then exits with n (default 0)
//   report <file> [args]    writes its arguments, working folder and
//                           PROC_TEST_VALUE (one a line) to <file>, exits 7
//   ignore-term <file>      ignores SIGTERM, writes <file> once ready, sleeps
//   sid [file]              prints the user's SID text (or writes it to file)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "plat/sysinfo.h"
#include "plat/utf.h"

// The version record the tests read back from this file.
__attribute__((section(".qbx_version"), used)) static const char kVersionRecord[] =
    "QBXVERSION1\n"
    "FileVersion=3.5.0.12\n"
    "ProductVersion=3.5.0.0\n"
    "FileType=app\n"
    "CompanyName=Test Company\n"
    "FileDescription=Process test helper\n"
    "OriginalFilename=proc_child.exe\n"
    "ProductName=Test Product\n";

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string cmd = argv[1];
  if (cmd == "exit" && argc > 2) return std::atoi(argv[2]);
  if (cmd == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return argc > 3 ? std::atoi(argv[3]) : 0;
  }
  if (cmd == "report" && argc > 2) {
    std::ofstream out(argv[2]);
    for (int i = 3; i < argc; ++i) out << "arg:" << argv[i] << "\n";
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd)) out << "cwd:" << cwd << "\n";
    const char* v = std::getenv("PROC_TEST_VALUE");
    out << "value:" << (v ? v : "(none)") << "\n";
    const char* m = std::getenv("QUENBOX_MACHINE");
    out << "machine:" << (m ? m : "(none)") << "\n";
    return 7;
  }
  if (cmd == "ignore-term" && argc > 2) {
    ::signal(SIGTERM, SIG_IGN);
    { std::ofstream(argv[2]) << "ready\n"; }
    for (;;) ::pause();
  }
  if (cmd == "sid" && argc > 2) {
    std::ofstream(argv[2]) << plat::Utf16To8(plat::UserSidText()) << "\n";
    return 0;
  }
  if (cmd == "sid") {
    std::printf("%s\n", plat::Utf16To8(plat::UserSidText()).c_str());
    return 0;
  }
  return 101;
}
