// An item's extra information against the test provider on the placeholder
// layer (identities read from real placeholders), the state-refresh mark,
// the blocked bit, and the folder registrations in a real sync-root
// registry, with the queries that read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>

#include "HybridModule.h"
#include "MergeBase.h"
#include "SyncRootRegistry.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

namespace fs = std::filesystem;
constexpr char16_t kRoot[] = u"C:\\Users\\kim\\QDrive";
constexpr char16_t kLibrary[] = u"C:\\QbxTest\\QBXSyncHybrid.dll";
constexpr int32_t kLocal = CMergeBase::kSourceLocal;
constexpr int32_t kServer = CMergeBase::kSourceServer;
constexpr int32_t kSideLocal = CMergeBase::kSideLocal;
constexpr int32_t kSideServer = CMergeBase::kSideServer;

FILE_EXTRA_INFO Flat(std::u16string_view key, uint32_t folderFlags = 0, uint32_t rights = 7) {
  FILE_EXTRA_INFO r;
  std::memset(&r, 0, sizeof r);
  key.copy(r.resourceKey, std::min<size_t>(key.size(), 259));
  r.folderShareBits = folderFlags;
  r.rights = rights;
  r.state = -1;
  return r;
}

void SetText(char16_t* field, std::u16string_view text) {
  text.copy(field, text.size());
  field[text.size()] = 0;
}

int BlockedExe(std::u16string_view name) { return plat::EndsWithNoCase(name, u".exe") ? 1 : 0; }

struct ExtraInfoTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxTest"));
    fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(kLibrary));
    hybrid = std::make_unique<HybridModule>(kLibrary);
    ASSERT_TRUE(hybrid->IsLoaded());
    for (auto p : {u"C:\\Users", u"C:\\Users\\kim", kRoot}) ASSERT_TRUE(plat::CreateDirectory(p));
    hybrid->AddHybridProvider(kRoot);
    hybrid->StartHybridProvider();
    PublishSyncRootRegistry(&registry);
    SetFileLimitedTest(&BlockedExe);
    root = std::make_unique<CMergeRootDir>(kRoot, hybrid.get());
    shared = Container(u". Shared_folder", u"sharedroot");
    group = Container(u". Group_Root", u"grouproot");
    pub = Container(u". Public_Root", u"publicroot");
    personal = Container(u". Personal_Root", u"root");
  }
  void TearDown() override {
    root.reset();
    SetFileLimitedTest(nullptr);
    PublishSyncRootRegistry(nullptr);
    if (hybrid) hybrid->DisconnectAllHybridProviders();
  }
  CMergeDir* Container(const char16_t* name, const char16_t* key) {
    CMergeDir* d = root->AddSubDir(name, 0, kServer, key);
    EXPECT_TRUE(plat::CreateDirectory(std::u16string(kRoot) + u"\\" + name));
    return d;
  }
  // A dehydrated placeholder file holding the record as its identity.
  void Placeholder(const std::u16string& folder, const char16_t* name, const FILE_EXTRA_INFO& identity) {
    plat::cf::PlaceholderCreateInfo e;
    e.relative_file_name = name;
    e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
    e.fs_metadata.file_size = 10;
    e.file_identity = &identity;
    e.file_identity_length = sizeof identity;
    uint32_t done = 0;
    ASSERT_EQ(plat::cf::CreatePlaceholders(folder, &e, 1, 0, &done), plat::cf::kOk);
  }
  FileAdvancedInfo Entry(std::u16string_view path) {
    FileAdvancedInfo e;
    EXPECT_TRUE(registry.GetEntry(path, e)) << plat::Utf16To8(std::u16string(path));
    return e;
  }
  bool Registered(std::u16string_view path) {
    FileAdvancedInfo e;
    return registry.GetEntry(path, e);
  }

  std::unique_ptr<HybridModule> hybrid;
  CSyncRootRegistry registry;
  std::unique_ptr<CMergeRootDir> root;
  CMergeDir *shared = nullptr, *group = nullptr, *pub = nullptr, *personal = nullptr;
};

