// The self-change registry: files the engine left (then edited or held by
// another program), letter case, the folder window on the test tick clock,
// records of the wrong shape, the migration's record copies.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "SelfChangeRegistry.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "plat/utf.h"
#include "syncctrl_support.h"

namespace fs = std::filesystem;
using namespace synctest;

namespace {

// The record the engine makes after writing a file.
std::unique_ptr<stSELF_CHANGE_ITEM> FileItem(const std::u16string& path) { return EngineFileRecord(path); }

std::unique_ptr<stSELF_CHANGE_ITEM> FolderItem(const std::u16string& path) {
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  std::copy(path.begin(), path.end(), item->path);
  return item;
}

TEST(SelfChange, DownloadedFileUntilAnotherProgramEditsIt) {
  const std::u16string path = u"C:\\Sync\\Down\\Report.docx";
  Put(path, "12345");
  CSelfChangeRegistry::Record(FileItem(path));
  std::u16string text;
  ASSERT_TRUE(CSelfChangeRegistry::GetRecord(u"c:\\sync\\down\\REPORT.DOCX", text));
  EXPECT_EQ(text.substr(0, 2), u"5|");
  EXPECT_EQ(text.substr(text.rfind(u'|') + 1), path);
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(path, 0));
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(u"C:\\SYNC\\down\\report.DOCX", 1234));
  // Another program edits it: same size, new time ...
  ASSERT_EQ(RunFileTool({u"write", path, u"abcde"}), 0u);
  EXPECT_EQ(Slurp(path), "abcde");
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(path, 0));
  // ... or another size.
  CSelfChangeRegistry::Record(FileItem(path));
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(path, 0));
  ASSERT_EQ(RunFileTool({u"write", path, u"longer text"}), 0u);
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(path, 0));
  // Gone, or never recorded: not the engine's.
  CSelfChangeRegistry::Record(FileItem(path));
  fs::remove(Host(path));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(path, 0));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(u"C:\\Sync\\Down\\other.docx", 0));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(u"", 0));
  CSelfChangeRegistry::Remove(u"C:\\SYNC\\DOWN\\report.docx");
  EXPECT_FALSE(CSelfChangeRegistry::GetRecord(path, text));
}

// The engine's file moved on by the user: still known as the engine's by the
// record of the name it had, until its bytes change.
TEST(SelfChange, TheEnginesFileMovedOnFromItsRecordedName) {
  const std::u16string recorded = u"C:\\Sync\\n2.txt", now = u"C:\\Sync\\sub\\i.dat";
  Put(recorded, "12345");
  CSelfChangeRegistry::Record(FileItem(recorded));
  fs::create_directories(Host(u"C:\\Sync\\sub"));
  fs::rename(Host(recorded), Host(now));
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChangeMovedTo(u"c:\\sync\\N2.TXT", now));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(recorded, 0));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChangeMovedTo(u"C:\\Sync\\other.txt", now));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChangeMovedTo(recorded, u""));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChangeMovedTo(recorded, u"C:\\Sync\\gone.txt"));
  ASSERT_EQ(RunFileTool({u"write", now, u"longer text"}), 0u);
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChangeMovedTo(recorded, now));
  // A folder's record names no file.
  CSelfChangeRegistry::Record(FolderItem(u"C:\\Sync\\sub"));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChangeMovedTo(u"C:\\Sync\\sub", now));
}

TEST(SelfChange, FileHeldWithoutReadSharingIsNotTheEngines) {
  const std::u16string path = u"C:\\Sync\\Held\\sheet.xlsx";
  Put(path, "cells");
  CSelfChangeRegistry::Record(FileItem(path));
  {
    HeldByOtherProgram holder(path, plat::fshare::kNone);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(path, 0));
  }
  {
    HeldByOtherProgram holder(path, plat::fshare::kRead | plat::fshare::kWrite);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(path, 0));
  }
}

