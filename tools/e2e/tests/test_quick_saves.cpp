// Saves in quick succession, every process real: a user (an editor's
// autosave, say) saves a file again a seeded few milliseconds before the
// engine books the save before, or some tens after. The last save must
// reach the server, and the file must end booked in sync with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

// The bytes of one save of `size` bytes, told apart by `tag` and the seed.
std::string SaveBytes(const std::string& tag, size_t size, std::mt19937_64& rng) {
  std::string text = tag + " " + std::to_string(rng() % 1000000) + "\n";
  while (text.size() < size) text += static_cast<char>('a' + rng() % 26);
  text.resize(size);
  return text;
}

// The engine's row of the file says it is in sync with `size` bytes.
bool BookedInSync(const std::string& rowPath, size_t size) {
  const std::optional<qbx::e2e::Booked> booked = System::ReadBooked();
  if (!booked) return false;
  for (const qbx::e2e::BookedRow& row : booked->rows)
    if (row.path == rowPath) return !row.folder && row.state == 0 && row.size == static_cast<int64_t>(size);
  return false;
}

// Another program writes its temporary files in the folder (names the
// engine never uploads): `writes` one-byte writes taking turns between two
// files, faster than the watch reads them, so that it has that many changes
// to read before the next one.
void WriteTemporaryFiles(const fs::path& folder, int writes) {
  int fds[2];
  for (int i = 0; i < 2; ++i)
    fds[i] = ::open((folder / (i ? "editor-b.tmp" : "editor-a.tmp")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int i = 0; i < writes; ++i) {
    if (fds[i % 2] >= 0) {
      EXPECT_EQ(::pwrite(fds[i % 2], "x", 1, i / 2), 1);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// A file the engine brought down (the layer's own writes made it), saved
// in place again and again. Each round the engine's upload of a save is held at the
// server; the user saves once more a seeded moment before or after the
// engine gets its answer and books it (a few milliseconds before, up to
// some tens after), while another program writes other files of the
// folder. Every last save must reach the server: none may be taken for the
// engine's own change.
TEST(QuickSavesTest, ASaveAsTheEngineBooksTheOneBeforeReachesTheServer) {
  const char* seedText = std::getenv("QBX_QUICK_SAVES_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 7;
  std::cout << "seed " << seed << " (QBX_QUICK_SAVES_SEED)\n";
  std::mt19937_64 rng(seed);
  System sys;
  ASSERT_TRUE(sys.Start()) << sys.LastError();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  const fs::path file = sys.PersonalRoot() / "readme.txt";
  const std::string rowPath = "/. personal_root/readme.txt";
  ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(file) == "A small tree for the demo.\n"; })) << sys.Diagnostics();
  ASSERT_TRUE(System::WaitFor([&] { return BookedInSync(rowPath, 27); }, std::chrono::seconds(60)))
      << sys.Diagnostics();

  size_t size = 64;
  const auto deadline = Clock::now() + std::chrono::minutes(4);
  for (int round = 0; round < 10 && Clock::now() < deadline; ++round) {
    // The next save against the answer: up to 4 ms before it, or up to 30 ms after.
    const int offsetUs = rng() % 2 ? -static_cast<int>(rng() % 4000) : static_cast<int>(rng() % 30000);
    const int writes = 1000 + static_cast<int>(rng() % 2000);
    if (rng() % 4 == 0) size = 32 + rng() % 2000;
    SCOPED_TRACE("round " + std::to_string(round) + ": saves of " + std::to_string(size) + " bytes, the next " +
                 std::to_string(offsetUs) + " us after the answer to the one before, " + std::to_string(writes) +
                 " writes of other files");
    ASSERT_TRUE(sys.Drive().AddGate({"", "", "UploadRequest", 1}));
    const std::string held = SaveBytes("round " + std::to_string(round) + " held", size, rng);
    WriteAll(file, held);
    ASSERT_TRUE(sys.Drive().WaitHeld(1, 60000)) << sys.Diagnostics();
    const std::string next = SaveBytes("round " + std::to_string(round) + " next", size, rng);
    if (offsetUs < 0) {
      WriteTemporaryFiles(sys.PersonalRoot(), writes);
      WriteAll(file, next);
      std::this_thread::sleep_for(std::chrono::microseconds(-offsetUs));
      ASSERT_TRUE(sys.Drive().OpenGates());
    } else {
      ASSERT_TRUE(sys.Drive().OpenGates());
      std::this_thread::sleep_for(std::chrono::microseconds(offsetUs));
      WriteTemporaryFiles(sys.PersonalRoot(), writes);
      WriteAll(file, next);
    }
    ASSERT_TRUE(System::WaitFor([&] { return sys.ServerContent("/readme.txt") == next; }, std::chrono::seconds(30)))
        << "the next save never reached the server (it holds "
        << (sys.ServerContent("/readme.txt") == held ? "the held one" : "another") << ")\n"
        << sys.Diagnostics();
    ASSERT_TRUE(System::WaitFor([&] { return BookedInSync(rowPath, next.size()); }, std::chrono::seconds(30)))
        << sys.Diagnostics();
    EXPECT_EQ(ReadAll(file), next);
  }
  // The temporary files stayed here.
  EXPECT_FALSE(sys.KeyOf("/editor-a.tmp"));
}

}  // namespace
