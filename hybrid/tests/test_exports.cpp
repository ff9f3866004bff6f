// The library as its two programs see it: exactly its 33 plain functions as
// dynamic symbols, a query answered in a process that called no set-up
// function, and the item status columns applied through the exports (bits
// to properties and marker attributes, read-only files through the
// item-state thread, skipped parents, folders, late texts).
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "ItemState.h"
#include "Placeholder.h"
#include "hybrid_test_support.h"
#include "plat/machine.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/shellprops.h"
#include "plat/utf.h"

namespace {

using namespace hybridtest;
namespace st = plat::storage;
using Clock = std::chrono::steady_clock;

// The defined global and weak symbols of a shared library's dynamic table.
std::set<std::string> DynamicSymbols(const std::string& file) {
  // Reads the symbols from the file's own bytes, so the result does not depend on what the test
  // process has loaded.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> out;
  // A missing file yields no bytes and ends here too; the empty set then fails the comparison with
  // kExports.
  if (bytes.size() < sizeof(Elf64_Ehdr)) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    // Only the dynamic table counts, as it is what other programs can bind to; a full symbol table
    // would list internal names as well.
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // In ELF, the sh_link of a symbol table is the index of its string table, and st_name is an
    // offset into that.
    const char* names = bytes.data() + sh[sh[i].sh_link].sh_offset;
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      int bind = ELF64_ST_BIND(sym[k].st_info);
      // Undefined entries are imports, and the table's reserved first entry is undefined too, so
      // both drop out. Local symbols fail the binding test. Weak ones are kept, so a template or
      // inline function that leaks out of the library shows up.
      if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
        out.insert(names + sym[k].st_name);
    }
  }
  return out;
}

// The comparison is exact in both directions, so adding, removing or renaming an export means
// changing this list, and the count of 33 in the test when the number changes.
const std::set<std::string> kExports = {
    "AddHybridProvider",
    "ConvertToPlaceholder",
    "CreatePlaceholder",
    "DeleteSyncFolderQuickAccessByFolder",
    "DisconnectAllHybridProviders",
    "ExceptItemToProvider",
    "GetFileDiskAndValidatedSize",
    "GetFileExtraInfoFromPlaceholder",
    "HydrateOrDehydratePlaceholderAsync",
    "IsExcludeItem",
    "IsFailedItem",
    "IsFolderEmpty",
    "IsOfflineAvailability",
    "IsPlaceHolder",
    "IsPlaceholderInNotSync",
    "IsShouldUpdateItem",
    "ReClearItemSyncFailed",
    "RestartHydrateFile",
    "SetCtrlCallback",
    "SetFileOpenCallback",
    "SetItemFull",
    "SetItemInSync",
    "SetItemPined",
    "SetItemState",
    "SetItemStateValue",
    "SetItemSyncFailed",
    "SetItemSyncSuccess",
    "StartHybridProvider",
    "TransDataToPlaceholder",
    "UnRegisterGroupHybrid",
    "UnRegisterHybrid",
    "UpdatePlaceholder",
    "WriteFileExtraInfoFromPlaceholder",
};

// Loaded at the first call and shared by the tests of this process, so texts set inside the
// library by one test are still there in the next.
plat::ModuleHandle Library() {
  static plat::ModuleHandle m = plat::LoadModule(plat::Utf8To16(QUENBOX_HYBRID_LIBRARY));
  return m;
}

using IsPlaceHolderFn = bool (*)(const char16_t*, bool);
using SetItemStateFn = bool (*)(const char16_t*, const char16_t*, const void*, uint8_t, int32_t);
using SetItemStateValueFn = void (*)(const char16_t*, int32_t);

}  // namespace