TEST(SelfChange, FolderWindowOnTheTickClock) {
  const std::u16string folder = u"C:\\Sync\\Made";
  fs::create_directories(Host(folder));
  plat::ManualClock clock(plat::kUnixEpochFileTime, 5'000'000);
  CSelfChangeRegistry::Record(FolderItem(folder));
  const uint32_t recorded = 5'000'000;
  clock.AdvanceMs(2000);
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(folder, 0));
  clock.AdvanceMs(1);
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(folder, 0));
  struct Case {
    uint32_t tick;
    bool want;
  } cases[] = {{recorded, true},         {recorded + 2000, true}, {recorded + 2001, false},
               {recorded - 2000, true},  {recorded - 2001, false}, {1, false}};
  for (const auto& c : cases) EXPECT_EQ(CSelfChangeRegistry::IsSelfChange(u"c:\\sync\\MADE", c.tick), c.want) << c.tick;
  // Across the wrap of the 32-bit tick.
  clock.SetTicks(0xFFFFFF00ull);
  CSelfChangeRegistry::Record(FolderItem(folder));
  std::u16string text;
  ASSERT_TRUE(CSelfChangeRegistry::GetRecord(folder, text));
  EXPECT_EQ(text, u"-256");
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(folder, 0x200));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(folder, 0x800));
}

// A move's echo is known by the move's record alone: what stands at either
// path now does not matter (the engine may have removed the item since),
// the source must be the recorded one, the watcher's tick within the
// window either side, and old records are let go.
TEST(SelfChange, TheEchoOfAnOwnMoveWithinItsWindow) {
  plat::ManualClock clock(plat::kUnixEpochFileTime, 7'000'000);
  const std::u16string from = u"C:\\Sync\\g h.txt", to = u"C:\\Sync\\i.dat";
  CSelfChangeRegistry::RecordMove(from, to);
  const uint32_t recorded = 7'000'000;
  struct Case {
    std::u16string from, to;
    uint32_t tick;
    bool want;
  } cases[] = {
      {from, to, recorded, true},
      {u"c:\\sync\\G H.TXT", u"C:\\SYNC\\i.DAT", recorded + 10, true},
      {from, to, recorded - 2000, true},  // read before the engine recorded it
      {from, to, recorded + 2000, true},
      {from, to, recorded + 2001, false},  // a later rename of the same names
      {from, to, recorded - 2001, false},
      {u"C:\\Sync\\other.txt", to, recorded, false},
      {to, from, recorded, false},
      {from, u"", recorded, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CSelfChangeRegistry::IsOwnMoveEcho(c.from, c.to, c.tick), c.want) << c.tick;
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(to, recorded)) << "a move record is no record of the path";
  clock.AdvanceMs(1500);
  EXPECT_TRUE(CSelfChangeRegistry::IsOwnMoveEcho(from, to, 0));
  // A later move onto the same name replaces the record.
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\b.txt", to);
  EXPECT_FALSE(CSelfChangeRegistry::IsOwnMoveEcho(from, to, 0));
  EXPECT_TRUE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\b.txt", to, 0));
  // A chain of the engine's moves, told from its first path.
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\A", u"C:\\Sync\\B");
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\B", u"C:\\Sync\\C");
  EXPECT_TRUE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\A", u"C:\\Sync\\C", 0));
  EXPECT_TRUE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\A", u"C:\\Sync\\B", 0));
  EXPECT_FALSE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\C", u"C:\\Sync\\A", 0));
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\Y", u"C:\\Sync\\X");
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\X", u"C:\\Sync\\Y");  // and back: a loop ends the search
  EXPECT_FALSE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\Z", u"C:\\Sync\\Y", 0));
  // Records long past are let go as new ones come.
  clock.AdvanceMs(200'000);
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\x", u"C:\\Sync\\y");
  EXPECT_FALSE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\b.txt", to, recorded + 1500));
  EXPECT_TRUE(CSelfChangeRegistry::IsOwnMoveEcho(u"C:\\Sync\\x", u"C:\\Sync\\y", 0));
}

TEST(SelfChange, RecordsOfTheWrongShape) {
  // A folder record on what is now a file, a file record on what is now a folder.
  const std::u16string a = u"C:\\Sync\\Shape\\a", b = u"C:\\Sync\\Shape\\b";
  fs::create_directories(Host(a));
  CSelfChangeRegistry::Record(FolderItem(a));
  fs::remove(Host(a));
  Put(a, "now a file");
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(a, 0));
  Put(b, "file");
  CSelfChangeRegistry::Record(FileItem(b));
  fs::remove(Host(b));
  fs::create_directories(Host(b));
  EXPECT_FALSE(CSelfChangeRegistry::IsSelfChange(b, 0));
  // Null items are skipped.
  std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> items;
  items.push_back(nullptr);
  items.push_back(FolderItem(u"C:\\Sync\\Shape\\c"));
  CSelfChangeRegistry::Record(std::move(items));
  std::u16string text;
  EXPECT_TRUE(CSelfChangeRegistry::GetRecord(u"C:\\Sync\\Shape\\c", text));
}