TEST_F(ExtraInfoTest, ReadFromThePlaceholderOrPreset) {
  EXPECT_FALSE(root->GetFileExtraInfo(0).has_value());
  EXPECT_FALSE(root->GetFileExtraInfo(3).has_value());

  // No placeholder yet: the preset record, permission 7, both sides, both empty.
  CMergeFile* f = personal->AddSubFile(u"doc.txt", 10, 0, kServer, u"kdoc", 0);
  auto server = f->GetFileExtraInfo(kSideServer);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->rights, 7u);
  EXPECT_EQ(server->state, 0);
  EXPECT_TRUE(server->resourceKey.empty());
  EXPECT_TRUE(f->VisitFileExtraInfo(kSideLocal, [](const FILE_EXTRA_INFO_EX* r) {
    return r && r->rights == 7 && r->resourceKey.empty();
  }));

  // Empty records are read again: now the placeholder answers.
  FILE_EXTRA_INFO id = Flat(u"kdoc", 0, 4);
  id.fileStateBits = kItemFlagLocked;
  SetText(id.text5, u"\\. Personal_Root\\doc.txt");
  Placeholder(std::u16string(kRoot) + u"\\. Personal_Root", u"doc.txt", id);
  server = f->GetFileExtraInfo(kSideServer);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->resourceKey, u"kdoc");
  EXPECT_EQ(server->rights, 4u);
  EXPECT_EQ(server->fileStateBits, kItemFlagLocked);
  auto local = f->GetFileExtraInfo(kSideLocal);
  EXPECT_EQ(local->resourceKey, u"kdoc");
  EXPECT_EQ(local->text5, u"\\. Personal_Root\\doc.txt");
  EXPECT_TRUE(f->HasPlaceholderStateFlags());
  EXPECT_FALSE(f->ExtraInfoDiffers());

  // A filled record is not read again.
  f->UpdateFileExtraInfo(kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r.rights = 1; });
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->rights, 1u);
  EXPECT_TRUE(f->ExtraInfoDiffers());

  f->ReplaceLocalExtraPath(u"\\. personal_root", u"\\. Personal_Root\\Moved");
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->text5, u"\\. Personal_Root\\Moved\\doc.txt");

  // The server key: a differing record key takes it, with the item flags cleared.
  f->SetServerResourceKey(u"knew");
  server = f->GetFileExtraInfo(kSideServer);
  EXPECT_EQ(server->resourceKey, u"knew");
  EXPECT_EQ(server->fileStateBits, 0u);
  EXPECT_EQ(f->GetServerResourceKey(), u"knew");
}

// Every field of two records, for comparisons.
auto Fields(const FILE_EXTRA_INFO_EX& r) {
  return std::tie(r.resourceKey, r.linkType, r.shareOwnerId, r.text4, r.text5, r.fileStateBits, r.folderShareBits,
                  r.rights, r.resourceNo, r.shareNo, r.number6, r.number7, r.state, r.linkShareNo, r.number10,
                  r.number11, r.number12, r.number13, r.number14, r.number15, r.number16, r.number17,
                  r.permissionNo);
}

