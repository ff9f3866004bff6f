// Placeholder operations on real files of a registered root: the identity
// read back by length, creation under pinned and unpinned parents,
// conversion and update, the queries and the in-sync and pin setters, and
// the shell-property markers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Placeholder.h"
#include "hybrid_test_support.h"
#include "plat/shellprops.h"

namespace {

using namespace hybridtest;
using hybrid::kExtraInfoSize;

// The tests share RootTest's registered folder kRoot. Each one stores an identity with Identity
// and MakePlaceholder, or converts a plain item, then acts through CPlaceholder's static calls.
// Results are read back through the class's own queries, Standard, the file attributes or the
// shell properties. The bool that many calls take after the path picks file mode (true) or folder
// mode (false), and has to match the item.
class Placeholder : public RootTest {};

// Copied with memcpy, so the offset needs no alignment and no aliasing rule is bent. There is no
// bounds check: the caller leaves 8 bytes after the offset. Offset 3728 ends at 3736, one of the
// two identity lengths that are accepted.
uint64_t U64(const std::vector<uint8_t>& v, size_t at) {
  uint64_t x;
  std::memcpy(&x, v.data() + at, 8);
  return x;
}
// Same contract as U64, but for 4 bytes.
uint32_t U32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}
// Reads up to the first zero unit and does not stop at the end of the vector, so the text must
// have its terminator inside the buffer. In a buffer filled with 0xEE a text copied without one
// would run on into 0xEEEE units and fail the comparison.
std::u16string TextAt(const std::vector<uint8_t>& v, size_t at) {
  return std::u16string(reinterpret_cast<const char16_t*>(v.data() + at));
}

// Only 3232 and 3736 are accepted as lengths. The neighbours 3231, 3233 and 3740 show that the
// match is exact, not a minimum.
TEST_F(Placeholder, IdentityIsReadBackByItsLength) {
  logtest::RecordingCollector rec;
  struct Case {
    size_t length;
    bool ok;
  };
  // 4 and 5: an identity that fits the head's read, and the first that does
  // not; 3740 and 3741: the largest read with the head in one go, and the
  // first read in two.
  for (Case c : {Case{0, false}, Case{4, false}, Case{5, false}, Case{3231, false}, Case{3232, true},
                 Case{3233, false}, Case{3736, true}, Case{3740, false}, Case{3741, false}, Case{4096, false}}) {
    // Names the length in a failure, since all ten cases share the same checks.
    SCOPED_TRACE(c.length);
    // Each length gets a file of its own, such as len3232, because creating a placeholder over an
    // existing name fails.
    std::u16string name = u"len" + plat::Utf8To16(std::to_string(c.length));
    ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, name.c_str(), Identity(c.length))));
    std::vector<uint8_t> out(kExtraInfoSize, 0xEE);
    EXPECT_EQ(CPlaceholder::GetFileExtraInfoFromPlaceholder(In(name).c_str(), out.data(), true), c.ok);
    // The recorder lives for the whole loop and keeps earlier messages, so the order of the cases
    // matters. If 4096 ran before 4, its warning would already contain "with length 4" and the
    // quiet case would look warned.
    bool warned = rec.Has("with length " + std::to_string(c.length));
    // Lengths 0 and 4 are refused without a warning and 5 is the first refused with one. The two
    // accepted lengths give none either.
    EXPECT_EQ(warned, !c.ok && c.length != 0 && c.length > 4) << "the warning names the length";
  }
}

