// CTransFileList: the batch's trace lines, case-insensitive lookups, the
// notice snapshot and the upload-under-folder test.
#include <gtest/gtest.h>


#include "MergeBase.h"
#include "TransFileList.h"
#include "log_test_support.h"
#include "testing/text_match.h"

using namespace logtest;

namespace {

// Each test gets its own list and collector, because the framework builds a fresh fixture object
// per test. Tests act on the list, then check its counts and entries, the warnings caught by the
// collector, and the trace file.
class TransFileListTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // Written before a test touches the list, so that the setting is in place when the first
    // AddPath runs.
    WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"uploadlog", 1, 1, false,
                       plat::reg::kAllAccess);
    // Made after the base set-up and released before the base tear-down, so its life lies inside
    // the base's.
    rec = std::make_unique<RecordingCollector>();
  }
  void TearDown() override {
    rec.reset();
    LogTest::TearDown();
  }
  // The upload trace's lines without their time and thread prefix.
  std::vector<std::string> Trace() {
    // The whole file is read on every call, so the result grows through a test and the indexes
    // count from the test's first line.
    std::u16string path =
        plat::KnownFolderPath(plat::KnownFolder::kLocalAppData) + u"\\Harnwick\\Quenbox\\Temp\\Upload.txt";
    std::vector<std::string> out;
    for (auto& line : SplitLines(ReadBytes(plat::HostPathOf(path)))) {
      // Only the first ')' ends the prefix, so a later one in the text stays. A line without any
      // is kept whole.
      size_t at = line.find(')');
      out.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return out;
  }
  std::unique_ptr<RecordingCollector> rec;
  CTransFileList list;
};

// Compared by equality, so the spelling has to match the written trace letter for letter.
const char kUpBegin[] = "<=====================Begain to upload files";
const char kDownBegin[] = "<=====================Begain to download files";
// A very short batch may show no measurable time, so the speed may also print as inf or nan.
constexpr const char* kUpEnd =
    R"(=======================>End to upload files,cost times \d+\.\d\d s,speed (\d+\.\d\d|inf|-?nan)kb/s)";
constexpr const char* kDownEnd =
    R"(=======================>End to download files,cost times \d+\.\d\d s,speed (\d+\.\d\d|inf|-?nan)kb/s)";

TEST_F(TransFileListTest, BatchLinesIgnoreTheDirectionOfTheAddedEntry) {
  list.AddPath(u"\\. Personal_Root\\a.txt", 10, 1);
  list.AddPath(u"\\. Personal_Root\\b.txt", 20, 1);
  auto t = Trace();
  // The first upload writes both begin lines; the second the download line
  // again, as no download is listed yet.
  ASSERT_EQ(t, (std::vector<std::string>{kUpBegin, kDownBegin, kDownBegin}));
  EXPECT_EQ(list.UploadCount(), 2);
  EXPECT_EQ(list.DownloadCount(), 0);

  // One upload is still listed, so no upload end line is due, and the trace grows from 3 lines to
  // 4. The other letter case must still find the entry.
  list.Remove(u"\\. PERSONAL_ROOT\\A.TXT");
  t = Trace();
  ASSERT_EQ(t.size(), 4u) << "the download count is 0: its end line on every removal";
  EXPECT_TRUE(plat::testing::FullMatch(t[3], kDownEnd)) << t[3];
  // Now both counts are 0, so this removal adds two lines, the upload one first: 4 + 2 = 6.
  list.Remove(u"\\. Personal_Root\\b.txt");
  t = Trace();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_TRUE(plat::testing::FullMatch(t[4], kUpEnd)) << t[4];
  EXPECT_TRUE(plat::testing::FullMatch(t[5], kDownEnd)) << t[5];
  EXPECT_EQ(list.GetCount(), 0u);
}