// Records stored one after another on the same item (texts of other and of
// equal lengths, back to the defaults, a text holding a zero unit) read
// back with every field as stored, by both readers.
TEST_F(ExtraInfoTest, StoredRecordsReadBackWhole) {
  FILE_EXTRA_INFO_EX full;
  full.resourceKey = u"resource-key-0001";
  full.linkType = u"link";
  full.shareOwnerId = u"owner-42";
  full.text4 = u"group name";
  full.text5 = std::u16string(700, u'p');
  full.fileStateBits = 0x200001;
  full.folderShareBits = 0x250E;
  full.rights = 4;
  full.resourceNo = 1ull << 40;
  full.shareNo = 2;
  full.number6 = 3;
  full.number7 = 4;
  full.state = 5;
  full.linkShareNo = 6;
  full.number10 = 7;
  full.number11 = 8;
  full.number12 = 9;
  full.number13 = 10;
  full.number14 = 11ull << 33;
  full.number15 = 12;
  full.number16 = 13;
  full.number17 = 14;
  full.permissionNo = 15;
  FILE_EXTRA_INFO_EX sameLengths = full;  // written over in place
  sameLengths.resourceKey = u"resource-key-0002";
  sameLengths.rights = 1;
  FILE_EXTRA_INFO_EX keyOnly;
  keyOnly.resourceKey = u"k";
  FILE_EXTRA_INFO_EX zeroUnit;
  zeroUnit.resourceKey = u"kz";
  zeroUnit.text4 = std::u16string(u"a\0b", 3);
  FILE_EXTRA_INFO_EX defaults;
  const FILE_EXTRA_INFO_EX* cases[] = {&full, &sameLengths, &keyOnly, &defaults, &zeroUnit, &full, &defaults};

  CMergeFile* f = personal->AddSubFile(u"r.txt", 1, 0, kServer, u"kr", 0);
  for (int32_t side : {kSideLocal, kSideServer}) {
    for (const FILE_EXTRA_INFO_EX* c : cases) {
      ASSERT_TRUE(f->UpdateFileExtraInfo(side, [&](FILE_EXTRA_INFO_EX& r) { r = *c; }));
      EXPECT_TRUE(f->VisitFileExtraInfo(side, [&](const FILE_EXTRA_INFO_EX* r) {
        return r && Fields(*r) == Fields(*c);
      })) << plat::Utf16To8(c->resourceKey);
      if (!c->resourceKey.empty()) {  // an empty one is read from the placeholder
        auto copy = f->GetFileExtraInfo(side);
        ASSERT_TRUE(copy.has_value());
        EXPECT_TRUE(Fields(*copy) == Fields(*c)) << plat::Utf16To8(c->resourceKey);
      }
    }
  }

  // The comparison of the two sides leaves out the location path and the stamp.
  f->UpdateFileExtraInfo(kSideServer, [&](FILE_EXTRA_INFO_EX& r) { r = full; });
  f->UpdateFileExtraInfo(kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
    r = full;
    r.text5 = u"elsewhere";
    r.permissionNo = 99;
  });
  EXPECT_FALSE(f->ExtraInfoDiffers());
  f->UpdateFileExtraInfo(kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r.linkType = u"lin"; });
  EXPECT_TRUE(f->ExtraInfoDiffers());
  f->UpdateFileExtraInfo(kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r.linkType = full.linkType, r.number17 = 0; });
  EXPECT_TRUE(f->ExtraInfoDiffers());

  // A flat record: each text up to its terminator or its field's end.
  FILE_EXTRA_INFO flat = Flat(u"kflat", 0, 4);
  std::fill(std::begin(flat.linkType), std::end(flat.linkType), u'L');  // no terminator
  SetText(flat.text5, u"\\. Personal_Root\\r.txt");
  flat.permissionNo = 77;
  f->SetFileExtraInfo(flat, kSideLocal);
  for (int32_t side : {kSideLocal, kSideServer}) {
    auto r = f->GetFileExtraInfo(side);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->resourceKey, u"kflat");
    EXPECT_EQ(r->linkType, std::u16string(520, u'L'));
    EXPECT_EQ(r->text5, u"\\. Personal_Root\\r.txt");
    EXPECT_EQ(r->rights, 4u);
    EXPECT_EQ(r->state, -1);
    EXPECT_EQ(r->permissionNo, 77u);
  }
}

TEST_F(ExtraInfoTest, AReadScopeReadsItsItemsPlaceholderOnce) {
  CMergeFile* f = personal->AddSubFile(u"once.txt", 10, 0, kServer, u"konce", 0);
  CMergeFile* other = personal->AddSubFile(u"other.txt", 10, 0, kServer, u"kother", 0);
  const std::u16string folder = std::u16string(kRoot) + u"\\. Personal_Root";
  CMergeBase::IdentityReadScope scope(f);
  CMergeBase::IdentityReadScope nested(other);  // idle: one lives already
  EXPECT_TRUE(f->GetFileExtraInfo(kSideLocal)->resourceKey.empty());
  EXPECT_TRUE(other->GetFileExtraInfo(kSideLocal)->resourceKey.empty());
  Placeholder(folder, u"once.txt", Flat(u"konce"));
  Placeholder(folder, u"other.txt", Flat(u"kother"));
  // Within the scope the first read answers for its item; another item
  // reads its placeholder as ever.
  EXPECT_TRUE(f->GetFileExtraInfo(kSideLocal)->resourceKey.empty());
  EXPECT_EQ(other->GetFileExtraInfo(kSideLocal)->resourceKey, u"kother");
  scope.End();
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->resourceKey, u"konce");
}