TEST_F(Placeholder, CurrentRecordIsCopiedFieldByField) {
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  PutText(id, 0, u"first");
  PutText(id, 2600, u"long text");
  // A text that fills its whole slot loses its last unit to the terminator.
  for (size_t i = 0; i < 260; ++i) std::memcpy(id.data() + 520 + 2 * i, u"x", 2);
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"cur.txt", id)));
  // 0xEE marks bytes the copy never writes. A slot still holding it afterwards was skipped, which
  // a zeroed buffer could not tell from a copied zero.
  std::vector<uint8_t> out(kExtraInfoSize, 0xEE);
  ASSERT_TRUE(CPlaceholder::GetFileExtraInfoFromPlaceholder(In(u"cur.txt").c_str(), out.data(), true));
  EXPECT_EQ(TextAt(out, 0), u"first");
  // The slot at 520 is 260 units, or 520 bytes, and ends at 1040 where the next begins. All 260
  // were filled with x, so 259 come back and the last place holds the terminator.
  EXPECT_EQ(TextAt(out, 520), std::u16string(259, u'x'));
  EXPECT_EQ(TextAt(out, 2600), u"long text");
  EXPECT_EQ(out[1040], 0xEE) << "the third text is not carried";
  // The bytes from 3636 lie just before the 8-byte value at 3640. They keep the fill because the
  // copy goes by fields, not as one block.
  EXPECT_EQ(out[3636], 0xEE) << "padding is not carried";
  // The 4-byte values and, below, the 8-byte ones are compared with the source at the same offset:
  // nothing moves in the current layout.
  for (size_t at : {3624u, 3672u, 3720u}) EXPECT_EQ(U32(out, at), U32(id, at)) << at;
  for (size_t at : {3640u, 3680u, 3704u, 3728u}) EXPECT_EQ(U64(out, at), U64(id, at)) << at;
}

// In the previous layout the numbers start at 2600 and the long text follows at 2700. In the
// current one the long text comes first at 2600 and the numbers start at 3624. The reader
// recognises the old form by its length alone and always hands out the current layout.
TEST_F(Placeholder, PreviousLayoutMovesItsValues) {
  std::vector<uint8_t> old = Identity(hybrid::kPreviousExtraInfoSize, 9);
  PutText(old, 1560, u"third");
  PutText(old, 2700, u"old long");
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"old.txt", old)));
  std::vector<uint8_t> out(kExtraInfoSize, 0xEE);
  ASSERT_TRUE(CPlaceholder::GetFileExtraInfoFromPlaceholder(In(u"old.txt").c_str(), out.data(), true));
  EXPECT_EQ(TextAt(out, 1560), u"third");
  EXPECT_EQ(TextAt(out, 2600), u"old long");
  // Each of these moves up by 1024 bytes: 2600 goes to 3624 and 2696 to 3720.
  for (size_t at : {2600u, 2604u, 2608u, 2648u, 2664u, 2676u, 2688u, 2696u})
    EXPECT_EQ(U32(out, at + 1024), U32(old, at)) << at;
  for (size_t at : {2616u, 2640u, 2656u, 2680u}) EXPECT_EQ(U64(out, at + 1024), U64(old, at)) << at;
  // The last value does not follow the 1024 rule. It stood behind the old long text and moves by
  // 504, from 3224 to 3728, so it ends its record in both layouts: 3232 and 3736.
  EXPECT_EQ(U64(out, 3728), U64(old, 3224));
}

TEST_F(Placeholder, FolderPathWithWildcardSuffixOpensTheFolder) {
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"dir", Identity(kExtraInfoSize), 0, plat::fattr::kDirectory)));
  std::vector<uint8_t> out(kExtraInfoSize);
  // A star cannot be part of a Windows file name, so this succeeds only if the search suffix is
  // taken off before the folder is opened.
  EXPECT_TRUE(CPlaceholder::GetFileExtraInfoFromPlaceholder((In(u"dir") + u"\\*.*").c_str(), out.data(), false));
  EXPECT_FALSE(CPlaceholder::GetFileExtraInfoFromPlaceholder(In(u"dir").c_str(), out.data(), true))
      << "a folder does not open in file mode";
}