// Runs in a child process only (see the test below), as the shell
// extension would: its six exports bound by name, no set-up call made.
TEST(Exports, FreshProcessChild) {
  // The variable is set only by the parent test, so an ordinary run of the whole program skips
  // this one.
  const char* root = std::getenv("QBX_FRESH_ROOT");
  if (!root) GTEST_SKIP() << "run by IsPlaceHolderNeedsNoSetUp";
  // Points the child at the parent's simulated machine, where the files it asks about were made.
  plat::SetMachineRoot(root);
  using PathFn = bool (*)(const char16_t*);
  using VoidPathFn = void (*)(const char16_t*);
  auto isPlaceHolder = plat::GetProcedureAs<IsPlaceHolderFn>(Library(), "IsPlaceHolder");
  auto isExcluded = plat::GetProcedureAs<IsPlaceHolderFn>(Library(), "IsExcludeItem");
  auto isFailed = plat::GetProcedureAs<PathFn>(Library(), "IsFailedItem");
  auto isFolderEmpty = plat::GetProcedureAs<PathFn>(Library(), "IsFolderEmpty");
  auto isOffline = plat::GetProcedureAs<PathFn>(Library(), "IsOfflineAvailability");
  auto hydrateOrDehydrate = plat::GetProcedureAs<VoidPathFn>(Library(), "HydrateOrDehydratePlaceholderAsync");
  ASSERT_TRUE(isPlaceHolder && isExcluded && isFailed && isFolderEmpty && isOffline && hydrateOrDehydrate);
  EXPECT_TRUE(isPlaceHolder(In(u"p.bin").c_str(), true));
  EXPECT_FALSE(isPlaceHolder(In(u"plain.bin").c_str(), true));
  // A missing file is answered with false, just like a plain one.
  EXPECT_FALSE(isPlaceHolder(In(u"missing.bin").c_str(), true));
  EXPECT_FALSE(isOffline(In(u"p.bin").c_str()));  // online only
  EXPECT_FALSE(isExcluded(In(u"p.bin").c_str(), true));
  // The parent stored the mark and this process has set nothing up, so the answer has to come from
  // what is kept with the file.
  EXPECT_TRUE(isFailed(In(u"failed.bin").c_str()));
  EXPECT_FALSE(isFailed(In(u"p.bin").c_str()));
  // Asked about a file and not a folder, the query says false.
  EXPECT_FALSE(isFolderEmpty(In(u"p.bin").c_str()));
  // Neither pinned nor unpinned: nothing to do, and nothing needs a provider.
  hydrateOrDehydrate(In(u"p.bin").c_str());
  EXPECT_TRUE(isPlaceHolder(In(u"p.bin").c_str(), true));
}

TEST(Exports, TheLibraryExportsItsThirtyThreeFunctionsAndNothingElse) {
  // Checks the list above on its own, so that an edit of the list and a matching change in the
  // library do not go by unnoticed.
  EXPECT_EQ(33u, kExports.size());
  // Equal sets mean that nothing is missing and nothing extra is exported.
  EXPECT_EQ(kExports, DynamicSymbols(QUENBOX_HYBRID_LIBRARY));
  // C linkage: each is found by its plain name.
  for (const auto& name : kExports) EXPECT_NE(nullptr, plat::GetProcedure(Library(), name)) << name;
}

TEST_F(RootTest, IsPlaceHolderNeedsNoSetUp) {
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"p.bin", Identity(hybrid::kExtraInfoSize))));
  std::ofstream(plat::HostPathOf(In(u"plain.bin"))) << "plain";
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"failed.bin", Identity(hybrid::kExtraInfoSize))));
  // Stored through the property layer and not through the library's own export, so the child's
  // answer rests on the stored property alone.
  ASSERT_EQ(0, plat::shellprop::SetItemProperty(In(u"failed.bin"), 107, 0x402, {plat::shellprop::kVtUi4, 58}));
  // The child calls HydrateOrDehydratePlaceholderAsync on p.bin and expects it to do nothing,
  // which holds only while neither pin bit is set.
  for (const char16_t* name : {u"p.bin", u"failed.bin"})
    plat::SetFileAttributes(In(name), plat::GetFileAttributes(In(name)) & ~(plat::fattr::kPinned | plat::fattr::kUnpinned));
  ::setenv("QBX_FRESH_ROOT", plat::MachineRoot().c_str(), 1);
  plat::ProcessStartInfo info;
  info.application = plat::WindowsPathOf("/proc/self/exe");
  // The child is this same test program; the filter limits it to the one child test, so it does
  // not start children of its own.
  info.command_line = u"hybrid_exports --gtest_filter=Exports.FreshProcessChild";
  info.application = plat::WindowsPathOf(std::filesystem::read_symlink("/proc/self/exe"));
  plat::Process child;
  // The result is kept and checked only after the variable has been removed, so a failed start
  // does not leave it set for later tests.
  bool started = plat::Process::Start(info, &child);
  ::unsetenv("QBX_FRESH_ROOT");
  ASSERT_TRUE(started);
  ASSERT_EQ(plat::kWaitObject0, child.Wait(60000));
  // Preset to a value other than 0, so that an exit code which was not filled in cannot pass for
  // success.
  uint32_t code = 99;
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(0u, code);
}