// A nested scope of the same item (the identity's update inside an action
// that read the item already) shares the read, and its end before the
// placeholder changes ends the read for the outer one too.
TEST_F(ExtraInfoTest, ANestedReadScopeOfTheSameItemSharesTheReadAndEndsIt) {
  CMergeFile* f = personal->AddSubFile(u"shared.txt", 10, 0, kServer, u"kshared", 0);
  const std::u16string folder = std::u16string(kRoot) + u"\\. Personal_Root";
  CMergeBase::IdentityReadScope outer(f);
  EXPECT_TRUE(f->GetFileExtraInfo(kSideLocal)->resourceKey.empty());
  {
    CMergeBase::IdentityReadScope inner(f);
    Placeholder(folder, u"shared.txt", Flat(u"kshared"));
    EXPECT_TRUE(f->GetFileExtraInfo(kSideLocal)->resourceKey.empty());  // the outer scope's read
    inner.End();
  }
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->resourceKey, u"kshared");
}

TEST_F(ExtraInfoTest, StateRefreshMarkAndBlockedBit) {
  CMergeFile* f = personal->AddSubFile(u"a.txt", 1, 0, kServer, u"ka", 0);
  FILE_EXTRA_INFO r = Flat(u"ka");
  f->SetFileExtraInfo(r, kSideServer);
  EXPECT_FALSE(f->NeedsStateRefresh());
  r.fileStateBits = kItemFlagLocked;  // the locked bit changed
  f->SetFileExtraInfo(r, kSideServer);
  EXPECT_TRUE(f->NeedsStateRefresh());
  r.fileStateBits = 0;
  f->SetFileExtraInfo(r, kSideServer);
  EXPECT_TRUE(f->NeedsStateRefresh());  // a set mark stays
  f->ClearStateRefresh();
  r.fileStateBits = 0x1;  // bits that are no placeholder state
  f->SetFileExtraInfo(r, kSideServer);
  EXPECT_FALSE(f->NeedsStateRefresh());

  // Side 1 replaces both records; the blocked bit follows the name alone.
  CMergeFile* exe = personal->AddSubFile(u"setup.EXE", 1, 0, kServer, u"ke", 0);
  FILE_EXTRA_INFO e = Flat(u"ke", 0, 1);
  exe->SetFileExtraInfo(e, kSideLocal);
  EXPECT_EQ(exe->GetFileExtraInfo(kSideServer)->fileStateBits, kItemFlagBlocked);
  EXPECT_EQ(exe->GetFileExtraInfo(kSideServer)->rights, 1u);
  EXPECT_EQ(exe->GetFileExtraInfo(kSideLocal)->resourceKey, u"ke");
  EXPECT_TRUE(exe->NeedsStateRefresh());
  FILE_EXTRA_INFO stale = Flat(u"ka");
  stale.fileStateBits = kItemFlagBlocked | kItemFlagMalware;
  f->SetFileExtraInfo(stale, kSideLocal);
  EXPECT_EQ(f->GetFileExtraInfo(kSideServer)->fileStateBits, kItemFlagMalware);

  // A folder: bit 0x8 of the folder flags.
  CMergeDir* d = personal->AddSubDir(u"d", 0, kServer, u"kd");
  d->SetFileExtraInfo(Flat(u"kd", 0x4), kSideServer);
  EXPECT_FALSE(d->NeedsStateRefresh());
  d->SetFileExtraInfo(Flat(u"kd", 0xC), kSideServer);
  EXPECT_TRUE(d->NeedsStateRefresh());
}