// The folder d is created first and then serves as the pinned parent, while g.txt directly under
// the root is the counterpart without a pin.
TEST_F(Placeholder, CreateFolderFileAndPinnedParent) {
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  // Starts at 1 so that the 0 expected below proves the call writes its result on success too.
  int32_t hr = 1;
  // The argument before the result pointer is the size, as the 5 given for g.txt shows further
  // down. For a folder the 999 does no harm to the creation.
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(kRoot.c_str(), u"d", id.data(), plat::fattr::kDirectory, 1, 2, 3,
                                              999, &hr));
  EXPECT_EQ(hr, 0);
  EXPECT_TRUE(CPlaceholder::IsPlaceHolder(In(u"d").c_str(), false));
  // Neither pin bit may be set: a parent without a pin passes on neither the pinned nor the
  // unpinned mark.
  EXPECT_EQ(plat::GetFileAttributes(In(u"d")) & (plat::fattr::kPinned | plat::fattr::kUnpinned), 0u);

  // Under a pinned folder a new file is pinned; under the unpinned root not.
  plat::SetFileAttributes(In(u"d"), plat::GetFileAttributes(In(u"d")) | plat::fattr::kPinned);
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(In(u"d").c_str(), u"f.txt", id.data(), plat::fattr::kNormal, 1, 2,
                                              132000000000000000ull, 5, &hr));
  EXPECT_NE(plat::GetFileAttributes(In(u"d\\f.txt")) & plat::fattr::kPinned, 0u);
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(kRoot.c_str(), u"g.txt", id.data(), plat::fattr::kNormal, 1, 2,
                                              132000000000000000ull, 5, &hr));
  EXPECT_EQ(plat::GetFileAttributes(In(u"g.txt")) & plat::fattr::kPinned, 0u);
  plat::FileInformation fi;
  ASSERT_TRUE(OpenAttr(In(u"g.txt")).GetInformation(&fi));
  EXPECT_EQ(fi.size, 5u);
  std::vector<uint8_t> back;
  // With a second argument Standard also hands back the stored identity bytes, which are compared
  // whole here and not field by field.
  Standard(In(u"g.txt"), &back);
  EXPECT_EQ(back, id) << "the identity is stored as given";

  // Recording starts only now, so the message found below comes from the failed creation and not
  // from the successful ones above.
  logtest::RecordingCollector rec;
  hr = 0;
  // The name g.txt is taken. A second creation does not replace the item, it returns false and
  // puts the reason in hr, which was reset so that an old value cannot pass for it.
  EXPECT_FALSE(CPlaceholder::CreatePlaceholder(kRoot.c_str(), u"g.txt", id.data(), 0, 1, 2, 3, 5, &hr));
  EXPECT_EQ(hr, cf::kHrFileExists);
  EXPECT_TRUE(rec.Has("Failed to create placeholder for"));
}