TEST_F(TransFileListTest, RemovingAnUnknownPathWarnsAndStillEnds) {
  // The mirror of the test above: with no upload listed, this single download writes both begin
  // lines, which are t[0] and t[1].
  list.AddPath(u"\\. Personal_Root\\a.txt", 10, 2);  // a download
  list.Remove(u"\\. Personal_Root\\missing.txt");
  EXPECT_TRUE(rec->Has("Can not find data in transfile list when end(\\. Personal_Root\\missing.txt)"));
  auto t = Trace();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(plat::testing::FullMatch(t[2], kUpEnd)) << "the upload count is 0";
  // The failed removal leaves the download listed, so only the next one can end the download
  // batch, and it brings the trace to 5 lines.
  EXPECT_EQ(list.GetCount(), 1u);
  list.Remove(u"\\. Personal_Root\\a.txt");
  t = Trace();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_TRUE(plat::testing::FullMatch(t[3], kUpEnd));
  EXPECT_TRUE(plat::testing::FullMatch(t[4], kDownEnd));
}

TEST_F(TransFileListTest, LookupsIgnoreLetterCase) {
  list.AddPath(u"\\. Personal_Root\\Docs\\Report.txt", 5, 1);
  EXPECT_TRUE(list.Contains(u"\\. personal_root\\docs\\REPORT.TXT"));
  // One letter short of the listed path: a lookup needs the full path, not a leading part of it.
  EXPECT_FALSE(list.Contains(u"\\. Personal_Root\\Docs\\Report.tx"));
  list.MarkStarted(u"\\. PERSONAL_ROOT\\DOCS\\report.txt");
  auto e = list.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].started, 1);
  list.MarkStarted(u"\\nothing");  // no match: nothing happens
  list.Remove(u"\\. personal_root\\docs\\report.TXT");
  EXPECT_FALSE(list.Contains(u"\\. Personal_Root\\Docs\\Report.txt"));
  // Neither the removal in another case nor the unmatched MarkStarted may leave this warning.
  EXPECT_FALSE(rec->Has("Can not find data"));
}

// A newer upload of a file is listed beside an older one still running: the
// start, the end and the count by path take the entries of a path (in any
// case) in the order they were added, among the other paths' entries.
TEST_F(TransFileListTest, EntriesOfOnePathGoInTheirOrder) {
  // The sizes 1 to 4 serve as marks, telling the entries apart later although three of them share
  // a path.
  list.AddPath(u"\\. Personal_Root\\a.txt", 1, 1);
  list.AddPath(u"\\. Personal_Root\\b.txt", 2, 1);
  list.AddPath(u"\\. Personal_Root\\A.TXT", 3, 1);
  list.AddPath(u"\\. Personal_Root\\a.txt", 4, 0);  // a download of it
  // Sizes 1 and 3 count. Size 2 has another path and size 4 is a download.
  EXPECT_EQ(list.UploadsOf(u"\\. personal_root\\a.txt"), 2);
  list.MarkStarted(u"\\. Personal_Root\\a.TXT");
  auto e = list.Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].started, 1) << "the first entry of the path starts";
  EXPECT_EQ(e[2].started, 0);
  // Takes out size 1, the oldest of the path, leaving 2, 3, 4. The next MarkStarted then falls on
  // size 3, at index 1.
  list.Remove(u"\\. Personal_Root\\a.txt");
  list.MarkStarted(u"\\. Personal_Root\\a.txt");
  e = list.Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].size, 2);
  EXPECT_EQ(e[1].size, 3);
  EXPECT_EQ(e[1].started, 1) << "the second one is the first now";
  EXPECT_EQ(e[2].started, 0);
  EXPECT_EQ(list.UploadsOf(u"\\. Personal_Root\\a.txt"), 1);
  // These two removals take size 3 and then size 4, so the path is gone while b.txt stays.
  list.Remove(u"\\. Personal_Root\\a.txt");
  list.Remove(u"\\. Personal_Root\\a.txt");
  EXPECT_EQ(list.UploadsOf(u"\\. Personal_Root\\a.txt"), 0);
  EXPECT_FALSE(list.Contains(u"\\. Personal_Root\\a.txt"));
  EXPECT_TRUE(list.Contains(u"\\. Personal_Root\\B.txt"));
  EXPECT_EQ(list.DownloadCount(), 0) << "the download went last";
  EXPECT_FALSE(rec->Has("Can not find data"));
}