TEST_F(ExtraInfoTest, RegistrationByContainer) {
  uint32_t kindOf[] = {4, 5, 1, 0};
  uint32_t expected[] = {2560, 1049088, 512, 512};
  for (int i = 0; i < 4; ++i) {
    std::u16string name = u"team" + plat::Utf8To16(std::to_string(i));
    CMergeDir* g = group->AddSubDir(name, 777, kServer, u"kg");
    FILE_EXTRA_INFO r = Flat(u"kg", 0, 7);
    SetText(r.text4, u"Team Owner");
    r.number10 = 4;  // the block's first value: the group folder's permission
    r.number12 = 9;
    r.number15 = 3;
    r.number16 = 8;
    r.number17 = kindOf[i];
    r.shareNo = 40 + i;
    r.state = 0;
    r.permissionNo = 5;
    g->SetFileExtraInfo(r, kSideLocal);
    FileAdvancedInfo e = Entry(u"\\. Group_Root\\" + name);
    EXPECT_EQ(e.kind, expected[i]);
    EXPECT_EQ(e.ownerName, u"Team Owner");
    EXPECT_EQ(e.permission, 4);
    EXPECT_EQ(e.subKind, 3);
    EXPECT_EQ(e.extraValue, 8);
    EXPECT_EQ(e.id, 40 + i);
    EXPECT_EQ(e.writeFlag, 0);
    EXPECT_EQ(e.stamp, 5);
    EXPECT_EQ(e.extraValue8, 777);  // the folder's server time
    EXPECT_EQ(e.groupPermission[0], 4u);
    EXPECT_EQ(e.groupPermission[1], 9u);
  }

  CMergeDir* s = shared->AddSubDir(u"Share", 55, kServer, u"ks");
  FILE_EXTRA_INFO r = Flat(u"ks", 0, 4);
  SetText(r.shareOwnerId, u"Park");
  r.number6 = 0x100000002ull;  // the low 32 bits are registered
  r.number7 = 6;
  r.shareNo = 70;
  r.state = 0;
  r.number10 = 1;
  s->SetFileExtraInfo(r, kSideLocal);
  FileAdvancedInfo e = Entry(u"\\. shared_folder\\share");
  EXPECT_EQ(e.kind, 2u);
  EXPECT_EQ(e.writeFlag, -1);
  EXPECT_EQ(e.ownerName, u"Park");
  EXPECT_EQ(e.subKind, 2);
  EXPECT_EQ(e.extraValue, 6);
  EXPECT_EQ(e.permission, 4);
  EXPECT_EQ(e.groupPermission[1], 4u);  // no block for kind 2

  CMergeDir* p = pub->AddSubDir(u"Co", 0, kServer, u"kp");
  p->SetFileExtraInfo(Flat(u"kp"), kSideLocal);
  EXPECT_EQ(Entry(u"\\. public_root\\co").kind, 8192u);

  // Folders directly in the sync root are not registered here.
  CMergeDir* top = root->AddSubDir(u"Top", 0, kServer, u"kt");
  top->SetFileExtraInfo(Flat(u"kt", 0x4), kSideLocal);
  EXPECT_FALSE(Registered(u"\\top"));
  EXPECT_EQ(Entry(u"\\").kind, 16u);
}

