// File and folder operations on real trees in the test's machine root:
// copies, deletes, sizes and listings (links never followed), file tests,
// folder paths, times, the Recycle Bin and UTF-16 text files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FileOps.h"
#include "LogManager.h"
#include "common_testing.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace {

fs::path Host(const std::u16string& win) { return plat::HostPathOf(win); }

void WriteFile(const std::u16string& win, const std::string& content) {
  fs::create_directories(Host(win).parent_path());
  std::ofstream(Host(win), std::ios::binary) << content;
}

std::string ReadFile(const std::u16string& win) {
  std::ifstream in(Host(win), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::u16string& win) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(Host(win), ec));
}

// Every line the module's log manager wrote so far (UTF-16 files).
std::string LogText() {
  std::string all;
  std::u16string folder = CLogManager::GetInstance().GetLogFolder();
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(Host(folder), ec)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes;
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    all += plat::Utf16To8(text);
  }
  return all;
}

// A tree: a\f1.txt (3 bytes), a\sub\f2.txt (5), a\sub\deep\f3.txt (7).
void MakeTree(const std::u16string& root) {
  WriteFile(root + u"\\f1.txt", "one");
  WriteFile(root + u"\\sub\\f2.txt", "two!!");
  WriteFile(root + u"\\sub\\deep\\f3.txt", "three!!");
}

// A folder outside the tree with content a walker must never reach.
std::u16string MakeOutsideFolder() {
  WriteFile(u"C:\\outside\\keep.txt", std::string(1000, 'k'));
  return u"C:\\outside";
}

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override { ResetLogManagerForTest(); }
};

}  // namespace

TEST_F(FileOps, DirectoryTests) {
  MakeTree(u"C:\\a");
  EXPECT_TRUE(IsDirectoryPath(u"C:\\a"));
  EXPECT_TRUE(IsDirectoryPath(u"C:\\a\\"));
  EXPECT_TRUE(IsDirectoryPath(u"C:\\"));
  EXPECT_FALSE(IsDirectoryPath(u"C:\\a\\f1.txt"));
  EXPECT_FALSE(IsDirectoryPath(u"C:\\nothing"));
  EXPECT_TRUE(IsExistingDirectory(u"C:\\a"));
  EXPECT_TRUE(IsExistingDirectory(u"C:\\A\\SUB"));
  EXPECT_FALSE(IsExistingDirectory(u"C:\\a\\"));
  EXPECT_FALSE(IsExistingDirectory(u"C:\\"));
  EXPECT_FALSE(IsExistingDirectory(u"C:\\a\\f1.txt"));
}

TEST_F(FileOps, CopyTreesFlatAndRecursive) {
  MakeTree(u"C:\\a");
  ASSERT_TRUE(CopyDirectoryContents(u"C:\\a", u"C:\\flat", false));
  EXPECT_EQ("one", ReadFile(u"C:\\flat\\f1.txt"));
  EXPECT_FALSE(Exists(u"C:\\flat\\sub"));

  ASSERT_TRUE(CopyDirectory(u"C:\\a\\", u"C:\\x\\y\\deep copy", true));
  EXPECT_EQ("three!!", ReadFile(u"C:\\x\\y\\deep copy\\sub\\deep\\f3.txt"));
  EXPECT_EQ(15, GetFolderSize(u"C:\\x\\y\\deep copy"));

  // An existing read-only target deep in the tree ends the whole copy.
  WriteFile(u"C:\\ro\\sub\\deep\\f3.txt", "old");
  ASSERT_TRUE(plat::SetFileAttributes(u"C:\\ro\\sub\\deep\\f3.txt", plat::fattr::kReadOnly));
  EXPECT_FALSE(CopyDirectoryContents(u"C:\\a", u"C:\\ro", true));
  EXPECT_EQ("old", ReadFile(u"C:\\ro\\sub\\deep\\f3.txt"));
  EXPECT_NE(std::string::npos,
            LogText().find("copy file C:\\a\\sub\\deep\\f3.txt toC:\\ro\\sub\\deep\\f3.txtfails, error code:5"));

  EXPECT_FALSE(CopyDirectoryContents(u"C:\\missing", u"C:\\dest2", true));
  EXPECT_NE(std::string::npos, LogText().find("Copy Directory fails, find first file:C:\\missing  fails, error code:"));
  EXPECT_FALSE(CopyDirectoryContents(u"C:\\a", u"C:\\no\\such\\parent", true));
  EXPECT_NE(std::string::npos,
            LogText().find("Copy Directory fails, dest path:C:\\no\\such\\parent create fails, error code:3"));
}

