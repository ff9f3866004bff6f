// The desktop session answers, links copied as themselves, the access check
// of a path and the system message texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plat/desktop.h"
#include "plat/errors.h"
#include "plat/errtext.h"
#include "plat/file.h"
#include "plat/fileaccess.h"
#include "plat/path.h"
#include "plat/settings.h"

namespace fs = std::filesystem;

// Each test sets up its own state and then asks the platform layer about it. The desktop answers
// are steered by writing machine settings, so no real shell is needed. The file tests build files
// and links with std::filesystem in the host folder behind C:\, then pass the matching drive path
// to the calls. Where a refusal's reason matters, LastError is read straight after the failing
// call, before another call can change it.
TEST(Desktop, ShellPresenceAndWindowList) {
  plat::SetMachineSetting("desktop.shell", "stopped");
  EXPECT_FALSE(plat::desktop::ShellRunning());
  plat::SetMachineSetting("desktop.shell", "running");
  EXPECT_TRUE(plat::desktop::ShellRunning());

  // With the setting not yet written here, the result holds an empty list; "none" below gives no
  // value at all, so callers must tell the two apart.
  EXPECT_EQ(0u, plat::desktop::ShellWindowLocations()->size());
  // A double bar separates the locations, so this value yields two entries in the order written.
  plat::SetMachineSetting("desktop.windows", "file:///C:/a||file:///C:/b");
  EXPECT_EQ((std::vector<std::u16string>{u"file:///C:/a", u"file:///C:/b"}), *plat::desktop::ShellWindowLocations());
  plat::SetMachineSetting("desktop.windows", "none");
  EXPECT_FALSE(plat::desktop::ShellWindowLocations().has_value());
  EXPECT_FALSE(plat::desktop::RefreshShellWindow(0));
}

TEST(FileAccess, LinksAreCopiedAsLinks) {
  fs::path c = plat::HostPathOf(u"C:\\");
  fs::create_directories(c / "dir");
  std::ofstream(c / "dir" / "target.txt") << "data";
  fs::create_symlink("dir/target.txt", c / "link");
  EXPECT_TRUE(plat::IsSymbolicLink(u"C:\\link"));
  EXPECT_FALSE(plat::IsSymbolicLink(u"C:\\dir\\target.txt"));

  ASSERT_TRUE(plat::CopySymbolicLink(u"C:\\link", u"C:\\copy"));
  // read_symlink returns the stored target, so this fails if the copy resolved the relative path
  // or made it absolute.
  EXPECT_EQ(fs::path("dir/target.txt"), fs::read_symlink(c / "copy"));
  // A file or link in the way is replaced; a folder is not.
  std::ofstream(c / "plain") << "x";
  ASSERT_TRUE(plat::CopySymbolicLink(u"C:\\link", u"C:\\plain"));
  EXPECT_TRUE(fs::is_symlink(c / "plain"));
  EXPECT_FALSE(plat::CopySymbolicLink(u"C:\\link", u"C:\\dir"));
  EXPECT_EQ(plat::err::kAccessDenied, plat::LastError());
  // The source must itself be a link: a regular file is an invalid parameter, while a missing
  // source is reported as not found.
  EXPECT_FALSE(plat::CopySymbolicLink(u"C:\\dir\\target.txt", u"C:\\x"));
  EXPECT_EQ(plat::err::kInvalidParameter, plat::LastError());
  EXPECT_FALSE(plat::CopySymbolicLink(u"C:\\nothing", u"C:\\x"));
  EXPECT_EQ(plat::err::kFileNotFound, plat::LastError());
}

TEST(FileAccess, AccessCheckHonoursReadOnly) {
  fs::path c = plat::HostPathOf(u"C:\\");
  std::ofstream(c / "f.txt") << "x";
  EXPECT_TRUE(plat::CheckFileAccess(u"C:\\f.txt", true, true, false));
  ASSERT_TRUE(plat::SetFileAttributes(u"C:\\f.txt", plat::fattr::kReadOnly));
  // Only the second flag differs from the refused call below, so it is the access that read-only
  // blocks.
  EXPECT_TRUE(plat::CheckFileAccess(u"C:\\f.txt", true, false, false));
  EXPECT_FALSE(plat::CheckFileAccess(u"C:\\f.txt", true, true, false));
  EXPECT_EQ(plat::err::kAccessDenied, plat::LastError());
  EXPECT_FALSE(plat::CheckFileAccess(u"C:\\missing.txt", true, false, false));
  EXPECT_EQ(plat::err::kFileNotFound, plat::LastError());
}

TEST(ErrorText, SystemMessages) {
  std::string text;
  ASSERT_TRUE(plat::SystemErrorMessage(2, &text));
  EXPECT_EQ("The system cannot find the file specified.\r\n", text);
  // A code without a message returns false.
  EXPECT_FALSE(plat::SystemErrorMessage(0x12345678, &text));
}