TEST_F(ExtraInfoTest, RegistrationByFolderFlags) {
  CMergeDir* team = group->AddSubDir(u"Team", 0, kServer, u"kg");
  FILE_EXTRA_INFO g = Flat(u"kg");
  SetText(g.text4, u"Team Owner");
  g.number15 = 3;
  g.number16 = 8;
  team->SetFileExtraInfo(g, kSideLocal);

  struct Row {
    const char16_t* name;
    uint32_t flags;
    uint32_t kind;  // 0: not registered
  } rows[] = {
      {u"mine", 0x4, 0x400},
      {u"mine2", 0xC, 0x408},
      {u"link", 0x100, 0x100},
      {u"plain", 0x1, 0},
  };
  for (const Row& r : rows) {
    CMergeDir* d = team->AddSubDir(r.name, 0, kServer, u"k");
    FILE_EXTRA_INFO rec = Flat(u"k", r.flags, 0);
    rec.shareNo = 90;
    rec.linkShareNo = 91;
    d->SetFileExtraInfo(rec, kSideLocal);
    std::u16string path = u"\\. Group_Root\\Team\\" + std::u16string(r.name);
    if (!r.kind) {
      EXPECT_FALSE(Registered(path)) << plat::Utf16To8(path);
      continue;
    }
    FileAdvancedInfo e = Entry(path);
    EXPECT_EQ(e.kind, r.kind) << plat::Utf16To8(path);
    EXPECT_EQ(e.id, 90);
    if (r.kind & 0x400) {
      EXPECT_EQ(e.ownerName, u"Team Owner");  // the group folder's, through the lookup of the parent
      EXPECT_EQ(e.subKind, 3);
      EXPECT_EQ(e.permission, 0);
    } else {
      EXPECT_EQ(e.permission, 7);  // a basic registration: permission 0 becomes 7
    }
  }
  std::u16string idPath;
  ASSERT_TRUE(registry.GetIdPath(91, idPath));
  EXPECT_EQ(idPath, u"\\. group_root\\team\\mine2");

  // Below an ordinary folder, bit 4 stays as it is; flags 0 unregister.
  CMergeDir* own = personal->AddSubDir(u"Own", 0, kServer, u"ko");
  own->SetFileExtraInfo(Flat(u"ko", 0x4, 7), kSideLocal);
  EXPECT_EQ(Entry(u"\\. personal_root\\own").kind, 0x4u);
  own->SetFileExtraInfo(Flat(u"ko", 0, 7), kSideLocal);
  EXPECT_FALSE(Registered(u"\\. personal_root\\own"));

  // Side 2: an equal record registers nothing more; a differing one only
  // when the server and local times differ to the second.
  CMergeDir* s = personal->AddSubDir(u"S", 100000000, kServer, u"kS");
  s->SetFileExtraInfo(Flat(u"kS", 0x400, 7), kSideLocal);
  registry.UnregisterRoot(u"\\. personal_root\\s");
  s->SetFileExtraInfo(Flat(u"kS", 0x400, 7), kSideServer);
  EXPECT_FALSE(Registered(u"\\. personal_root\\s"));
  s->UpdateSubDirSource(u"\\. Personal_Root", u"S", 100000000 + 5000, kLocal, u"", nullptr);  // same second
  s->SetFileExtraInfo(Flat(u"kS", 0x400, 4), kSideServer);
  EXPECT_FALSE(Registered(u"\\. personal_root\\s"));
  s->UpdateSubDirSource(u"\\. Personal_Root", u"S", 300000000, kLocal, u"", nullptr);
  s->SetFileExtraInfo(Flat(u"kS", 0x400, 4), kSideServer);
  EXPECT_EQ(Entry(u"\\. personal_root\\s").kind, 0x400u);

  // Without a published registry nothing is registered and nothing fails.
  PublishSyncRootRegistry(nullptr);
  CMergeDir* later = personal->AddSubDir(u"Later", 0, kServer, u"kl");
  later->SetFileExtraInfo(Flat(u"kl", 0x4, 7), kSideLocal);
  EXPECT_FALSE(Registered(u"\\. personal_root\\later"));
  EXPECT_FALSE(later->IsInOwnSharedFolder());
}

TEST_F(ExtraInfoTest, OwnSharedFolderQueries) {
  CMergeDir* a = personal->AddSubDir(u"A", 0, kServer, u"ka");
  CMergeDir* b = a->AddSubDir(u"B", 0, kServer, u"kb");
  CMergeFile* f = b->AddSubFile(u"f.txt", 1, 0, kServer, u"kf", 0);
  b->SetExistsIn(kLocal, true);
  EXPECT_FALSE(f->IsInOwnSharedFolder());
  EXPECT_FALSE(personal->ContainsOwnSharedFolder());
  EXPECT_FALSE(a->HasMoveRestriction());

  // B's local record says it is shared by the user; the ancestor refresh
  // re-stores it and registers B before the lookup.
  b->UpdateFileExtraInfo(kSideLocal, [](FILE_EXTRA_INFO_EX& r) {
    r.resourceKey = u"kb";
    r.folderShareBits = 0x400;
    r.rights = 7;
  });
  EXPECT_TRUE(f->IsInOwnSharedFolder());
  EXPECT_TRUE(f->IsParentInOwnSharedFolder());
  EXPECT_TRUE(personal->ContainsOwnSharedFolder());
  EXPECT_FALSE(a->HasMoveRestriction());  // writable
  b->SetExtraInfoState(1, false);
  EXPECT_EQ(b->GetFileExtraInfo(kSideServer)->rights, 1u);
  EXPECT_TRUE(a->HasMoveRestriction());  // read only inside an own shared folder

  // A folder whose children were never listed.
  CMergeDir* c = personal->AddSubDir(u"C", 0, kServer, u"kc");
  c->SetChildListStale(true);
  EXPECT_TRUE(c->HasMoveRestriction());
  EXPECT_TRUE(personal->HasMoveRestriction());

  // SetExtraInfoState: only for local items; a file turns bit 4 into 1 for read only.
  f->SetFileExtraInfo(Flat(u"kf", 0, 7), kSideLocal);
  f->SetExtraInfoState(4, true);
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->rights, 7u);  // not local yet
  f->SetExistsIn(kLocal, true);
  f->SetExtraInfoState(4, true);
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->rights, 1u);
  EXPECT_EQ(f->GetFileExtraInfo(kSideServer)->rights, 1u);
  f->SetExtraInfoState(4, false);
  EXPECT_EQ(f->GetFileExtraInfo(kSideLocal)->rights, 4u);
}