TEST(SelfChange, MigrationCopiesAndRespellsFileRecords) {
  const std::u16string from = u"C:\\Old\\Doc.txt", to = u"C:\\New\\Doc.txt";
  Put(from, "doc");
  CSelfChangeRegistry::Record(FileItem(from));
  EXPECT_FALSE(CSelfChangeRegistry::CopyRecordToPath(from, to));
  std::u16string old_text, new_text;
  ASSERT_TRUE(CSelfChangeRegistry::GetRecord(from, old_text));
  ASSERT_TRUE(CSelfChangeRegistry::GetRecord(to, new_text));
  EXPECT_EQ(new_text, old_text.substr(0, old_text.rfind(u'|') + 1) + to);
  fs::create_directories(Host(u"C:\\New"));
  fs::rename(Host(from), Host(to));
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(to, 0));
  // The path as now spelled.
  EXPECT_FALSE(CSelfChangeRegistry::RefreshRecordPath(u"c:\\new\\doc.TXT"));
  ASSERT_TRUE(CSelfChangeRegistry::GetRecord(to, new_text));
  EXPECT_EQ(new_text.substr(new_text.rfind(u'|') + 1), u"c:\\new\\doc.TXT");
  // Nothing for folder records, missing records or an empty new path.
  fs::create_directories(Host(u"C:\\Folder"));
  CSelfChangeRegistry::Record(FolderItem(u"C:\\Folder"));
  EXPECT_FALSE(CSelfChangeRegistry::CopyRecordToPath(u"C:\\Folder", u"C:\\Folder2"));
  EXPECT_FALSE(CSelfChangeRegistry::CopyRecordToPath(from, u""));
  EXPECT_FALSE(CSelfChangeRegistry::CopyRecordToPath(u"C:\\none", u"C:\\none2"));
  EXPECT_FALSE(CSelfChangeRegistry::GetRecord(u"C:\\Folder2", new_text));
  EXPECT_FALSE(CSelfChangeRegistry::GetRecord(u"C:\\none2", new_text));
}

TEST(SelfChange, EngineStartedFlagAndNumbers) {
  EXPECT_FALSE(IsSyncEngineStarted());
  EXPECT_EQ(SetSyncEngineStarted(7), 0);
  EXPECT_TRUE(IsSyncEngineStarted());
  EXPECT_EQ(SetSyncEngineStarted(0), 1);
  EXPECT_FALSE(IsSyncEngineStarted());
  struct Case {
    const char16_t* text;
    int32_t want;
  } cases[] = {{u"  -12x", -12}, {u"+7", 7},           {u"abc", 0},         {u"", 0},
               {u"-", 0},        {u"2147483647", INT_MAX}, {u"-2147483648", INT_MIN},
               {u"99999999999", INT_MAX}, {u"\t42|3", 42}};
  for (const auto& c : cases) EXPECT_EQ(WStringToInt(c.text), c.want) << plat::Utf16To8(c.text);
}

}  // namespace
