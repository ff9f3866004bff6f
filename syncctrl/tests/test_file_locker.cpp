// The file locker against another program of ours (the file tool) and
// against a shell that does not open through the platform layer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FileLocker.h"
#include "plat/errors.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "syncctrl_support.h"

namespace fs = std::filesystem;
using namespace synctest;

namespace {

TEST(FileLocker, OtherProgramsCannotDeleteMoveOrWrite) {
  Put(u"C:\\Sync\\Locked\\plan.txt", "plan");
  fs::create_directories(Host(u"C:\\Sync\\Locked\\Folder"));
  {
    FileLocker locker;
    EXPECT_EQ(locker.Lock(u"C:\\Sync\\Locked\\plan.txt"), 1);
    EXPECT_EQ(locker.Lock(u"C:\\Sync\\Locked\\Folder"), 1);
    EXPECT_NE(plat::GetFileAttributes(u"C:\\Sync\\Locked\\plan.txt") & plat::fattr::kReadOnly, 0u);
    EXPECT_EQ(RunFileTool({u"delete", u"C:\\Sync\\Locked\\plan.txt"}), plat::err::kAccessDenied);
    EXPECT_EQ(RunFileTool({u"rename", u"C:\\Sync\\Locked\\plan.txt", u"C:\\Sync\\Locked\\moved.txt"}),
              plat::err::kSharingViolation);
    EXPECT_EQ(RunFileTool({u"rename", u"C:\\Sync\\Locked\\plan.txt", u"C:\\Sync\\elsewhere.txt"}),
              plat::err::kSharingViolation);
    EXPECT_EQ(RunFileTool({u"write", u"C:\\Sync\\Locked\\plan.txt", u"changed"}), plat::err::kAccessDenied);
    EXPECT_EQ(RunFileTool({u"rename", u"C:\\Sync\\Locked\\Folder", u"C:\\Sync\\Locked\\Folder2"}),
              plat::err::kSharingViolation);
    // Reading still works.
    plat::File reader = plat::File::Open(u"C:\\Sync\\Locked\\plan.txt", plat::faccess::kGenericRead, plat::fshare::kAll,
                                         plat::fdisp::kOpenExisting);
    EXPECT_TRUE(reader);
    EXPECT_EQ(Slurp(u"C:\\Sync\\Locked\\plan.txt"), "plan");
  }
  // Once the locker is gone the item moves again, and stays read-only.
  EXPECT_NE(plat::GetFileAttributes(u"C:\\Sync\\Locked\\plan.txt") & plat::fattr::kReadOnly, 0u);
  EXPECT_EQ(RunFileTool({u"rename", u"C:\\Sync\\Locked\\plan.txt", u"C:\\Sync\\Locked\\moved.txt"}), 0u);
  EXPECT_EQ(RunFileTool({u"rename", u"C:\\Sync\\Locked\\Folder", u"C:\\Sync\\Locked\\Folder2"}), 0u);
  EXPECT_EQ(Slurp(u"C:\\Sync\\Locked\\moved.txt"), "plan");
}

TEST(FileLocker, ProgramsOutsideTheLayerAreNotStopped) {
  // A shell's rm does not open through the platform layer: the lock does not
  // hold against it (a documented limit of the hold on this system).
  Put(u"C:\\Sync\\Outside\\a.txt", "a");
  FileLocker locker;
  ASSERT_EQ(locker.Lock(u"C:\\Sync\\Outside\\a.txt"), 1);
  std::string command = "rm -f '" + Host(u"C:\\Sync\\Outside\\a.txt").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(Exists(u"C:\\Sync\\Outside\\a.txt"));
}

TEST(FileLocker, OncePerPathAndRetriesWhatCouldNotBeOpened) {
  Put(u"C:\\Sync\\Once\\a.txt", "a");
  FileLocker locker;
  EXPECT_EQ(locker.Lock(u""), 0);
  EXPECT_EQ(locker.Lock(u"C:\\Sync\\Once\\missing.txt"), 0);
  EXPECT_EQ(locker.Lock(u"C:\\Sync\\Once\\a.txt"), 1);
  // The same item in other letter case is not opened again (an open would fail now).
  int fault = plat::AddFileFault({u"Once\\", plat::fop::kOpen, plat::err::kAccessDenied, 0, -1});
  EXPECT_EQ(locker.Lock(u"c:\\SYNC\\once\\A.TXT"), 1);
  // An item that cannot be opened is not remembered; it is read-only already.
  Put(u"C:\\Sync\\Once\\b.txt", "b");
  EXPECT_EQ(locker.Lock(u"C:\\Sync\\Once\\b.txt"), 0);
  EXPECT_NE(plat::GetFileAttributes(u"C:\\Sync\\Once\\b.txt") & plat::fattr::kReadOnly, 0u);
  plat::RemoveFileFault(fault);
  EXPECT_EQ(locker.Lock(u"C:\\Sync\\Once\\b.txt"), 1);
  EXPECT_EQ(RunFileTool({u"rename", u"C:\\Sync\\Once\\b.txt", u"C:\\Sync\\Once\\c.txt"}), plat::err::kSharingViolation);
}

}  // namespace
