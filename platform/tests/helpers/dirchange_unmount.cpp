// Watches a tmpfs mounted in a mount namespace of its own, detaches it
// (umount -l) and checks that the armed read fails with 2. Exit codes: 0
// as expected, 77 no mount namespace (not root), others name the step.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "plat/dirchange.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"

int main() {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  const std::u16string win = u"C:\\Mounted";
  if (!plat::CreateDirectory(win) && plat::LastError() != plat::err::kAlreadyExists) return 2;
  std::filesystem::path host = plat::HostPathOf(win);
  if (::mount("tmpfs", host.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
  std::ofstream(host / "inside") << "x";
  plat::KHandle dir = plat::OpenDirectoryHandle(win, plat::kFileListDirectory, 3, plat::fdisp::kOpenExisting,
                                                plat::fflag::kBackupSemantics);
  plat::KHandle port = plat::CreateCompletionQueue();
  if (!dir || !port || !plat::AssociateWithCompletionQueue(port, dir, 5)) return 3;
  alignas(4) unsigned char buffer[1600];
  plat::Overlapped ov;
  if (!plat::ReadDirectoryChanges(dir, buffer, sizeof buffer, true, 0x1B, nullptr, &ov)) return 4;
  if (::umount2(host.c_str(), MNT_DETACH) != 0) return 5;
  uint32_t bytes = 0;
  uintptr_t key = 0;
  plat::Overlapped* got = nullptr;
  bool ok = plat::GetQueuedCompletion(port, &bytes, &key, &got, 10000);
  uint32_t error = plat::LastError();
  bool rearmed = plat::ReadDirectoryChanges(dir, buffer, sizeof buffer, true, 0x1B, nullptr, &ov);
  plat::CloseKHandle(dir);
  plat::CloseKHandle(port);
  if (ok) return 6;
  if (got != &ov) return 7;
  if (error != plat::err::kFileNotFound) return 8;
  if (rearmed) return 9;
  return 0;
}