// The steps build on each other: plain.txt is converted, marked out of sync, converted again, then
// updated and written to. The folder made midway serves as the refused case of the update.
TEST_F(Placeholder, ConvertAndUpdate) {
  plat::File f = plat::File::Open(In(u"plain.txt"), plat::faccess::kGenericWrite, 0, plat::fdisp::kCreateNew);
  uint32_t n = 0;
  ASSERT_TRUE(f.Write("hello", 5, &n));
  // Closed before the conversion, which goes by path and would otherwise meet this write handle
  // still open.
  f.Close();
  std::vector<uint8_t> id = Identity(kExtraInfoSize, 3);
  EXPECT_FALSE(CPlaceholder::IsPlaceHolder(In(u"plain.txt").c_str(), true));
  // No result is taken from the call, so success is read from the item itself: it is now a
  // placeholder, and one in sync.
  CPlaceholder::ConvertToPlaceholder(In(u"plain.txt").c_str(), id.data(), true, 1);
  EXPECT_TRUE(CPlaceholder::IsPlaceHolder(In(u"plain.txt").c_str(), true));
  EXPECT_FALSE(CPlaceholder::IsPlaceholderInNotSync(In(u"plain.txt").c_str(), true));

  // Converting a placeholder updates its identity and marks it in sync.
  CPlaceholder::SetItemInSync(In(u"plain.txt").c_str(), true, cf::kNotInSync);
  EXPECT_TRUE(CPlaceholder::IsPlaceholderInNotSync(In(u"plain.txt").c_str(), true));
  // Must differ from the first identity, or the comparison below could not tell an updated one
  // from one left in place.
  std::vector<uint8_t> id2 = Identity(kExtraInfoSize, 77);
  CPlaceholder::ConvertToPlaceholder(In(u"plain.txt").c_str(), id2.data(), true, 1);
  std::vector<uint8_t> back;
  cf::PlaceholderStandardInfo s = Standard(In(u"plain.txt"), &back);
  EXPECT_EQ(back, id2);
  EXPECT_EQ(s.in_sync_state, cf::kInSync);

  // A folder too, through the layer's own open.
  ASSERT_TRUE(plat::CreateDirectory(In(u"folder")));
  CPlaceholder::ConvertToPlaceholder(In(u"folder").c_str(), id.data(), false, 1);
  EXPECT_TRUE(CPlaceholder::IsPlaceHolder(In(u"folder").c_str(), false));
  // After the conversion the folder carries the archive attribute.
  EXPECT_NE(plat::GetFileAttributes(In(u"folder")) & plat::fattr::kArchive, 0u);

  // Update: last access follows the last write; a folder fails untouched.
  plat::FileTime written = 133000000000000000ull, created = 131000000000000000ull;
  // 7 is a value no step here writes, so finding it again means hr was left untouched.
  int32_t hr = 7;
  // Only the write and creation times are passed in. The size 5 is the length of the "hello"
  // written above.
  EXPECT_TRUE(CPlaceholder::UpdatePlaceholder(In(u"plain.txt").c_str(), id.data(), &written, &created, 5, &hr));
  EXPECT_EQ(hr, 7) << "written only on failure";
  plat::FileTime c = 0, a = 0, w = 0;
  ASSERT_TRUE(plat::GetFileTimes(In(u"plain.txt"), &c, &a, &w));
  EXPECT_EQ(w, written);
  EXPECT_EQ(a, written);
  EXPECT_EQ(c, created);
  // The folder is refused without touching hr, so a caller cannot rely on finding a reason there
  // after every false result.
  EXPECT_FALSE(CPlaceholder::UpdatePlaceholder(In(u"folder").c_str(), id.data(), &written, &created, 0, &hr));
  EXPECT_EQ(hr, 7);
  EXPECT_FALSE(CPlaceholder::UpdatePlaceholder(In(u"missing").c_str(), id.data(), &written, &created, 0, &hr));

  // A file that does not exist gives true as well, so the return value alone does not tell whether
  // an identity was stored.
  EXPECT_TRUE(CPlaceholder::WriteFileExtraInfoFromPlaceholder(In(u"missing.txt").c_str(), id.data(), true));
  EXPECT_TRUE(CPlaceholder::WriteFileExtraInfoFromPlaceholder(In(u"plain.txt").c_str(), id.data(), true));
  // The vector still holds the second identity from the earlier read and has to be filled again
  // before the comparison.
  Standard(In(u"plain.txt"), &back);
  EXPECT_EQ(back, id);
}

TEST_F(Placeholder, ConvertOutsideARootLeavesTheItemAlone) {
  logtest::RecordingCollector rec;
  // This folder lies outside the registered root, so there is no provider its items could belong
  // to.
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Elsewhere"));
  plat::File f = plat::File::Open(u"C:\\Elsewhere\\a.txt", plat::faccess::kGenericWrite, 0, plat::fdisp::kCreateNew);
  f.Close();
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  CPlaceholder::ConvertToPlaceholder(u"C:\\Elsewhere\\a.txt", id.data(), true, 0);
  EXPECT_FALSE(CPlaceholder::IsPlaceHolder(u"C:\\Elsewhere\\a.txt", true));
  // The refusal shows up only in the log and in the unchanged item, as the caller gets no error
  // back.
  EXPECT_TRUE(rec.Has("Failed to convert placeholder for"));
}

TEST_F(Placeholder, PinsAndExclusion) {
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"p", id, 0, plat::fattr::kDirectory)));
  // The child has to exist before its folder is pinned, because the check below is about the pin
  // reaching items already there.
  ASSERT_FALSE(cf::Failed(MakePlaceholder(In(u"p"), u"c.txt", id)));
  CPlaceholder::SetItemPined(In(u"p").c_str(), false);
  EXPECT_EQ(Standard(In(u"p\\c.txt")).pin_state, cf::pin::kPinned) << "the pin reaches the children";
  // Setting the sync state also resets the pin: p was pinned just above and now reads as
  // unspecified. Code that wants to keep a pin has to restore it afterwards, which is what
  // MarkInSyncAndRestorePin deals with.
  CPlaceholder::SetItemInSync(In(u"p").c_str(), false, cf::kInSync);
  EXPECT_EQ(Standard(In(u"p")).pin_state, cf::pin::kUnspecified);
  CPlaceholder::ExceptItemToProvider(In(u"p\\c.txt").c_str(), true);
  EXPECT_TRUE(CPlaceholder::IsExcludeItem(In(u"p\\c.txt").c_str(), true));
  // Excluding a child does not spread upwards to its folder.
  EXPECT_FALSE(CPlaceholder::IsExcludeItem(In(u"p").c_str(), false));
}