TEST_F(TransFileListTest, NoticesAreTheFourNewestStarted) {
  // The size equals the number in the name, so a notice can be checked by either.
  for (int i = 0; i < 7; ++i) list.AddPath(u"\\. Personal_Root\\d\\f" + plat::Utf8To16(std::to_string(i)), i, 1);
  for (int i = 0; i < 6; ++i) list.MarkStarted(u"\\. Personal_Root\\d\\f" + plat::Utf8To16(std::to_string(i)));
  std::vector<stTRANS_FILE_NOTICE> out;
  list.GetNotices(out);
  ASSERT_EQ(out.size(), 4u) << "f6 never started";
  // Newest first, so the four are f5, f4, f3, f2, while f1 and f0 are left out. The name comes
  // without its folder.
  EXPECT_EQ(std::u16string(out[0].fileName), u"f5");
  EXPECT_EQ(out[0].size, 5);
  EXPECT_EQ(std::u16string(out[3].fileName), u"f2");
  // Appended to what the caller holds, up to 4 in all; long names cut.
  CTransFileList other;
  other.AddPath(u"/x/" + std::u16string(2000, u'n'), 1, 1);
  other.MarkStarted(u"/x/" + std::u16string(2000, u'n'));
  // Three notices are kept, which leaves room for exactly one more, at index 3.
  out.resize(3);
  other.GetNotices(out);
  ASSERT_EQ(out.size(), 4u);
  // The 2000 letters are cut to 1023, and the leading "/x/" is gone, so a forward slash also
  // separates folders.
  EXPECT_EQ(std::u16string(out[3].fileName), std::u16string(1023, u'n'));
}

TEST_F(TransFileListTest, ParallelFinishLineFromFiftyMegabytes) {
  // 60 << 20 is 62914560 bytes and 40 << 20 is 41943040, one on each side of fifty megabytes
  // (52428800).
  list.AddPath(u"\\. Personal_Root\\big.bin", 60 << 20, 1);
  list.AddPath(u"\\. Personal_Root\\mid.bin", 40 << 20, 1);
  list.MarkStarted(u"\\. Personal_Root\\big.bin");
  list.MarkStarted(u"\\. Personal_Root\\mid.bin");
  // The smaller file leaves first, while the big one is still running, so both removals happen to
  // entries that were started.
  list.Remove(u"\\. Personal_Root\\mid.bin");
  list.Remove(u"\\. Personal_Root\\big.bin");
  int finish = 0;
  for (auto& l : Trace())
    if (l.find("parallel finish") != std::string::npos) {
      ++finish;
      // The pattern names big.bin, so together with the count of 1 it proves that mid.bin wrote no
      // such line.
      EXPECT_TRUE(plat::testing::FullMatch(l, R"(-->big\.bin parallel finish,cost time \d+\.\d\d s,speed .*kb/s)"))
          << l;
    }
  EXPECT_EQ(finish, 1);
}

TEST_F(TransFileListTest, AddItemTakesTheSizeOfItsDirection) {
  CMergeRootDir root(u"C:\\Sync");
  CMergeDir& folder = *root.AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"");
  CMergeFile& up = *folder.AddSubFile(u"up.txt", 0, 0, CMergeBase::kSourceLocal, u"", 0);
  CMergeFile& down = *folder.AddSubFile(u"down.txt", 0, 0, CMergeBase::kSourceLocal, u"", 0);
  // Each file gets 99 as the size of the side that must not be used: an upload takes the local
  // size, 11, and a download the server size, 22.
  up.SetSchedule(SCHEDULE_UPLOAD);
  up.SetSize(CMergeBase::kSourceLocal, 11);
  up.SetSize(CMergeBase::kSourceServer, 99);
  down.SetSchedule(SCHEDULE_DOWNLOAD);
  down.SetSize(CMergeBase::kSourceLocal, 99);
  down.SetSize(CMergeBase::kSourceServer, 22);
  list.AddItem(up);
  list.AddItem(down);
  auto e = list.Entries();
  ASSERT_EQ(e.size(), 2u);
  // The path starts below the root folder, so C:\Sync is not part of it.
  EXPECT_EQ(e[0].path, u"\\. Personal_Root\\up.txt");
  EXPECT_EQ(e[0].size, 11);
  // Entries gives 0 for an upload and 1 for a download here, whereas AddPath's last argument is 1
  // for an upload, with 0 and 2 used for downloads.
  EXPECT_EQ(e[0].direction, 0);
  EXPECT_EQ(e[1].size, 22);
  EXPECT_EQ(e[1].direction, 1);
  EXPECT_EQ(list.UploadCount(), 1);
  EXPECT_EQ(list.DownloadCount(), 1);
}

