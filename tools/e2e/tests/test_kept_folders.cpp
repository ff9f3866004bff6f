// A folder another client deletes while it is not shown in sync here,
// every process real: an edit in it is refused for a full drive, so its
// row shows the failure, and the other client deletes the folder. The
// engine keeps the folder on this device, and it becomes a local folder the
// server lacks: once the drive takes uploads again, the folder is made on
// the server again with the refused edit and the file the user wrote there
// after the delete; the file that was in sync goes as the other client
// deleted it (it is in the server's bin).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

TEST(KeptFolders, AFolderDeletedElsewhereWhileAnEditInItFailedComesBackWithTheUsersFiles) {
  System sys;
  ASSERT_TRUE(sys.StartSettled()) << sys.LastError() << sys.Diagnostics();
  const fs::path box = sys.PersonalRoot() / "Box";
  fs::create_directories(box);
  WriteAll(box / "synced.txt", "in sync\n");
  ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Box/synced.txt") == std::string("in sync\n"); }))
      << sys.Diagnostics();

  qbx::drivetest::Fault full;
  full.route = "checkUploadRequest";
  full.status = 507;
  full.errorForm = "description";
  full.errorCode = "EXCEED_CAPACITY";
  full.errorText = "the drive is full";
  ASSERT_TRUE(sys.Drive().SetFault(full));
  WriteAll(box / "refused.txt", "refused for a full drive\n");
  const auto boxRowFailed = [] {
    const auto booked = System::ReadBooked();
    if (!booked) return false;
    for (const auto& row : booked->rows)
      if (row.path == "/. personal_root/box") return row.state == 1;
    return false;
  };
  ASSERT_TRUE(sys.WaitFor(boxRowFailed)) << sys.Diagnostics();
  // The drive takes uploads again before the delete (a refusal for a full
  // drive is not tried again by itself: an upload of the kept folder's
  // files refused while the fault still stood would stay refused).
  ASSERT_TRUE(sys.Drive().ClearFaults());

  ASSERT_TRUE(sys.DeleteAsOtherClient("/Box"));
  ASSERT_TRUE(sys.WaitForLog("CRITICAL CASE: Attempt to delete the file in PC side. The Action is ignored for safety "
                             "\\. Personal_Root\\Box"))
      << sys.Diagnostics();
  WriteAll(box / "written after.txt", "written after the delete\n");

  EXPECT_TRUE(sys.WaitFor([&] {
    return sys.ServerContent("/Box/written after.txt") == std::string("written after the delete\n") &&
           sys.ServerContent("/Box/refused.txt") == std::string("refused for a full drive\n");
  })) << "the user's files in the kept folder never reached the server\n"
      << sys.Diagnostics();
  EXPECT_EQ(ReadAll(box / "refused.txt"), "refused for a full drive\n");
  EXPECT_EQ(ReadAll(box / "written after.txt"), "written after the delete\n");
  EXPECT_TRUE(sys.WaitFor([&] { return !fs::exists(box / "synced.txt"); })) << sys.Diagnostics();
  EXPECT_FALSE(sys.ServerContent("/Box/synced.txt"));
  std::vector<std::pair<std::string, std::string>> bin;
  ASSERT_TRUE(sys.ServerBin(&bin));
  bool inBin = false;
  for (const auto& [path, bytes] : bin) inBin = inBin || (path == "/Box/synced.txt" && bytes == "in sync\n");
  EXPECT_TRUE(inBin) << "the file the other client deleted is not in the server's bin";
  // Both sides agree, and the rows say so.
  EXPECT_TRUE(sys.WaitFor([&] {
    const auto booked = System::ReadBooked();
    if (!booked) return false;
    for (const auto& row : booked->rows)
      if (row.path.rfind("/. personal_root/box", 0) == 0 && row.state != 0) return false;
    return true;
  })) << sys.Diagnostics();
}

}  // namespace