// Both files sit in a pinned folder and differ only in their own pinned attribute, so any
// difference after the same call with the same kind comes from that attribute.
TEST_F(Placeholder, MarkInSyncRestoresThePinByKind) {
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"pp", id, 0, plat::fattr::kDirectory)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(In(u"pp"), u"a.txt", id)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(In(u"pp"), u"b.txt", id)));
  CPlaceholder::SetItemPined(In(u"pp").c_str(), false);
  // A precondition, not the result under test: without the attribute on a.txt the first branch of
  // kind 3 would never be reached.
  ASSERT_NE(plat::GetFileAttributes(In(u"pp\\a.txt")) & plat::fattr::kPinned, 0u);
  // Only the attribute of b.txt is cleared. The folder stays pinned, so b.txt could still inherit,
  // which the last step uses.
  plat::SetFileAttributes(In(u"pp\\b.txt"), plat::GetFileAttributes(In(u"pp\\b.txt")) & ~plat::fattr::kPinned);
  // Kind 3: a pinned item inherits (the pinned folder's pin), another one
  // is left unspecified.
  CPlaceholder::MarkInSyncAndRestorePin(In(u"pp\\a.txt"), true, 3);
  CPlaceholder::MarkInSyncAndRestorePin(In(u"pp\\b.txt"), true, 3);
  EXPECT_EQ(Standard(In(u"pp\\a.txt")).pin_state, cf::pin::kPinned);
  EXPECT_EQ(Standard(In(u"pp\\b.txt")).pin_state, cf::pin::kUnspecified);
  // Kind 1 inherits whatever the attributes say.
  CPlaceholder::MarkInSyncAndRestorePin(In(u"pp\\b.txt"), true, 1);
  // The pin state went from unspecified to pinned through the folder alone, and the same call also
  // left the item in sync.
  EXPECT_EQ(Standard(In(u"pp\\b.txt")).pin_state, cf::pin::kPinned);
  EXPECT_EQ(Standard(In(u"pp\\b.txt")).in_sync_state, cf::kInSync);
}

TEST_F(Placeholder, OfflineAvailabilityByPath) {
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  // Two placeholders of 100 bytes without content on disk, differing only in the case of the
  // extension. The plain c.zip below completes the set.
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"a.zip", id, 100)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"b.ZIP", id, 100)));
  plat::File f = plat::File::Open(In(u"c.zip"), plat::faccess::kGenericWrite, 0, plat::fdisp::kCreateNew);
  f.Close();
  // The COM step fails on a multi-threaded thread, so the path decides.
  bool results[5] = {};
  // A new thread is needed because COM's threading model is chosen per thread and the test's own
  // thread already has its apartment.
  std::thread t([&] {
    // A failed ASSERT leaves only the lambda. The results then stay false, and the checks after
    // the join that expect true fail as well.
    ASSERT_EQ(plat::com::CoInitializeEx(plat::com::kMultiThreaded), plat::com::kOk);
    results[0] = CPlaceholder::IsOfflineAvailability(In(u"a.zip").c_str());
    results[1] = CPlaceholder::IsOfflineAvailability(In(u"b.ZIP").c_str());
    results[2] = CPlaceholder::IsOfflineAvailability(In(u"c.zip").c_str());
    // Three units cannot hold the four of ".zip", so the suffix must not be looked at before the
    // length is known.
    results[3] = CPlaceholder::IsOfflineAvailability(u"zip");
    results[4] = CPlaceholder::IsOfflineAvailability(In(u"missing.zip").c_str());
  });
  // The results may be read only after the join, which orders the thread's writes before the reads
  // below.
  t.join();
  EXPECT_FALSE(results[0]) << "a dehydrated .zip";
  EXPECT_TRUE(results[1]) << "the test is case-exact";
  EXPECT_TRUE(results[2]) << "not a placeholder";
  EXPECT_TRUE(results[3]) << "shorter than 4";
  EXPECT_TRUE(results[4]) << "cannot be opened";
  // On an apartment thread the shell's state speaks first: online only.
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"d.txt", id, 100)));
  EXPECT_FALSE(CPlaceholder::IsOfflineAvailability(In(u"d.txt").c_str()));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"empty", id, 0, plat::fattr::kDirectory)));
  EXPECT_TRUE(CPlaceholder::IsFolderEmpty(In(u"empty").c_str()));
  // The root holds the archives created above, so it serves as the folder with content.
  EXPECT_FALSE(CPlaceholder::IsFolderEmpty(kRoot.c_str()));
}