// ---- item status through the exports -----------------------------------------------

namespace {

// The state calls return before their work shows, so the tests here poll the item's properties
// with Until, or use Barrier to show that nothing was applied.
class ItemStatus : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    setState = plat::GetProcedureAs<SetItemStateFn>(Library(), "SetItemState");
    setText = plat::GetProcedureAs<SetItemStateValueFn>(Library(), "SetItemStateValue");
    ASSERT_TRUE(setState && setText);
    // Set again before each test because the library keeps its texts, and the late-text test below
    // replaces number 1.
    setText(u"Locked", 1);
    setText(u"Shared", 2);
    // Text numbers are not property ids. Text 3 is the blocked one and 4 the malware one, while
    // the malware property has id 3 and the blocked property id 4.
    setText(u"Blocked", 3);
    setText(u"Malware", 4);
  }
  // Makes an ordinary file, with its parent folders, through the host path and returns the Windows
  // form that the exports take.
  std::u16string File(const std::u16string& rel) {
    std::u16string p = In(rel);
    std::filesystem::create_directories(plat::HostPathOf(p).parent_path());
    std::ofstream(plat::HostPathOf(p)) << "data";
    return p;
  }
  // Builds the block the engine passes along: zeros throughout, with three 32-bit words copied in
  // at their fixed offsets.
  static std::vector<uint8_t> Record(uint32_t state, uint32_t folder = 0, uint32_t readOnly = 0) {
    std::vector<uint8_t> r(hybrid::kExtraInfoSize, 0);
    std::memcpy(r.data() + hybrid::kStateWordAt, &state, 4);
    std::memcpy(r.data() + hybrid::kFolderWordAt, &folder, 4);
    std::memcpy(r.data() + hybrid::kReadOnlyWordAt, &readOnly, 4);
    return r;
  }
  // The tests expect false from this call even where the state is then applied, so the result says
  // nothing about success; look at the properties and attributes.
  bool Apply(const std::u16string& p, const std::vector<uint8_t>& rec, bool isFile = true) {
    return setState(p.c_str(), u"/server//path", rec.data(), isFile ? 1 : 0, 1);
  }
  // The ids keep the order in which the properties are returned, so a comparison checks order and
  // number as well as content.
  static std::vector<int32_t> Ids(const std::u16string& p) {
    std::vector<st::ItemProperty> v;
    st::GetItemProperties(p, &v);
    std::vector<int32_t> ids;
    for (auto& e : v) ids.push_back(e.id);
    return ids;
  }
  // Sets complete in the order they were made: once a later item's set is
  // seen, every earlier one has been applied (or was never made).
  void Barrier() {
    // A new name each time: the file starts without properties, so the id 2 seen below can only
    // come from this call.
    const std::u16string b = File(u"barrier-" + plat::Utf8To16(std::to_string(++barriers)) + u".txt");
    Apply(b, Record(hybrid::state_bit::kSharedLink));
    ASSERT_TRUE(Until([&] { return Ids(b) == std::vector<int32_t>{2}; }));
  }
  template <class Pred>
  static bool Until(Pred pred) {
    auto end = Clock::now() + std::chrono::seconds(30);
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // sleep.
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  SetItemStateFn setState = nullptr;
  SetItemStateValueFn setText = nullptr;
  int barriers = 0;
};

}  // namespace