TEST_F(FileOps, DeleteTreeStopsAndReports) {
  MakeTree(u"C:\\a");
  // Without the recursive flag the files go, the sub-folder stays, and the
  // folder cannot be removed.
  EXPECT_FALSE(DeleteDirectoryTree(u"C:\\a", false));
  EXPECT_FALSE(Exists(u"C:\\a\\f1.txt"));
  EXPECT_TRUE(Exists(u"C:\\a\\sub\\f2.txt"));
  EXPECT_NE(std::string::npos, LogText().find("RemoveDirectory C:\\a failed, error code:145"));

  EXPECT_FALSE(DeleteDirectoryTree(u"C:\\gone", true));
  EXPECT_NE(std::string::npos, LogText().find("Delete Directory fails, C:\\gone  no exist"));

  // A read-only file stops the delete with 5; ForceDeletePath removes it all.
  MakeTree(u"C:\\b");
  WriteFile(u"C:\\b\\sub\\deep\\z.txt", "z");
  ASSERT_TRUE(plat::SetFileAttributes(u"C:\\b\\sub\\deep\\f3.txt", plat::fattr::kReadOnly));
  EXPECT_FALSE(DeleteDirectoryTree(u"C:\\b", true));
  EXPECT_NE(std::string::npos, LogText().find("delete file C:\\b\\sub\\deep\\f3.txt failed, error code:5"));
  EXPECT_TRUE(Exists(u"C:\\b\\sub\\deep\\f3.txt"));
  EXPECT_TRUE(ForceDeletePath(u"C:\\b"));
  EXPECT_FALSE(Exists(u"C:\\b"));

  EXPECT_FALSE(ForceDeletePath(u"C:\\never"));
  EXPECT_NE(std::string::npos, LogText().find("GetFileAttributesFailed C:\\never failed, error code:2"));
  WriteFile(u"C:\\single.txt", "x");
  plat::SetFileAttributes(u"C:\\single.txt", plat::fattr::kReadOnly | plat::fattr::kHidden);
  EXPECT_TRUE(ForceDeletePath(u"C:\\single.txt"));
  EXPECT_FALSE(Exists(u"C:\\single.txt"));
}

TEST_F(FileOps, WalkersNeverFollowLinks) {
  std::u16string outside = MakeOutsideFolder();
  MakeTree(u"C:\\t");
  fs::create_directory_symlink(Host(outside), Host(u"C:\\t\\sub\\dirlink"));
  fs::create_symlink(Host(outside + u"\\keep.txt"), Host(u"C:\\t\\filelink.txt"));
  fs::create_symlink("no-such-target", Host(u"C:\\t\\dangling"));

  // Sizes and counts see the links as entries, not what they point at.
  int64_t ownSize = GetFolderSize(u"C:\\t");
  EXPECT_LT(ownSize, 1000);
  EXPECT_GE(ownSize, 15);

  // A copy recreates the links instead of copying what they point at.
  ASSERT_TRUE(CopyDirectory(u"C:\\t", u"C:\\copy", true));
  EXPECT_TRUE(fs::is_symlink(Host(u"C:\\copy\\sub\\dirlink")));
  EXPECT_TRUE(fs::is_symlink(Host(u"C:\\copy\\filelink.txt")));
  EXPECT_TRUE(fs::is_symlink(Host(u"C:\\copy\\dangling")));
  EXPECT_EQ(fs::read_symlink(Host(u"C:\\t\\sub\\dirlink")), fs::read_symlink(Host(u"C:\\copy\\sub\\dirlink")));

  std::vector<plat::FindData> list;
  ASSERT_EQ(0u, ListDirectory(u"C:\\t", list));
  EXPECT_EQ(4u, list.size());  // f1.txt, sub, filelink.txt, dangling

  // Deleting the trees removes the links and leaves their targets alone.
  EXPECT_TRUE(DeleteDirectoryTree(u"C:\\t", true));
  EXPECT_FALSE(Exists(u"C:\\t"));
  EXPECT_TRUE(ForceDeletePath(u"C:\\copy"));
  EXPECT_FALSE(Exists(u"C:\\copy"));
  EXPECT_EQ(std::string(1000, 'k'), ReadFile(outside + u"\\keep.txt"));
}