// Checks only return values, so it needs neither the trace nor the collector. A folder covers an
// entry when it is the entry or one of its parents, in any letter case. A path ending in
// <FileNotInFold> covers just the files directly in that folder: a.txt lies in Docs, so the marker
// of Docs matches it and the marker of Personal_Root does not.
TEST(TransFileListUnder, Table) {
  // Every row runs against these same four entries, so adding one here can change the expected
  // result of existing rows.
  CTransFileList list;
  list.AddPath(u"\\. Personal_Root\\Docs\\a.txt", 1, 1);
  list.AddPath(u"\\. Shared_folder\\Team\\b.txt", 1, 1);
  list.AddPath(u"\\. Personal_Root\\Music\\desktop.ini", 1, 1);
  list.AddPath(u"\\. Personal_Root\\Video\\c.mp4", 1, 0);  // a download
  // Paths in leaveOut take away the entries they cover, so a row is true only if some upload under
  // folder remains.
  struct Case {
    std::u16string folder;
    std::vector<std::u16string> leaveOut;
    bool expected;
    const char* why;
  } cases[] = {
      {u"\\. Personal_Root\\Docs", {}, true, "entry inside the folder"},
      {u"\\. personal_root\\DOCS\\A.TXT", {}, true, "the entry itself"},
      {u"\\. Personal_Root\\Music", {}, false, "desktop.ini never counts"},
      {u"\\. Personal_Root\\Video", {}, false, "downloads are not looked at"},
      {u"\\. Personal_Root\\Other", {}, false, "unrelated folder"},
      {u"\\. Personal_Root\\Docs\\a.txt\\deeper", {}, false, "the folder lies inside the entry"},
      {u"\\. Shared_folder", {}, true, "shared entry inside a named folder"},
      {u"", {}, true, "empty folder: the personal entry counts"},
      {u"\\. Personal_Root", {u"\\. Personal_Root\\Docs"}, false, "the list covers the entry"},
      {u"\\. Personal_Root", {u"\\. Personal_Root\\Docs\\A.TXT"}, false, "the list names the entry"},
      {u"\\. Personal_Root", {u"\\. Personal_Root\\Other"}, true, "a list path that does not cover it"},
      {u"\\. Personal_Root", {u"C:\\. Personal_Root\\Docs\\<FileNotInFold>"}, false, "marker of the entry's folder"},
      {u"\\. Personal_Root", {u"C:\\. Personal_Root\\<FileNotInFold>"}, true, "marker of another folder"},
      {u"C:\\. Personal_Root\\Docs\\<FileNotInFold>", {}, true, "marked folder equal to the entry's marker"},
      {u"C:\\. Personal_Root\\<FileNotInFold>", {}, false, "marked folder of the parent"},
  };
  for (const auto& c : cases) EXPECT_EQ(list.HasUploadUnder(c.folder, c.leaveOut), c.expected) << c.why;

  // A list without a personal entry is needed here, since in the table a.txt alone already makes
  // the empty folder true.
  CTransFileList shared;
  shared.AddPath(u"\\. Shared_folder\\Team\\b.txt", 1, 1);
  EXPECT_FALSE(shared.HasUploadUnder(u"", {})) << "empty folder: uploads in shared folders ignored";
  // If the empty path were taken as covering everything, the shared entry would be left out and
  // the result false.
  EXPECT_TRUE(shared.HasUploadUnder(u"\\. Shared_folder", {u"", u"\\x"})) << "an empty list path is passed over";
}

}  // namespace