TEST_F(ItemStatus, StateBitsGiveTheirPropertiesAndMarkerAttributes) {
  namespace b = hybrid::state_bit;
  struct Case {
    const char16_t* name;
    uint32_t state, readOnlyWord;
    std::vector<int32_t> ids;
    bool lockedMarker, blockedMarker, readOnly;
  };
  // Each row gives the state and read-only words, then the ids in order and the attributes
  // expected. The malware bit with the blocked bit gives only {3} on the direct road, while the
  // queued road of a read-only locked file gives {1, 3, 4}.
  const Case cases[] = {
      {u"none.txt", 0, 0, {}, false, false, false},
      {u"locked.txt", b::kLocked, 0, {1}, true, false, false},
      {u"shared.txt", b::kSharedLink, 0, {2}, false, false, false},
      {u"malware.txt", b::kMalware, 0, {3}, false, false, false},
      {u"blocked.txt", b::kBlocked, 0, {4}, false, true, false},
      // Applied directly, a malware file shows only the malware state.
      {u"malware-blocked.txt", b::kMalware | b::kBlocked, 0, {3}, false, false, false},
      {u"every-bit.txt", 0xFFFFFFFFu, 0, {1, 2, 3}, true, false, false},
      // Read-only locked files go through the item-state thread, which shows
      // both states, and end read-only with them applied.
      {u"locked-ro.txt", b::kLocked, 1, {1}, true, false, true},
      {u"locked-ro-malware-blocked.txt", b::kLocked | b::kMalware | b::kBlocked, 1, {1, 3, 4}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    const std::u16string p = File(c.name);
    // An earlier state that the new list must replace.
    st::SetItemPropertiesAsync(p, {{9, u"old", u""}}).Wait(10000);
    EXPECT_FALSE(Apply(p, Record(c.state, 0, c.readOnlyWord)));
    // The list starts as {9}, so even the empty result expected for none.txt proves that the call
    // was carried out.
    ASSERT_TRUE(Until([&] { return Ids(p) == c.ids; })) << Ids(p).size();
    uint32_t a = plat::GetFileAttributes(p);
    EXPECT_EQ(c.lockedMarker, (a & hybrid::kLockedMarker) != 0);
    EXPECT_EQ(c.blockedMarker, (a & hybrid::kBlockedMarker) != 0);
    // The queued road makes the file read-only again once its set is done.
    if (c.readOnly) {
      ASSERT_TRUE(Until([&] { return (plat::GetFileAttributes(p) & plat::fattr::kReadOnly) != 0; }));
    }
    // For the other rows this makes sure that no state turns a file read-only by itself.
    EXPECT_EQ(c.readOnly, (plat::GetFileAttributes(p) & plat::fattr::kReadOnly) != 0);
  }
  // Values and icons: the texts given and the provider's own icons.
  std::vector<st::ItemProperty> v;
  st::GetItemProperties(In(u"locked-ro-malware-blocked.txt"), &v);
  // The three properties come in id order 1, 3, 4, so v[1] is malware and v[2] is blocked.
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(u"Locked", v[0].value);
  EXPECT_EQ(u"Malware", v[1].value);
  EXPECT_EQ(u"Blocked", v[2].value);
  const std::u16string module = plat::ModuleFileName(Library());
  // An icon is named by the library's own path and a negative resource number, so it depends on
  // where the library was loaded from.
  EXPECT_EQ(module + u",-102", v[0].icon_resource);
  EXPECT_EQ(module + u",-103", v[2].icon_resource);

  // Unlocked and not to be read-only: the markers and READONLY go, the
  // states are cleared.
  const std::u16string p = In(u"locked-ro.txt");
  // The file is as the loop left it, locked and read-only, so clearing it has something to undo.
  EXPECT_FALSE(Apply(p, Record(0)));
  ASSERT_TRUE(Until([&] { return Ids(p).empty(); }));
  EXPECT_EQ(0u, plat::GetFileAttributes(p) & (plat::fattr::kReadOnly | hybrid::kLockedMarker));
}

TEST_F(ItemStatus, FoldersShowOnlyTheSharedLinkAndHiddenOrSystemParentsAreSkipped) {
  const std::u16string folder = In(u"shared-folder");
  ASSERT_TRUE(plat::CreateDirectory(folder));
  // All bits of the state word are set, yet only id 5 appears: for a folder the shared link is
  // read from the folder word.
  EXPECT_FALSE(Apply(folder, Record(0xFFFFFFFFu, hybrid::state_bit::kFolderSharedLink), false));
  ASSERT_TRUE(Until([&] { return Ids(folder) == std::vector<int32_t>{5}; }));
  // The complement sets each folder bit except the shared link, so the earlier id 5 must go and no
  // other may take its place.
  EXPECT_FALSE(Apply(folder, Record(0xFFFFFFFFu, ~hybrid::state_bit::kFolderSharedLink), false));
  ASSERT_TRUE(Until([&] { return Ids(folder).empty(); }));

  const std::u16string hidden = File(u"hidden\\a.txt"), system = File(u"system\\a.txt");
  // The attributes are set after the files inside have been made, and it is the parent that
  // carries them, not the file.
  ASSERT_TRUE(plat::SetFileAttributes(In(u"hidden"), plat::fattr::kHidden));
  ASSERT_TRUE(plat::SetFileAttributes(In(u"system"), plat::fattr::kSystem));
  Apply(hidden, Record(hybrid::state_bit::kSharedLink));
  Apply(system, Record(hybrid::state_bit::kSharedLink));
  Apply(In(u"missing\\a.txt"), Record(hybrid::state_bit::kSharedLink));
  // An empty list could also mean that nothing has been done yet; once a later item shows its
  // state, it means the earlier ones were skipped.
  Barrier();
  EXPECT_TRUE(Ids(hidden).empty());
  EXPECT_TRUE(Ids(system).empty());
}

TEST_F(ItemStatus, DoubledSeparatorsAreCollapsedAndALateTextShowsOnLaterItemsOnly) {
  const std::u16string a = File(u"sub\\a.txt"), b = File(u"sub\\b.txt");
  // The call gets the path with doubled backslashes, and the state is then looked for under the
  // plain path in a.
  EXPECT_FALSE(Apply(kRoot + u"\\\\sub\\\\a.txt", Record(hybrid::state_bit::kLocked)));
  // Waits until the first state is stored, so that the text change below falls between the two
  // items.
  ASSERT_TRUE(Until([&] { return Ids(a).size() == 1; }));
  setText(u"Checked out", 1);
  // 5 and 0 lie outside the four text numbers in use, and the locked text set just before must
  // come through both calls unchanged.
  setText(u"ignored", 5);
  setText(u"ignored", 0);
  Apply(b, Record(hybrid::state_bit::kLocked));
  ASSERT_TRUE(Until([&] { return Ids(b).size() == 1; }));
  std::vector<st::ItemProperty> va, vb;
  st::GetItemProperties(a, &va);
  st::GetItemProperties(b, &vb);
  // The text is stored with the item when its state is set, so a new text does not rewrite items
  // that already show the old one.
  EXPECT_EQ(u"Locked", va[0].value);
  EXPECT_EQ(u"Checked out", vb[0].value);
}

TEST_F(ItemStatus, AReadOnlyFileWithAPathTooLongForTheQueueKeepsItsAttributeAndGetsNoState) {
  std::u16string rel;
  while (kRoot.size() + 1 + rel.size() < 1030) rel += std::u16string(200, u'd') + u"\\";
  // The loop brings the path, root included, to at least 1030 characters in folders of 200, and
  // the file name adds 5, so it ends above the 1024 checked below.
  rel += u"f.txt";
  const std::u16string p = File(rel);
  ASSERT_GE(p.size(), 1024u);
  // Set beforehand, so the last check can show that the attribute is still there although no
  // queued set comes to put it back.
  ASSERT_TRUE(plat::SetFileAttributes(p, plat::fattr::kReadOnly));
  // Locked with the read-only word set takes the queued road, where a path of this length is
  // turned away.
  EXPECT_FALSE(Apply(p, Record(hybrid::state_bit::kLocked, 0, 1)));
  Barrier();
  EXPECT_TRUE(Ids(p).empty());
  EXPECT_TRUE(plat::GetFileAttributes(p) & plat::fattr::kReadOnly);
}