TEST_F(FileOps, FolderPaths) {
  EXPECT_FALSE(CreatePathTree(u""));
  EXPECT_FALSE(CreatePathTree(nullptr));
  EXPECT_TRUE(CreatePathTree(u"C:\\p\\q\\r"));
  EXPECT_TRUE(IsExistingDirectory(u"C:\\p\\q\\r"));
  EXPECT_EQ(1, CreateDirectoryTree(u""));
  EXPECT_EQ(1, CreateDirectoryTree(u"C:\\p\\q\\r\\s\\"));
  EXPECT_TRUE(IsExistingDirectory(u"C:\\p\\q\\r\\s"));
  EXPECT_EQ(0, CreateDirectoryTree(u"Q:\\on\\no\\drive"));
  EXPECT_TRUE(CreatePathTree(u"Q:\\on\\no\\drive"));  // only an empty path fails
}

TEST_F(FileOps, FileTests) {
  WriteFile(u"C:\\d\\file.txt", "12345");
  EXPECT_EQ(1, FileExists(u"C:\\d\\file.txt"));
  EXPECT_EQ(0, FileExists(u"C:\\d\\missing.txt"));
  EXPECT_EQ(0, FileExists(u"C:\\no folder\\missing.txt"));  // 3 means missing too
  EXPECT_EQ(5, GetFileSize64(u"C:\\d\\file.txt"));
  EXPECT_EQ(-1, GetFileSize64(u"C:\\d\\missing.txt"));

  EXPECT_FALSE(IsFileInUse(u"C:\\d\\file.txt"));
  EXPECT_FALSE(IsFileInUse(u"C:\\d\\missing.txt"));
  EXPECT_FALSE(IsFileInUse(u"C:\\no folder\\missing.txt"));
  {
    plat::File reader = plat::File::Open(u"C:\\d\\file.txt", plat::faccess::kGenericRead, plat::fshare::kAll,
                                         plat::fdisp::kOpenExisting);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(IsFileInUse(u"C:\\d\\file.txt"));  // any other opener blocks an exclusive open
    EXPECT_EQ(1, FileExists(u"C:\\d\\file.txt"));
  }
  ASSERT_TRUE(plat::SetFileAttributes(u"C:\\d\\file.txt", plat::fattr::kReadOnly));
  EXPECT_TRUE(IsFileInUse(u"C:\\d\\file.txt"));

  EXPECT_TRUE(HasFileAccess(u"C:\\d\\file.txt", kGenericRead));
  EXPECT_FALSE(HasFileAccess(u"C:\\d\\file.txt", kGenericRead | kGenericWrite));
  EXPECT_TRUE(HasFileAccess(u"C:\\d", kGenericRead | kGenericWrite));
  EXPECT_FALSE(HasFileAccess(u"C:\\d\\missing.txt", kGenericRead));
}

TEST_F(FileOps, VolumeFacts) {
  EXPECT_GT(GetDiskFreeBytes(u"C:\\anything"), 0u);
  EXPECT_EQ(0u, GetDiskFreeBytes(u""));
  EXPECT_EQ(0u, GetDiskFreeBytes(u"Q:\\x"));
  EXPECT_FALSE(IsNtfsVolume(u"C:"));
  EXPECT_FALSE(IsNtfsVolume(u"Q:\\x"));
  plat::VolumeInformation info;
  ASSERT_TRUE(plat::GetVolumeInformation(u"C:\\", &info));
  EXPECT_EQ(info.file_system == u"NTFS", IsNtfsVolume(u"C:\\Users"));
}