// The ancestor refresh re-stores the local record of every item along the
// path below the first component: what it changes when the records are
// already alike (the registration) and when they are not (the server
// record, the blocked bit, a text longer than its flat field).
TEST_F(ExtraInfoTest, AncestorRefreshStoresTheLocalRecordAlongThePath) {
  CMergeDir* team = personal->AddSubDir(u"Team", 0, kServer, u"kt");
  team->SetFileExtraInfo(Flat(u"kt", 0x4, 7), kSideLocal);
  CMergeFile* f = team->AddSubFile(u"tool.exe", 1, 0, kServer, u"kf", 0);
  f->SetFileExtraInfo(Flat(u"kf"), kSideLocal);
  personal->UpdateFileExtraInfo(kSideLocal, [](FILE_EXTRA_INFO_EX& r) {
    r.resourceKey = u"root";
    r.rights = 1;
  });

  // Records alike, the registration gone: the folder is registered again.
  registry.UnregisterRoot(u"\\. personal_root\\team");
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(Entry(u"\\. personal_root\\team").kind, 0x4u);

  // A server record apart from the local one takes the local values; the
  // blocked bit follows the name, and the state mark with it.
  team->UpdateFileExtraInfo(kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.rights = 1; });
  f->UpdateFileExtraInfo(kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r.fileStateBits = 0; });
  f->UpdateFileExtraInfo(kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.fileStateBits = 0; });
  f->ClearStateRefresh();
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(team->GetFileExtraInfo(kSideServer)->rights, 7u);
  EXPECT_EQ(f->GetFileExtraInfo(kSideServer)->fileStateBits & kItemFlagBlocked, kItemFlagBlocked);
  EXPECT_TRUE(f->NeedsStateRefresh());
  // The first component's item is left as it is.
  EXPECT_NE(personal->GetFileExtraInfo(kSideServer)->rights, 1u);

  // A second refresh over records now alike changes nothing.
  f->ClearStateRefresh();
  f->RefreshAncestorExtraInfo();
  EXPECT_FALSE(f->NeedsStateRefresh());
  EXPECT_EQ(f->GetFileExtraInfo(kSideServer)->fileStateBits & kItemFlagBlocked, kItemFlagBlocked);

  // Records alike with a text longer than its flat field: both are cut.
  const std::u16string longText(600, u'x');
  for (int32_t side : {kSideLocal, kSideServer})
    team->UpdateFileExtraInfo(side, [&](FILE_EXTRA_INFO_EX& r) { r.text5 = longText; });
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(team->GetFileExtraInfo(kSideLocal)->text5, longText.substr(0, 511));
  EXPECT_EQ(team->GetFileExtraInfo(kSideServer)->text5, longText.substr(0, 511));
}

