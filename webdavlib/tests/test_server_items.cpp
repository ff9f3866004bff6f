// Server item records and their conversions, the error tables, name clean-up
// and the local address notice (to a window of another process).
#include <gtest/gtest.h>

#include "ErrorMapping.h"
#include "FileOperations.h"
#include "JsonGetters.h"
#include "RequestConvert.h"
#include "ServerItems.h"
#include "TextConvert.h"
#include "plat/window.h"
#include "testing/window_owner_process.h"

namespace {

// Plain conversion functions are called with hand-made input and their output is compared field by
// field, without a server. Listing entries and single properties both end up as
// stSERVER_FILE_ITEM, where shares, rights, locks and virus states turn into numbers and bit
// masks; the listing form appends to a list, the property form overwrites a given record. Tables
// of cases cover error codes and name clean-up. The last test differs: the local address is state
// kept between calls, so it has to be reset and the order of the calls matters.
TEST(ServerItems, DefaultsCopyAndMove) {
  stSERVER_FILE_ITEM a;
  EXPECT_EQ(a.state, -1);
  // A new record counts as a folder until a conversion sets the field.
  EXPECT_EQ(a.isFolder, 1u);
  EXPECT_EQ((std::vector<uint32_t>{a.word28, a.word29, a.word30, a.word31, a.word32, a.word33}),
            (std::vector<uint32_t>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(a.word38, 3u);
  EXPECT_EQ(a.size + a.resourceNo + a.createTime + a.shareNo, 0u);
  EXPECT_TRUE(a.path.empty() && a.lockUser.empty());
  a.path = u"/Docs/a.txt";
  a.lockUser = u"lee";
  a.size = 5;
  stSERVER_FILE_ITEM b;
  CopyServerFileItem(b, a);
  EXPECT_EQ(b.path, a.path);
  stSERVER_FILE_ITEM c;
  MoveAssignServerFileItem(c, a);
  EXPECT_EQ(c.path, u"/Docs/a.txt");
  EXPECT_EQ(c.lockUser, u"lee");
  // The emptied source is a promise of MoveAssignServerFileItem itself; the standard leaves the
  // content of a moved-from string open.
  EXPECT_TRUE(a.path.empty() && a.lockUser.empty());
  MoveAssignServerFileItem(c, c);  // the same record: unchanged
  EXPECT_EQ(c.size, 5u);
}

TEST(ServerItems, ResourceEntriesToRecords) {
  stRESOURCE_LIST_RESULT answer;
  answer.resourceLocation = u"21";
  answer.ownerType = u"G";
  answer.folderResourceKey = u"PARENT";
  // The base for all cases. The number 900 matters for the share root case, and the blanks before
  // the path must be gone in every record.
  auto entry = [](const char16_t* type) {
    stRESOURCE_ENTRY e;
    e.resourceType = type;
    e.resourceNo = 900;
    e.resourcePath = u"  /Team/x";
    return e;
  };
  struct Case {
    const char* name;
    stRESOURCE_ENTRY e;
    uint32_t isFolder, rights;
    uint64_t shareNo;
    int32_t folderBits, fileBits;
  };
  std::vector<Case> cases;
  cases.push_back({"Folder in another case is no folder", entry(u"Folder"), 0, 7, 0, 0, 0});
  cases.push_back({"\"file \" gets no file bits", entry(u"file "), 0, 7, 0, 0, 0});
  {
    auto e = entry(u"folder");
    e.shareNo = 17;
    cases.push_back({"no permission id: share 17, full rights", e, 1, 7, 17, 0, 0});
  }
  {
    auto e = entry(u"folder");
    e.permissionId = u"55";
    // Equal to the entry's own number 900, which makes the entry the share root: it sets bit 4,
    // and shareNo becomes 900. The lower-case "r" still gives rights 1.
    e.permissionFolderNo = 900;
    e.ownership = u"r";
    cases.push_back({"permission folder is the entry: a share root", e, 1, 1, 900, 4, 0});
  }
  {
    auto e = entry(u"folder");
    e.linkShares.push_back({33, u"U"});
    // 12 is 8 for the link share plus 4 for the share root, the same 4 as in the case before. The
    // link's number 33 does not become the record's shareNo.
    e.isShareRoot = true;
    cases.push_back({"link share and share root", e, 1, 7, 0, 12, 0});
  }
  {
    auto e = entry(u"file");
    e.linkShares.push_back({34, u"N"});
    e.isLocked = true;
    // The mask adds up from 0x100000 for the link, 0x200000 for the lock and 0x20000 for the
    // detected virus.
    e.virus = u"DETECTED";
    cases.push_back({"link, lock and virus bits", e, 0, 7, 0, 0, 0x100000 | 0x200000 | 0x20000});
  }
  {
    auto e = entry(u"file");
    // Not a number, so permissionNo becomes 0, while ownership "N" gives rights 8.
    e.permissionId = u"x1";
    e.ownership = u"N";
    e.virus = u"checking";
    cases.push_back({"no rights, a permission id that is no number", e, 0, 8, 0, 0, 0x10000});
  }
  for (const auto& k : cases) answer.entries.push_back(k.e);
  std::list<stSERVER_FILE_ITEM> list(1);  // entries are appended
  ResourceItemToFileItems(answer, list);
  ASSERT_EQ(list.size(), cases.size() + 1);
  // Skips the record that was in the list before the call; from here on records and cases run in
  // the same order.
  auto it = std::next(list.begin());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const stSERVER_FILE_ITEM& r = *it++;
    EXPECT_EQ(r.isFolder, k.isFolder);
    EXPECT_EQ(r.rights, k.rights);
    EXPECT_EQ(r.shareNo, k.shareNo);
    EXPECT_EQ(r.folderShareBits, k.folderBits);
    EXPECT_EQ(r.fileStateBits, k.fileBits);
    EXPECT_EQ(r.path, u"/Team/x");
    EXPECT_EQ(r.parentKey, u"PARENT");
    EXPECT_EQ(r.resourceLocation, 21u);
    EXPECT_EQ(r.rootKind, 3u);
  }
  // Position 0 is the earlier record, so position 4 is the fourth case with permission id 55, and
  // position 7 the seventh with "x1".
  EXPECT_EQ(std::next(list.begin(), 4)->permissionNo, 55);
  EXPECT_EQ(std::next(list.begin(), 7)->permissionNo, 0);
}

TEST(ServerItems, PropertyToRecord) {
  stSERVER_RESOURCE_INFO r;
  r.resourceType = u"file";
  r.isPasswordLocked = true;
  r.isUploaded = true;
  r.copyright = u"B";
  r.isLocked = true;
  r.memberShare = std::make_shared<_MEMBER_SHARE_INFO>();
  // With both shares present the member share supplies shareNo, 8, and the link's 9 goes to
  // linkShareNo alone. The folder below has no member share, so there the link's 4 becomes
  // shareNo.
  r.memberShare->shareNo = 8;
  r.memberShare->ownership = u"W";
  r.memberShare->ownerId = u"kim";
  r.memberShare->groupFolderType = u"O";
  r.linkShare = std::make_shared<_LINK_SHARE_INFO>();
  r.linkShare->shareNo = 9;
  // The security flag overrides the link type: the record gets "S" although linkType says "U".
  r.linkShare->isSecurity = true;
  r.linkShare->linkType = u"U";
  r.folderType = u"group";
  // This is 2^32 + 3; the record keeps the low 32 bits, hence the expected count of 3.
  r.totalFolderCount = 0x100000003ll;
  stSERVER_FILE_ITEM item;
  // A leftover from earlier use, which the conversion has to clear because the property brings no
  // lock user.
  item.lockUser = u"old";
  PropertyToFileItem(item, r);
  EXPECT_EQ(item.uploadState, 2u);
  EXPECT_EQ(item.shareNo, 8u);
  EXPECT_EQ(item.rights, 7u);
  EXPECT_EQ(item.ownerId, u"kim");
  EXPECT_EQ(item.shareOwnerId, u"kim");
  EXPECT_EQ(item.linkShareNo, 9u);
  EXPECT_EQ(item.linkType, u"S");
  EXPECT_EQ(item.isFolder, 0u);
  EXPECT_EQ(item.fileStateBits, 0x80000 | 0x200000);
  EXPECT_EQ(item.childFolderCount, 3u);
  EXPECT_EQ(item.rootKind, 4u);
  EXPECT_TRUE(item.lockUser.empty());
  // A folder: bits from its link-type letter; no member share, a link share.
  stSERVER_RESOURCE_INFO f;
  f.resourceType = u"folder";
  f.shareMark = u"X";
  f.folderType = u"my";
  f.linkShare = std::make_shared<_LINK_SHARE_INFO>();
  f.linkShare->shareNo = 4;
  // Converts into the record already filled above, so values of the file such as shareNo 8 and
  // rootKind 4 must be replaced.
  PropertyToFileItem(item, f);
  EXPECT_EQ(item.folderShareBits, 12);
  EXPECT_EQ(item.shareNo, 4u);
  EXPECT_EQ(item.rights, 7u);
  EXPECT_EQ(item.rootKind, 1u);
}

// The form that moves the texts out of a resource gives the record the
// copying form gives, every field of it.
TEST(ServerItems, PropertyMovedToRecordAsCopied) {
  // Nothing to trim, blanks at both ends, empty, and only blanks: trimming is where a moved text
  // could come out differently from a copied one.
  for (const char16_t* path : {u"/a/b.txt", u" \t  /lead/with spaces  ", u"", u"   "}) {
    stSERVER_RESOURCE_INFO r;
    r.resourceType = u"file";
    r.path = path;
    // Long enough that common string implementations keep it on the heap, so a move really hands
    // over the buffer instead of copying characters.
    r.resourceKey = u"0123456789abcdef0123456789abcdef";
    r.parentKey = u"fedcba9876543210fedcba9876543210";
    r.updateUser = u"someone with a long name";
    r.copyright = u"B";
    r.virus = u"1";
    r.createTime = 0x01D0000012345678ull;
    // The three times differ only in the last digit, enough to reveal a mix-up in one of the two
    // forms.
    r.updateTime = 0x01D0000012345679ull;
    r.accessTime = 0x01D000001234567Aull;
    r.size = 12345;
    r.resourceNo = 77;
    r.isUploaded = true;
    r.isLocked = true;
    r.linkShare = std::make_shared<_LINK_SHARE_INFO>();
    r.linkShare->shareNo = 3;
    r.linkShare->linkType = u"P";
    stSERVER_FILE_ITEM copied, moved;
    PropertyToFileItem(copied, r);
    // The moving form gets a copy, so r keeps its texts. The link record is shared by both through
    // its shared_ptr.
    stSERVER_RESOURCE_INFO dropped = r;
    PropertyToFileItem(moved, std::move(dropped));
    SCOPED_TRACE(WideToUtf8(path));
    EXPECT_EQ(moved.path, copied.path);
    EXPECT_EQ(moved.resourceKey, copied.resourceKey);
    EXPECT_EQ(moved.parentKey, copied.parentKey);
    EXPECT_EQ(moved.updateUser, copied.updateUser);
    EXPECT_EQ(moved.resourceType, copied.resourceType);
    EXPECT_EQ(moved.linkType, copied.linkType);
    EXPECT_EQ(moved.fileStateBits, copied.fileStateBits);
    EXPECT_EQ(moved.createTime, copied.createTime);
    EXPECT_EQ(moved.accessTime, copied.accessTime);
    EXPECT_EQ(moved.modifyTime, copied.modifyTime);
    EXPECT_EQ(moved.size, copied.size);
    EXPECT_EQ(moved.resourceNo, copied.resourceNo);
    EXPECT_EQ(moved.uploadState, copied.uploadState);
    EXPECT_EQ(moved.isUploaded, copied.isUploaded);
    EXPECT_EQ(moved.linkShareNo, copied.linkShareNo);
    EXPECT_EQ(moved.shareNo, copied.shareNo);
    EXPECT_EQ(moved.rights, copied.rights);
    EXPECT_EQ(moved.rootKind, copied.rootKind);
  }
}

TEST(ServerItems, NumbersAndJsonReaders) {
  EXPECT_EQ(WStrToInt64Or0(u"  -42x"), -42);
  EXPECT_EQ(WStrToInt64Or0(u"abc"), 0);
  // One above the largest 64-bit value: the result is 0, not the nearest limit. The smallest value
  // on the next line still fits.
  EXPECT_EQ(WStrToInt64Or0(u"9223372036854775808"), 0);
  EXPECT_EQ(WStrToInt64Or0(u"-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(WStrToInt32Or0(u"2147483648"), 0);  // outside 32 bits: not a number
  EXPECT_EQ(WStrToInt32Or0(u"-2147483648"), INT32_MIN);
  Json::Value v;
  v["big"] = Json::UInt64(3000000000ull);
  v["real"] = 5.0;
  v["text"] = "abcdef";
  int32_t i = -1;
  // 3000000000 is above the 32-bit limit of 2147483647, so the default is given instead of a
  // wrapped number.
  JsonGetInt(v, "big", -1, i);
  EXPECT_EQ(i, -1);
  uint64_t u = 0;
  JsonGetInt64Alt(v, "big", 0, u);
  EXPECT_EQ(u, 3000000000ull);
  JsonGetInt(v, "real", 0, i);
  EXPECT_EQ(i, 5);
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  // Four units hold three characters and the terminator, so "abcdef" is cut to "abc". The buffer
  // starts full of x, so the terminator has to come from the call.
  JsonGetWStringBuf(v, "text", u"", buf, 4);
  EXPECT_EQ(std::u16string(buf), u"abc");
  FILETIME_VALUE t = 77;
  JsonGetFileTime(v, "missing", 0, t);
  EXPECT_EQ(t, 0u);
  // JsonCpp treats a lookup by name in an array as an error; the getter must not let that through
  // and gives the default 9.
  JsonGetInt(Json::Value(Json::arrayValue), "big", 9, i);
  EXPECT_EQ(i, 9);
}

TEST(ErrorMapping, TablesAndPrecedence) {
  // A socket error decides first, as -1 with HTTP 200 gives 65. Then a result code goes before the
  // HTTP status: 1006 with 500 gives 183. The status counts when both others are 0, as 404 gives
  // 12027. Result 3101 comes back unchanged.
  struct Case {
    int32_t socket, http, result, win32;
  } cases[] = {
      {-1, 200, 0, 65},      {-1000, 0, 0, 2250},   {-997, 0, 0, 10057}, {-996, 0, 0, 10060},
      {-995, 0, 0, 10101},   {-994, 0, 0, 8},       {-993, 0, 0, 122},   {0, 500, 1006, 183},
      {0, 201, 0, 0},        {0, 302, 0, 12000},    {0, 423, 0, 33},     {0, 0, 0, 0},
      {0, 404, 0, 12027},    {0, 200, 2003, 3},     {0, 200, 1021, 87},  {0, 200, 1022, 112},
      {0, 200, 67, 123},     {0, 200, 1089, 33},    {0, 200, 213, 1},    {0, 200, 1063, 206},
      {0, 200, 1016, 161},   {0, 200, 3101, 3101},  {0, 200, 4, 5},      {0, 408, 0, 12002},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorTripleToWin32(c.socket, c.http, c.result), c.win32) << c.socket << " " << c.http << " " << c.result;
}

TEST(ErrorMapping, NamesAndTrims) {
  struct Case {
    const char16_t *in, *out;
  } cases[] = {{u"a/b:c", u"a b c"}, {u" .name. ", u"name"}, {u"...", u"..."}, {u"report?", u"report"},
               {u"", u""},           {u"<>", u"  "},       {u"\tx\n", u"x"}};
  for (const auto& c : cases) {
    std::u16string s = c.in;
    // Forbidden characters become blanks first, then blanks and dots are trimmed from the ends:
    // "report?" turns into "report " and then "report". A text that trimming would empty stays
    // untrimmed, as "..." and the two blanks made from "<>" show.
    MakeValidFileName(s);
    EXPECT_EQ(s, c.out);
  }
  // A carriage return is not among the characters this trim removes, but a vertical tab is.
  EXPECT_EQ(TrimLeftWhitespace(u"\rx"), u"\rx");
  EXPECT_EQ(TrimLeftWhitespace(u" \v x "), u"x ");
  EXPECT_EQ(TrimRightWhitespace(u" x \n"), u" x");
  // A text of blanks only comes back unchanged instead of empty.
  EXPECT_EQ(TrimRightWhitespace(u" \t"), u" \t");
  EXPECT_EQ(GetFileNameFromPath(u"C:\\a/b\\c.txt"), u"c.txt");
  EXPECT_EQ(GetFileNameFromPath(u"plain"), u"plain");
}

TEST(LocalAddress, AChangeIsPostedOnceToTheMainWindowOfAnotherProcess) {
  // No window: nothing happens, nothing fails.
  SetLocalAddressText(u"");
  SetLocalIpAddress(u"10.0.0.1");
  SetLocalIpAddress(u"10.0.0.2");
  // The new address is stored even when there is no window to tell.
  EXPECT_TRUE(IsSameLocalAddress(u"10.0.0.2"));

  plat::testing::WindowOwnerProcess mainWindow;
  ASSERT_GT(mainWindow.hwnd, 0);
  SetLocalAddressText(u"");
  SetLocalIpAddress(u"");            // ignored
  SetLocalIpAddress(u"192.0.2.1");   // the first: silent
  SetLocalIpAddress(u"192.0.2.1");   // the same: silent
  SetLocalIpAddress(u"192.0.2.9");   // a change: posted
  EXPECT_EQ(GetLocalIpAddress(), u"192.0.2.9");
  // A marker after them: posts arrive in order, so exactly one 3124 came first.
  ASSERT_TRUE(plat::win::PostMessage(mainWindow.hwnd, plat::win::kWmApp + 7, 0, 0));
  EXPECT_EQ(mainWindow.NextLine(10000), "msg 3124 0 0");
  // The marker is 32768 + 7 = 32775. A second address message would have arrived ahead of it and
  // shown up in this line.
  EXPECT_EQ(mainWindow.NextLine(10000), "msg 32775 0 0");
}

}  // namespace