TEST_F(FileOps, ListingsAndSizes) {
  MakeTree(u"C:\\s");
  std::vector<plat::FindData> list(1);  // not cleared
  EXPECT_EQ(0u, ListDirectory(u"C:\\s", list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(plat::err::kFileNotFound == ListDirectory(u"C:\\s\\none", list) ||
                plat::err::kPathNotFound == ListDirectory(u"C:\\s\\none", list),
            true);

  EXPECT_EQ(15, GetFolderSize(u"C:\\s"));
  EXPECT_EQ(0, GetFolderSize(u"C:\\none"));
  EXPECT_EQ(30, GetFoldersSize({u"C:\\s", u"C:\\s", u"C:\\none"}));
  std::atomic<bool> cancel{false};
  EXPECT_EQ(15, GetFolderSizeCancellable(u"C:\\s", &cancel));
  cancel = true;
  EXPECT_EQ(0, GetFolderSizeCancellable(u"C:\\s", &cancel));

  // Sizes beyond 32 bits add the high half (a sparse 5 GiB file).
  fs::path big = Host(u"C:\\s\\sub") / "big.bin";
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, 5368709120ull);
  EXPECT_EQ(5368709120ll + 15, GetFolderSize(u"C:\\s"));
}

TEST_F(FileOps, IsoTextOfLocalFileTimes) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {{"UTC-1", "2024-03-01T18:20:30+09:00"}, {"UTC-9", "2024-03-01T10:20:30+09:00"},
               {"UTC0", "2024-03-01T19:20:30+09:00"}};
  plat::SystemTime local{2024, 3, 0, 1, 10, 20, 30, 0};
  plat::FileTime ft = 0;
  ASSERT_TRUE(plat::SystemTimeToFileTime(local, &ft));
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(c.expected, FileTimeToIsoText(ft)) << c.tz;
  }
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ("1970-01-01T09:00:00+09:00", FileTimeToIsoText(plat::FileTime{1000}));
  EXPECT_EQ("", FileTimeToIsoText(plat::FileTime{0x8000000000000000ull}));
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(FileOps, RestoreFromRecycleBin) {
  WriteFile(u"C:\\r\\doc.txt", "first");
  plat::FileTime written = 0;
  ASSERT_TRUE(plat::GetFileTimes(u"C:\\r\\doc.txt", nullptr, nullptr, &written));
  plat::FileTime localWritten = 0;
  ASSERT_TRUE(plat::FileTimeToLocalFileTime(written, &localWritten));
  ASSERT_TRUE(plat::RecycleItem(u"C:\\r\\doc.txt"));
  ASSERT_FALSE(Exists(u"C:\\r\\doc.txt"));

  EXPECT_FALSE(RestoreFromRecycleBin(u"", localWritten, 5, false));
  EXPECT_FALSE(RestoreFromRecycleBin(u"C:\\r\\doc.txt", localWritten, 6, false));  // size differs
  EXPECT_FALSE(RestoreFromRecycleBin(u"C:\\r\\doc.txt", localWritten + 20'000'000, 5, false));  // 2 s later
  plat::FileTime sameSecond = localWritten - localWritten % plat::kFileTimePerSecond;
  EXPECT_TRUE(RestoreFromRecycleBin(u"C:\\R\\DOC.TXT", sameSecond, 5, false));
  EXPECT_EQ("first", ReadFile(u"C:\\r\\doc.txt"));

  // A folder matches by its path alone.
  WriteFile(u"C:\\r\\folder\\in.txt", "in");
  ASSERT_TRUE(plat::RecycleItem(u"C:\\r\\folder"));
  EXPECT_TRUE(RestoreFromRecycleBin(u"C:\\r\\folder", 0, 12345, true));
  EXPECT_EQ("in", ReadFile(u"C:\\r\\folder\\in.txt"));
  UpdateRecycleBinIcon();
}

TEST_F(FileOps, EnsureUnicodeTextFile) {
  struct Case {
    const char* name;
    std::string before;  // "\x01" marks a missing file
    std::string after;
  } cases[] = {
      {"missing", "\x01", std::string("\xFF\xFE", 2)},
      {"empty", "", std::string("\xFF\xFE", 2)},
      {"marked", std::string("\xFF\xFE[\0a\0]\0", 8), std::string("\xFF\xFE[\0a\0]\0", 8)},
      {"utf8", "[.ShellClassInfo]\r\n", std::string("\xFF\xFE[\0.\0S\0h\0e\0l\0l\0C\0l\0a\0s\0s\0I\0n\0f\0o\0]\0\r\0\n\0", 40)},
      {"utf8 bom", "\xEF\xBB\xBFK=\xED\x95\x9C", std::string("\xFF\xFEK\0=\0\x5C\xD5", 8)},
      {"one byte", "A", std::string("\xFF\xFE\x41\0", 4)},
  };
  for (const auto& c : cases) {
    std::u16string path = u"C:\\ini\\" + plat::Utf8To16(c.name) + u".ini";
    if (c.before != "\x01") WriteFile(path, c.before);
    else fs::create_directories(Host(u"C:\\ini"));
    if (c.before == "[.ShellClassInfo]\r\n")
      plat::SetFileAttributes(path, plat::fattr::kReadOnly | plat::fattr::kHidden | plat::fattr::kSystem);
    EnsureUnicodeTextFile(path);
    EXPECT_EQ(c.after, ReadFile(path)) << c.name;
    EXPECT_EQ(0u, plat::GetFileAttributes(path) & (plat::fattr::kReadOnly | plat::fattr::kHidden | plat::fattr::kSystem))
        << c.name;
  }
}