// A folder's refresh that changed nothing is not run again until something
// it reads changes (the blocked-extension test off, as the engine runs):
// each change below must reach the next refresh.
TEST_F(ExtraInfoTest, IdleRefreshSeesEveryChangeItReads) {
  SetFileLimitedTest(nullptr);
  CMergeDir* team = personal->AddSubDir(u"Team", 0, kServer, u"kt");
  team->SetFileExtraInfo(Flat(u"kt", 0x4, 7), kSideLocal);
  CMergeFile* f = team->AddSubFile(u"a.txt", 1, 0, kServer, u"kf", 0);
  f->SetFileExtraInfo(Flat(u"kf"), kSideLocal);
  // Two refreshes before each change: the second finds nothing to do.
  auto settle = [&] {
    f->RefreshAncestorExtraInfo();
    f->RefreshAncestorExtraInfo();
  };
  settle();
  ASSERT_EQ(Entry(u"\\. personal_root\\team").kind, 0x4u);

  // The registration removed by someone else.
  registry.UnregisterRoot(u"\\. personal_root\\team");
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(Entry(u"\\. personal_root\\team").kind, 0x4u);

  // The server record apart from the local one.
  settle();
  team->UpdateFileExtraInfo(kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.rights = 1; });
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(team->GetFileExtraInfo(kSideServer)->rights, 7u);

  // The local record's flags: the folder is unregistered.
  settle();
  for (int32_t side : {kSideLocal, kSideServer})
    team->UpdateFileExtraInfo(side, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 0; });
  f->RefreshAncestorExtraInfo();
  EXPECT_FALSE(Registered(u"\\. personal_root\\team"));
  for (int32_t side : {kSideLocal, kSideServer})
    team->UpdateFileExtraInfo(side, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 0x4; });

  // Renamed: registered under its new path.
  settle();
  ASSERT_TRUE(Registered(u"\\. personal_root\\team"));
  ASSERT_EQ(personal->RenameChild(u"Team", u"Crew"), 1);
  ASSERT_TRUE(team->SetName(u"Crew"));
  team->RebuildRelativePath();
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(Entry(u"\\. personal_root\\crew").kind, 0x4u);

  // Moved into the group container: registered as a group folder there.
  settle();
  ASSERT_EQ(personal->DetachChild(u"Crew"), team);
  ASSERT_TRUE(group->AttachChild(u"Crew", team));
  team->RebuildRelativePath();
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(Entry(u"\\. group_root\\crew").kind, 512u);

  // The parent's resource key: under the shared container's key it is a
  // shared folder.
  settle();
  group->SetServerResourceKey(u"sharedroot");
  f->RefreshAncestorExtraInfo();
  EXPECT_EQ(Entry(u"\\. group_root\\crew").kind, 2u);
}

// A file's refresh that changed nothing is not run again until its records
// change: each change below must reach the next refresh.
TEST_F(ExtraInfoTest, IdleFileRefreshSeesEveryChangeOfItsRecords) {
  SetFileLimitedTest(nullptr);
  CMergeFile* f = personal->AddSubFile(u"a.txt", 1, 0, kServer, u"kf", 0);
  f->SetFileExtraInfo(Flat(u"kf"), kSideLocal);
  auto settle = [&] {
    f->RefreshAncestorExtraInfo();
    f->RefreshAncestorExtraInfo();
  };
  auto server = [&] { return *f->GetFileExtraInfo(kSideServer); };
  struct Case {
    const char* what;
    int32_t side;
    void (*change)(FILE_EXTRA_INFO_EX&);
    uint32_t rights, bits;  // the server record's after the refresh
  } cases[] = {
      {"the server record apart", kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.rights = 1; }, 7, 0},
      {"the local record changed", kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r.rights = 4; }, 4, 0},
      {"a blocked bit the name does not give", kSideLocal,
       [](FILE_EXTRA_INFO_EX& r) { r.fileStateBits |= kItemFlagBlocked; }, 4, 0},
      {"the server record apart again", kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.linkType = u"other"; }, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settle();
    f->UpdateFileExtraInfo(c.side, c.change);
    f->RefreshAncestorExtraInfo();
    EXPECT_EQ(server().rights, c.rights);
    EXPECT_EQ(server().fileStateBits, c.bits);
    EXPECT_EQ(server().linkType, f->GetFileExtraInfo(kSideLocal)->linkType);
  }
}

TEST_F(ExtraInfoTest, FolderConvertedToPlaceholderKeepsTheServerIdentity) {
  ASSERT_TRUE(plat::CreateDirectory(std::u16string(kRoot) + u"\\. Personal_Root\\Conv"));
  CMergeDir* d = personal->AddSubDir(u"Conv", 0, kServer, u"kc");
  FILE_EXTRA_INFO r = Flat(u"kc", 0, 4);
  SetText(r.linkType, u"carried");
  d->SetFileExtraInfo(r, kSideServer);
  d->ConvertToPlaceholder();
  EXPECT_EQ(d->GetFileExtraInfo(kSideLocal)->resourceKey, u"kc");
  // A fresh tree reads the identity back from the placeholder folder.
  CMergeRootDir other(kRoot, hybrid.get());
  CMergeDir* p = other.AddSubDir(u". Personal_Root", 0, kServer, u"root");
  CMergeDir* again = p->AddSubDir(u"Conv", 0, kServer, u"kc");
  auto local = again->GetFileExtraInfo(kSideLocal);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->resourceKey, u"kc");
  EXPECT_EQ(local->linkType, u"carried");
  EXPECT_EQ(local->rights, 4u);
}

}  // namespace