// The hydration queue reads the availability through the handle it has
// open: every state gives what the path form gives.
TEST_F(Placeholder, AvailabilityThroughAnOpenHandleAgreesWithThePath) {
  // The items cover the states one by one: online only, zero length, pinned directly, excluded,
  // marked full, folder, pinned folder, child of a pinned folder and plain file.
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"online.txt", id, 100)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"empty.txt", id, 0)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"pinned.zip", id, 100)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"excluded.txt", id, 100)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"full.txt", id, 100)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"dir", id, 0, plat::fattr::kDirectory)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"held", id, 0, plat::fattr::kDirectory)));
  // Created before its folder is pinned below, so its pin comes from the folder and not from a
  // call on the file.
  ASSERT_FALSE(cf::Failed(MakePlaceholder(In(u"held"), u"in.txt", id, 100)));
  CPlaceholder::SetItemPined(In(u"pinned.zip").c_str(), true);
  CPlaceholder::SetItemPined(In(u"held").c_str(), false);
  CPlaceholder::ExceptItemToProvider(In(u"excluded.txt").c_str(), true);
  CPlaceholder::SetItemFull(In(u"full.txt").c_str());  // this process's volatile value
  plat::File plain = plat::File::Open(In(u"plain.zip"), plat::faccess::kGenericWrite, 0, plat::fdisp::kCreateNew);
  plain.Close();
  for (const char16_t* name : {u"online.txt", u"empty.txt", u"pinned.zip", u"excluded.txt", u"full.txt", u"dir",
                               u"held", u"held\\in.txt", u"plain.zip"}) {
    SCOPED_TRACE(plat::Utf16To8(name));
    const std::u16string p = In(name);
    plat::shellprop::Value byPath, byHandle;
    ASSERT_EQ(plat::shellprop::GetItemProperty(p, 100, 0, &byPath), 0);
    // A fresh handle for each item, opened after all states are set. The path is still passed
    // along with it.
    plat::File f = OpenAttr(p);
    ASSERT_TRUE(f);
    ASSERT_EQ(plat::shellprop::GetItemProperty(f, p, 100, 0, &byHandle), 0);
    EXPECT_EQ(byHandle.vt, byPath.vt);
    EXPECT_EQ(byHandle.ul, byPath.ul);
    // The handle is an optional second argument. Without it the function has only the path to go
    // by.
    EXPECT_EQ(CPlaceholder::IsOfflineAvailability(p.c_str(), &f), CPlaceholder::IsOfflineAvailability(p.c_str()));
  }
  plat::shellprop::Value v;
  // Agreement alone would also hold if both forms were wrong in the same way, so three states are
  // checked against fixed values: 0, 4 and 2.
  plat::File f = OpenAttr(In(u"online.txt"));
  ASSERT_EQ(plat::shellprop::GetItemProperty(f, In(u"online.txt"), 100, 0, &v), 0);
  EXPECT_EQ(v.ul, 0u) << "online only";
  f = OpenAttr(In(u"excluded.txt"));
  ASSERT_EQ(plat::shellprop::GetItemProperty(f, In(u"excluded.txt"), 100, 0, &v), 0);
  EXPECT_EQ(v.ul, 4u) << "excluded";
  f = OpenAttr(In(u"full.txt"));
  // Created just like online.txt, which reads 0. Only the SetItemFull call makes the difference to
  // 2.
  ASSERT_EQ(plat::shellprop::GetItemProperty(f, In(u"full.txt"), 100, 0, &v), 0);
  EXPECT_EQ(v.ul, 2u) << "the volatile value speaks first";
}

TEST_F(Placeholder, SyncFailedMarkerAndItsClearing) {
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"m.txt", id)));
  std::u16string p = In(u"m.txt");
  EXPECT_FALSE(CPlaceholder::IsFailedItem(p.c_str()));
  CPlaceholder::SetItemSyncFailed(p.c_str());
  EXPECT_TRUE(CPlaceholder::IsFailedItem(p.c_str()));
  // Shell paths are cleaned: a doubled backslash names the same item.
  std::u16string doubled = kRoot + u"\\\\m.txt";
  EXPECT_TRUE(CPlaceholder::IsFailedItem(doubled.c_str()));
  CPlaceholder::ReClearItemSyncFailed(p.c_str());
  EXPECT_FALSE(CPlaceholder::IsFailedItem(p.c_str()));
  // The marker is set again and the item put out of sync, so that the success call has both to
  // undo: it clears the marker and restores the sync state.
  CPlaceholder::SetItemSyncFailed(p.c_str());
  CPlaceholder::SetItemInSync(p.c_str(), true, cf::kNotInSync);
  CPlaceholder::SetItemSyncSuccess(p.c_str(), true);
  EXPECT_FALSE(CPlaceholder::IsFailedItem(p.c_str()));
  EXPECT_FALSE(CPlaceholder::IsPlaceholderInNotSync(p.c_str(), true));
  plat::shellprop::Value v;
  ASSERT_EQ(plat::shellprop::GetItemProperty(p, 103, 0x402, &v), 0);
  // Property 103 can still be read after the clearing and keeps its type, an unsigned 32-bit
  // number.
  EXPECT_EQ(v.vt, plat::shellprop::kVtUi4);

  // On a multi-threaded thread the markers do nothing.
  std::thread t([&] {
    plat::com::CoInitializeEx(plat::com::kMultiThreaded);
    CPlaceholder::SetItemSyncFailed(p.c_str());
  });
  t.join();
  // The marker was clear before the thread started, so a call that had worked there would show up
  // here.
  EXPECT_FALSE(CPlaceholder::IsFailedItem(p.c_str()));

  CPlaceholder::SetItemFull(p.c_str());
  ASSERT_EQ(plat::shellprop::GetItemProperty(p, 100, 0, &v), 0);
  EXPECT_EQ(v.ul, 2u);
}

TEST_F(Placeholder, LongPathsAndMissingItems) {
  // A folder chain past 1,024 units: the "\\?\" form reaches the layer.
  std::u16string path = kRoot;
  while (path.size() < 1100) {
    path += u"\\" + std::u16string(100, u'n');
    // Each pass adds 101 units, so the final path has between 1100 and 1200. The prefix lifts the
    // usual path limit for the creation, while each single name stays within what a file system
    // allows.
    ASSERT_TRUE(plat::CreateDirectory(u"\\\\?\\" + path));
  }
  std::vector<uint8_t> id = Identity(kExtraInfoSize);
  // The path goes in without the prefix: adding it is the job of the class, not of the caller.
  CPlaceholder::ConvertToPlaceholder(path.c_str(), id.data(), false, 1);
  EXPECT_TRUE(CPlaceholder::IsPlaceHolder(path.c_str(), false));
  // An empty, a relative and a missing path. The queries answer false and the pin setter just has
  // to return.
  for (const char16_t* p : {u"", u"relative\\x", u"C:\\Nowhere\\x"}) {
    EXPECT_FALSE(CPlaceholder::IsPlaceHolder(p, true));
    EXPECT_FALSE(CPlaceholder::IsExcludeItem(p, false));
    CPlaceholder::SetItemPined(p, true);
  }
  // A null path is accepted by this query and counts as not a placeholder.
  EXPECT_FALSE(CPlaceholder::IsPlaceHolder(nullptr, true));
}

}  // namespace
